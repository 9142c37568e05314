#include "TDialogs.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>

namespace {

std::unique_ptr<TDialogs>& Installed() {
  static std::unique_ptr<TDialogs> dialogs = std::make_unique<TQtDialogs>();
  return dialogs;
}

QWidget* ActiveWindow() { return QApplication::activeWindow(); }

}  // namespace

void TQtDialogs::Message(Kind kind, const QString& text) {
  switch (kind) {
    case Kind::Information:
      QMessageBox::information(ActiveWindow(), QApplication::applicationName(), text);
      break;
    case Kind::Warning:
      QMessageBox::warning(ActiveWindow(), QApplication::applicationName(), text, QMessageBox::Close);
      break;
    case Kind::Error:
      QMessageBox::critical(ActiveWindow(), QApplication::applicationName(), text);
      break;
  }
}

bool TQtDialogs::AskYesNo(const QString& text) {
  return QMessageBox::question(ActiveWindow(), QApplication::applicationName(), text,
                               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

bool TDialogs::AskYesNoAs(Kind, const QString& text, bool) { return AskYesNo(text); }

bool TQtDialogs::AskYesNoAs(Kind kind, const QString& text, bool defaultYes) {
  const QMessageBox::StandardButton defaultButton = defaultYes ? QMessageBox::Yes : QMessageBox::No;
  const QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No;
  const QString title = QApplication::applicationName();
  QMessageBox::StandardButton answer = QMessageBox::NoButton;
  switch (kind) {
    case Kind::Information:
      answer = QMessageBox::question(ActiveWindow(), title, text, buttons, defaultButton);
      break;
    case Kind::Warning:
      answer = QMessageBox::warning(ActiveWindow(), title, text, buttons, defaultButton);
      break;
    case Kind::Error:
      answer = QMessageBox::critical(ActiveWindow(), title, text, buttons, defaultButton);
      break;
  }
  return answer == QMessageBox::Yes;
}

int TQtDialogs::Exec(QDialog& dialog) { return dialog.exec(); }

std::optional<QString> TQtDialogs::PickOpenFile(const QString& folder, const QString& proposedName,
                                                const QString& filter) {
  QString start = folder.isEmpty() ? proposedName : folder + "/" + proposedName;
  QString chosen = QFileDialog::getOpenFileName(ActiveWindow(), QString(), start, filter);
  if (chosen.isEmpty()) return std::nullopt;
  return chosen;
}

std::optional<QString> TQtDialogs::PickDirectory(const QString& title, const QString& start) {
  QString chosen = QFileDialog::getExistingDirectory(ActiveWindow(), title, start);
  if (chosen.isEmpty()) return std::nullopt;
  return chosen;
}

TDialogs& Dialogs() { return *Installed(); }

std::unique_ptr<TDialogs> SetDialogs(std::unique_ptr<TDialogs> dialogs) {
  std::unique_ptr<TDialogs> previous = std::move(Installed());
  Installed() = std::move(dialogs);
  return previous;
}
