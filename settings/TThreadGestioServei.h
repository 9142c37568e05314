// One action of the service panel ("start", "stop" or "create") on a worker thread of its own,
// with its own connection to the service control. The worker touches no widget: the busy
// indicator and the button it carries are for the handler of its end, which the owner connects
// to Ended (queued, so it runs on the GUI thread). A failure ends the worker quietly; the
// refresh that follows shows the state the service is in. The worker deletes itself after its
// end was delivered.
#pragma once

#include <QPointer>
#include <QString>
#include <QThread>
#include <QWidget>

class TThreadGestioServei : public QThread {
  Q_OBJECT
 public:
  // Starts at once. programPath names the service program for "create".
  TThreadGestioServei(const QString& t_accio, QWidget* t_ain, QWidget* t_btn, const QString& programPath = {});
  ~TThreadGestioServei() override;  // waits for the thread

  const QString& accio() const { return accio_; }
  // The indicator and button handed in, or null once they were destroyed.
  QWidget* ain() const { return ain_; }
  QWidget* btn() const { return btn_; }

  // Cuts short the state waits of every running worker and waits until each has ended: a stop
  // already sent stays sent, the service is not waited for. For the end of the program.
  static void EndAll();

 signals:
  // Emitted on the worker thread once the action has ended.
  void Ended();

 protected:
  void run() override;  // Execute

 private:
  void Execute();

  QString accio_;
  QPointer<QWidget> ain_;
  QPointer<QWidget> btn_;
  QString programPath_;
};
