/*
 * Stands in for the dialogs and the URL opener, so GUI code runs without a user. Calls are
 * recorded first; those that need an answer then take it from the front of a queue, and an empty
 * queue means refusal. InstalledDoubles swaps the doubles in and hands the previous objects back
 * on destruction.
 */
#include "support/gui/ScriptedDialogs.h"

namespace guitest {

std::optional<QString> ScriptedDialogs::NextPickerAnswer() {
  if (pickerAnswers.empty()) return std::nullopt;
  QString answer = pickerAnswers.front();
  pickerAnswers.pop_front();
  // The empty answer has already left the queue, so later answers stay in step with their pickers.
  if (answer.isEmpty()) return std::nullopt;
  return answer;
}

void ScriptedDialogs::Message(Kind kind, const QString& text) { messages.push_back({kind, text}); }

bool ScriptedDialogs::AskYesNo(const QString& text) {
  questions << text;
  if (yesNoAnswers.empty()) return false;
  bool answer = yesNoAnswers.front();
  yesNoAnswers.pop_front();
  return answer;
}

int ScriptedDialogs::Exec(QDialog& dialog) {
  dialogsShown << dialog.objectName();
  if (dialogScripts.empty()) return QDialog::Rejected;
  // The script leaves the queue before it runs, so a dialog opened from inside it gets the next
  // script.
  DialogScript script = std::move(dialogScripts.front());
  dialogScripts.pop_front();
  int result = script(dialog);
  dialog.setResult(result);
  return result;
}

std::optional<QString> ScriptedDialogs::PickOpenFile(const QString& folder, const QString& proposedName,
                                                     const QString&) {
  pickersShown << "file:" + folder + "|" + proposedName;
  return NextPickerAnswer();
}

std::optional<QString> ScriptedDialogs::PickDirectory(const QString& title, const QString& start) {
  pickersShown << "folder:" + title + "|" + start;
  return NextPickerAnswer();
}

QStringList ScriptedDialogs::Texts() const {
  QStringList texts;
  for (const auto& m : messages) texts << m.text;
  return texts;
}

bool RecordingUrlOpener::Open(const QUrl& url) {
  opened.push_back(url);
  return succeed;
}

InstalledDoubles::InstalledDoubles() {
  auto dialogs = std::make_unique<ScriptedDialogs>();
  auto opener = std::make_unique<RecordingUrlOpener>();
  // Taken before the moves below, which empty the local unique_ptrs.
  dialogs_ = dialogs.get();
  opener_ = opener.get();
  previousDialogs_ = SetDialogs(std::move(dialogs));
  previousOpener_ = SetUrlOpener(std::move(opener));
}

InstalledDoubles::~InstalledDoubles() {
  SetDialogs(std::move(previousDialogs_));
  SetUrlOpener(std::move(previousOpener_));
}

}  // namespace guitest
