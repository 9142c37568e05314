// The modal prompt for one text: typed into an edit (E_string) or picked from a list (CB_string).
// Both run through Dialogs().Exec; a confirmation without a usable answer shows the prompt
// again, so a caller gets either a real answer or a cancellation.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class QComboBox;
class QLineEdit;
class QPushButton;

class TFGetString : public QDialog {
  Q_OBJECT
 public:
  // Asks for a text: the edit shows `text` (masked when `password`) with `textPrompt` as its
  // placeholder. True when confirmed with a text that is not blank after trimming; `text` then
  // holds the text as typed (untrimmed). A blank confirmation shows the prompt again. False on
  // cancel, with `text` unchanged.
  static bool Execute(QWidget* owner, const QString& caption, QString& text, const QString& textPrompt,
                      bool password);
  // Asks for one of `items` (";"-separated, see SplitItems); none is selected at first. True
  // when confirmed with a non-empty item selected; `text` then holds that item. A confirmation
  // without a choice (nothing or an empty item selected) shows the prompt again. False on
  // cancel, with `text` unchanged.
  static bool ExecuteComboBox(QWidget* owner, const QString& caption, QString& text, const QString& items);

  // The pick list of an items string: cut at every ";", an empty piece between two ";" is an
  // empty item, a final ";" adds nothing; "" gives no item.
  static QStringList SplitItems(const QString& items);

 private:
  TFGetString(QWidget* owner, const QString& caption);
  // Runs the dialog until it is cancelled or `answered` accepts what it holds.
  bool RunUntilAnswered(bool (TFGetString::*answered)() const);
  bool HasText() const;
  bool HasChoice() const;

  QLineEdit* E_string = nullptr;
  QComboBox* CB_string = nullptr;
  QPushButton* btnOk = nullptr;
  QPushButton* btnCancel = nullptr;
};
