// Test doubles of the settings program's dialogs and link opener: every message is recorded,
// questions and modal dialogs are answered from scripts the test sets, links are recorded.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "TDialogs.h"
#include "TUrlOpener.h"

namespace guitest {

struct RecordedMessage {
  TDialogs::Kind kind;
  QString text;
};

class ScriptedDialogs : public TDialogs {
 public:
  // A modal dialog's script: it may fill the dialog's controls (found by objectName) and
  // returns the result Exec gives back (QDialog::Accepted or QDialog::Rejected).
  using DialogScript = std::function<int(QDialog&)>;

  void Message(Kind kind, const QString& text) override;
  bool AskYesNo(const QString& text) override;
  int Exec(QDialog& dialog) override;
  std::optional<QString> PickOpenFile(const QString& folder, const QString& proposedName,
                                      const QString& filter) override;
  std::optional<QString> PickDirectory(const QString& title, const QString& start) override;

  // Answers the next questions in order; with none left a question is answered No.
  std::deque<bool> yesNoAnswers;
  // Runs the next modal dialogs in order; with none left a dialog is rejected untouched.
  std::deque<DialogScript> dialogScripts;
  // Picker answers in order; an empty answer, or none left, cancels the picker.
  std::deque<QString> pickerAnswers;

  std::vector<RecordedMessage> messages;
  QStringList questions;
  QStringList dialogsShown;  // objectName of each dialog run, in order
  QStringList pickersShown;  // "file:<folder>|<name>" or "folder:<title>|<start>"

  QStringList Texts() const;

 private:
  std::optional<QString> NextPickerAnswer();
};

class RecordingUrlOpener : public TUrlOpener {
 public:
  bool Open(const QUrl& url) override;
  std::vector<QUrl> opened;
  bool succeed = true;
};

// Installs a fresh ScriptedDialogs and RecordingUrlOpener for the lifetime of the object and
// puts the previous ones back afterwards.
class InstalledDoubles {
 public:
  InstalledDoubles();
  ~InstalledDoubles();
  InstalledDoubles(const InstalledDoubles&) = delete;
  InstalledDoubles& operator=(const InstalledDoubles&) = delete;
  ScriptedDialogs& dialogs() { return *dialogs_; }
  RecordingUrlOpener& opener() { return *opener_; }

 private:
  ScriptedDialogs* dialogs_;
  RecordingUrlOpener* opener_;
  std::unique_ptr<TDialogs> previousDialogs_;
  std::unique_ptr<TUrlOpener> previousOpener_;
};

}  // namespace guitest
