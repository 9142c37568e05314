// A line edit that takes only digits from the keyboard: every typed character other than the
// digits "0" to "9" and backspace is dropped; keys that carry no character (arrows, Delete,
// Home, shortcuts with a control character) pass unchanged.
#pragma once

#include <QLineEdit>

class TEditNumeric : public QLineEdit {
  Q_OBJECT
 public:
  explicit TEditNumeric(QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};
