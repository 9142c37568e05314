/*
 * Routes message boxes, Yes/No questions, modal dialogs and file pickers through one replaceable
 * object held by Installed(). Dialogs() hands callers the current object and SetDialogs swaps it,
 * giving the old one back. Each method of the Qt implementation checks Headless() first: there it
 * returns a negative answer or just writes the text to stderr, and otherwise it blocks in a modal
 * Qt call.
 */
#include "TDialogs.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <iostream>

namespace {

// Built on first use, with TQtDialogs as the default. The owning pointer is returned by reference
// so that SetDialogs can replace the object itself.
std::unique_ptr<TDialogs>& Installed() {
  static std::unique_ptr<TDialogs> dialogs = std::make_unique<TQtDialogs>();
  return dialogs;
}

// Null when no window of the program is active; the box then opens without a parent.
QWidget* ActiveWindow() { return QApplication::activeWindow(); }

// On a platform without a screen (offscreen, minimal) nobody can answer a box: its text goes to
// stderr, a question is answered No and a modal dialog is cancelled, so the program never waits.
bool Headless() {
  const QString platform = QGuiApplication::platformName();
  return platform == "offscreen" || platform == "minimal";
}

void WriteHeadless(const char* kind, const QString& text) {
  std::cerr << QApplication::applicationName().toStdString() << ": " << kind << ": " << text.toStdString()
            << std::endl;
}

const char* KindName(TDialogs::Kind kind) {
  // Without a default case a compiler can warn about a Kind added later; the return below covers a
  // value outside the enum.
  switch (kind) {
    case TDialogs::Kind::Information: return "Information";
    case TDialogs::Kind::Warning: return "Warning";
    case TDialogs::Kind::Error: return "Error";
  }
  return "Message";
}

}  // namespace

void TQtDialogs::Message(Kind kind, const QString& text) {
  if (Headless()) return WriteHeadless(KindName(kind), text);
  switch (kind) {
    case Kind::Information:
      QMessageBox::information(ActiveWindow(), QApplication::applicationName(), text);
      break;
    case Kind::Warning:
      // Close is passed explicitly because QMessageBox::warning shows an Ok button by default.
      QMessageBox::warning(ActiveWindow(), QApplication::applicationName(), text, QMessageBox::Close);
      break;
    case Kind::Error:
      QMessageBox::critical(ActiveWindow(), QApplication::applicationName(), text);
      break;
  }
}

bool TQtDialogs::AskYesNo(const QString& text) {
  if (Headless()) {
    WriteHeadless("Question (answered No)", text);
    return false;
  }
  // No is the default button, so pressing Enter at once does not confirm.
  return QMessageBox::question(ActiveWindow(), QApplication::applicationName(), text,
                               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

bool TDialogs::AskYesNoAs(Kind, const QString& text, bool) { return AskYesNo(text); }

bool TQtDialogs::AskYesNoAs(Kind kind, const QString& text, bool defaultYes) {
  if (Headless()) {
    WriteHeadless("Question (answered No)", text);
    return false;
  }
  const QMessageBox::StandardButton defaultButton = defaultYes ? QMessageBox::Yes : QMessageBox::No;
  const QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No;
  const QString title = QApplication::applicationName();
  // NoButton counts as No, so a kind that matches no case returns false.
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

int TQtDialogs::Exec(QDialog& dialog) {
  if (Headless()) {
    // A dialog without a title is reported by its object name, so the line on stderr still tells
    // which one was cancelled.
    WriteHeadless("Dialog (cancelled)", dialog.windowTitle().isEmpty() ? dialog.objectName() : dialog.windowTitle());
    return QDialog::Rejected;
  }
  return dialog.exec();
}

std::optional<QString> TQtDialogs::PickOpenFile(const QString& folder, const QString& proposedName,
                                                const QString& filter) {
  if (Headless()) return std::nullopt;
  // Folder "/data" and name "a.txt" start at "/data/a.txt"; with an empty folder the name is
  // passed alone.
  QString start = folder.isEmpty() ? proposedName : folder + "/" + proposedName;
  QString chosen = QFileDialog::getOpenFileName(ActiveWindow(), QString(), start, filter);
  // Qt reports a cancelled picker as an empty string, which becomes nullopt here.
  if (chosen.isEmpty()) return std::nullopt;
  return chosen;
}

std::optional<QString> TQtDialogs::PickDirectory(const QString& title, const QString& start) {
  if (Headless()) return std::nullopt;
  QString chosen = QFileDialog::getExistingDirectory(ActiveWindow(), title, start);
  if (chosen.isEmpty()) return std::nullopt;
  return chosen;
}

// The reference lasts only as long as this object lives, so do not keep it across SetDialogs.
TDialogs& Dialogs() { return *Installed(); }

std::unique_ptr<TDialogs> SetDialogs(std::unique_ptr<TDialogs> dialogs) {
  // The old object is moved out first, because assigning over the slot would destroy it. `dialogs`
  // must not be null, since Dialogs() dereferences the slot.
  std::unique_ptr<TDialogs> previous = std::move(Installed());
  Installed() = std::move(dialogs);
  return previous;
}
