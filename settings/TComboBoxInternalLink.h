// A combo box whose items carry a tag beside their label (the tag is what its settings value
// stores), that may force another combo box of the same page (the link rule), and whose
// drop-down opens wide enough for its longest item.
#pragma once

#include <QComboBox>
#include <QMetaObject>
#include <QPointer>
#include <QString>

class QLabel;

class TComboBoxInternalLink : public QComboBox {
  Q_OBJECT
 public:
  explicit TComboBoxInternalLink(QWidget* parent = nullptr);

  // Width of the drop-down list; 0 (the default) means automatic.
  qreal DropDownWidth() const { return FDropDownWidth; }
  void SetDropDownWidth(qreal width) { FDropDownWidth = width; }
  // DropDownWidth when it is above 0, else the larger of the control's width and, for each item,
  // the item's text width + 40.
  qreal CalcDropDownWidth() const;

  // The link rule: while the selected label differs from si_origen_diferent_de, the linked combo
  // box (TagObject) shows its item labelled llavors_desti and is disabled; otherwise it is free.
  QString si_origen_diferent_de;
  QString llavors_desti;
  QPointer<TComboBoxInternalLink> TagObject;
  // The caption label (may be null) and the control placed before this one in a row of columns.
  QPointer<QLabel> etiqueta;
  QPointer<QObject> anterior;
  // The binding of the change handler, made once by the first fill.
  QMetaObject::Connection changeHandler;

  void showPopup() override;

 private:
  qreal FDropDownWidth = 0;
};
