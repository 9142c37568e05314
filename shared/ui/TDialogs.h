// The settings program's one way to show a message box or run a modal prompt. Every message
// (information, warning with one Close button, error, Yes/No question) and every modal dialog
// (text and pick-list prompts, proxy, token, date-time and upgrade dialogs, file and folder
// pickers) goes through the installed TDialogs, so tests can script the answers and read the
// texts. The program installs TQtDialogs; a test installs its own before building any form.
#pragma once

#include <QString>
#include <memory>
#include <optional>

class QDialog;

class TDialogs {
 public:
  enum class Kind { Information, Warning, Error };

  virtual ~TDialogs() = default;
  // Shows the text and returns when the user closed the box. A warning has one Close button.
  virtual void Message(Kind kind, const QString& text) = 0;
  // A Yes/No question: true for Yes.
  virtual bool AskYesNo(const QString& text) = 0;
  // A Yes/No question shown with the icon of `kind` and `defaultYes` choosing the default button:
  // true for Yes. Doubles that do not tell the two apart answer it as AskYesNo(text).
  virtual bool AskYesNoAs(Kind kind, const QString& text, bool defaultYes);
  // Runs a built modal dialog to its end and returns its result (QDialog::Accepted or Rejected).
  virtual int Exec(QDialog& dialog) = 0;
  // Pickers: the chosen path, or std::nullopt when the user cancelled.
  virtual std::optional<QString> PickOpenFile(const QString& folder, const QString& proposedName,
                                              const QString& filter) = 0;
  virtual std::optional<QString> PickDirectory(const QString& title, const QString& start) = 0;
};

// The real dialogs: QMessageBox, QDialog::exec(), QFileDialog. On a platform without a screen
// (offscreen, minimal) a message is written to stderr, a question is answered No and a modal
// dialog or a picker is cancelled, since nobody could answer them.
class TQtDialogs : public TDialogs {
 public:
  void Message(Kind kind, const QString& text) override;
  bool AskYesNo(const QString& text) override;
  bool AskYesNoAs(Kind kind, const QString& text, bool defaultYes) override;
  int Exec(QDialog& dialog) override;
  std::optional<QString> PickOpenFile(const QString& folder, const QString& proposedName,
                                      const QString& filter) override;
  std::optional<QString> PickDirectory(const QString& title, const QString& start) override;
};

// The installed dialogs (TQtDialogs until another is installed).
TDialogs& Dialogs();
// Installs `dialogs` and returns the previous one.
std::unique_ptr<TDialogs> SetDialogs(std::unique_ptr<TDialogs> dialogs);

inline void ShowMessage(const QString& text) { Dialogs().Message(TDialogs::Kind::Information, text); }
inline void ShowWarning(const QString& text) { Dialogs().Message(TDialogs::Kind::Warning, text); }
inline void ShowError(const QString& text) { Dialogs().Message(TDialogs::Kind::Error, text); }
