/*
 * Builds settings controls and ties each to one stored value through properties kept on the
 * control. A builder reads the value from the caller's store before it connects the change signal,
 * so showing a value does not write it back. The handlers are static and get just the control: the
 * name and tag that Bind left on it tell them where and how to write. They open the store anew,
 * since they run after the builder has returned. Linked combo boxes are made empty and filled
 * later, the forced one first.
 */
#include "TRegControls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimeEdit>
#include <filesystem>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TComboBoxInternalLink.h"
#include "TCrypt.h"
#include "TDialogs.h"
#include "TEditNumeric.h"
#include "TGuard.h"
#include "QtText.h"

namespace {

constexpr int kLabelHeight = 17;
constexpr int kLabelStep = 18;
constexpr int kControlHeight = 22;
constexpr int kPathButtonHeight = 38;
constexpr int kEyeWidth = 22;
constexpr int kStandardFontSize = 12;
constexpr const char* kTagString = "TagString";
constexpr const char* kTag = "Tag";
constexpr const char* kLegacyBioStarId = "biostar-id";
constexpr const char* kLegacyIdMapping = "factorial_id_to_biostar_";

QString ValueName(const QObject& control) { return control.property(kTagString).toString(); }

int Tag(const QObject& control) { return control.property(kTag).toInt(); }

// The handlers learn the value name and how to treat it from here alone. The tag depends on the
// control: 1 marks a password edit, a time edit keeps its minimum in minutes.
void Bind(QWidget* control, const QString& name, int tag) {
  control->setObjectName(name);
  control->setProperty(kTagString, name);
  control->setProperty(kTag, tag);
}

// One write on a freshly opened settings key.
void Store(const QString& name, const std::string& value) {
  TAPIRegistry(Parameters::ConfigKey, true).WriteString(Std(name), value);
}

// A missing value and an empty one both come back as empty text, so callers cannot tell them
// apart.
QString StoredString(TAPIRegistry& reg, const QString& name) {
  return QString::fromStdString(reg.TryReadString(Std(name)).value_or(""));
}

// Height added to a label or an edit drawn with a font size other than the standard one.
int FontGrowth(int fontSize) { return fontSize > 0 ? static_cast<int>((fontSize - kStandardFontSize) * 1.5) : 0; }

void ApplyFontSize(QWidget* widget, int fontSize) {
  if (fontSize <= 0) return;
  QFont font = widget->font();
  font.setPixelSize(fontSize);
  widget->setFont(font);
}

int MinutesOfDay(QTime time) { return time.hour() * 60 + time.minute(); }

// Inverse of MinutesOfDay: 450 gives 450 / 60 = 7 and 450 % 60 = 30, so 07:30. Minutes below 0 or
// from 1440 up give an invalid QTime.
QTime TimeOfMinutes(int minutes) { return QTime(minutes / 60, minutes % 60); }

// Fills a bound edit from its stored value, binds it, and writes a non-empty default when it is
// still empty.
void LoadEdit(TAPIRegistry& reg, QLineEdit* edit, const QString& name, const QString& def, bool password) {
  Bind(edit, name, password ? 1 : 0);
  if (password) edit->setEchoMode(QLineEdit::Password);
  const QString stored = StoredString(reg, name);
  // The text is set before the signal is connected, so loading stores nothing. An empty value is
  // not passed to Decode.
  edit->setText(password && !stored.isEmpty() ? QString::fromStdString(TCrypt::Decode(Std(stored))) : stored);
  QObject::connect(edit, &QLineEdit::textChanged, edit,
                   GuardedSlot([edit] { TRegControls::RegEditChangeTracking(*edit); }, name));
  // An edit that the user emptied counts as unset too: the next build puts a non-empty default
  // back.
  if (!edit->text().isEmpty() || def.isEmpty()) return;
  {
    // Unblocked, the connected handler would write the default through the slot guard, and the
    // call below a second time. The direct call lets a failing write reach the builder's caller.
    const QSignalBlocker silent(edit);
    edit->setText(def);
  }
  TRegControls::RegEditChangeTracking(*edit);
}

// For OD_File the folder stays empty and nothing is created. With OD_Directory_File a default of
// C:/data/a.txt creates C:/data, along with missing parents.
void CreateDefaultFolder(const QString& def, TOpenDialog_File_or_Directory kind) {
  QString folder;
  if (kind == TOpenDialog_File_or_Directory::OD_Directory) folder = def;
  if (kind == TOpenDialog_File_or_Directory::OD_Directory_File) folder = QFileInfo(def).path();
  if (folder.isEmpty()) return;
  std::filesystem::create_directories(std::filesystem::path(QDir::toNativeSeparators(folder).toStdString()));
}

// The items of a linked combo box: "label#tag;label#tag...", read while a "#" is found; the
// last tag runs to the next ";" or to the end, and the reading stops when no ";" follows it.
std::vector<std::pair<QString, QString>> LabelTagPairs(const QString& items) {
  // Trace of "A#1;B#2": the "#" at 1 and the ";" at 3 give (A, 1), reading goes on at 4, and the
  // "#" at 5 with no later ";" gives (B, 2) and ends. A part without "#" joins the label after it,
  // so "A;B#2" gives (A;B, 2); at the end of the text it is dropped.
  std::vector<std::pair<QString, QString>> pairs;
  qsizetype at = 0;
  while (true) {
    const qsizetype hash = items.indexOf('#', at);
    if (hash < 0) break;
    const qsizetype semicolon = items.indexOf(';', hash + 1);
    const qsizetype tagEnd = semicolon < 0 ? items.size() : semicolon;
    pairs.emplace_back(items.mid(at, hash - at), items.mid(hash + 1, tagEnd - hash - 1));
    if (semicolon < 0) break;
    at = semicolon + 1;
  }
  return pairs;
}

}  // namespace

TRegControls::TRegControls(QWidget* owner) : owner_(owner) {}

QLabel* TRegControls::AddLabel(QWidget* parent, const QString& objectName, const QString& text, int x, int y,
                               int width, int fontSize) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(objectName);
  ApplyFontSize(label, fontSize);
  label->setGeometry(x, y, width, kLabelHeight + FontGrowth(fontSize));
  return label;
}

QLineEdit* TRegControls::AddEdit(TAPIRegistry& reg, QWidget* parent, const QString& name, const QString& label,
                                 const QString& def, int x, int y, int width, bool password, int fontSize) {
  // The step follows the real label height: 17 + 1 = 18 with the standard font, 17 + 6 + 1 = 24
  // with size 16, where FontGrowth adds (16 - 12) * 1.5 = 6.
  if (!label.isEmpty()) y += AddLabel(parent, name + "_label", label, x, y, width, fontSize)->height() + 1;
  auto* edit = new QLineEdit(parent);
  ApplyFontSize(edit, fontSize);
  edit->setGeometry(x, y, width, kControlHeight + FontGrowth(fontSize));
  // Must come after setGeometry: the eye button takes its place from the edit's current width and
  // height.
  if (password) AddEyeButton(*edit);
  LoadEdit(reg, edit, name, def, password);
  return edit;
}

TEditNumeric* TRegControls::AddEditNumeric(TAPIRegistry& reg, QWidget* parent, const QString& name,
                                           const QString& label, const QString& def, int x, int y, int width,
                                           bool password, int maxLength) {
  if (!label.isEmpty()) {
    AddLabel(parent, name + "_label", label, x, y, width);
    y += kLabelStep;
  }
  auto* edit = new TEditNumeric(parent);
  edit->setGeometry(x, y, width, kControlHeight);
  if (maxLength > 0) edit->setMaxLength(maxLength);
  LoadEdit(reg, edit, name, def, password);
  return edit;
}

QCheckBox* TRegControls::AddCheckBox(TAPIRegistry& reg, QWidget* parent, const QString& name,
                                     const QString& caption, bool def, int x, int y, int width) {
  auto* box = new QCheckBox(caption, parent);
  box->setGeometry(x, y, width, kControlHeight);
  Bind(box, name, 0);
  const std::optional<bool> stored = reg.TryReadBool(Std(name));
  box->setChecked(stored.value_or(def));
  if (!stored) reg.WriteBool(Std(name), def);
  QObject::connect(box, &QCheckBox::toggled, box, GuardedSlot([box] { RegCheckBoxChange(*box); }, name));
  return box;
}

QTimeEdit* TRegControls::AddTimeEdit(TAPIRegistry& reg, QWidget* parent, const QString& name, const QString& label,
                                     int x, int y, int width, QTime def, QTime minimum) {
  AddLabel(parent, name + "_label", label, x, y, width);
  auto* edit = new QTimeEdit(parent);
  edit->setGeometry(x, y + kLabelStep, width, kControlHeight);
  edit->setDisplayFormat("HH:mm");
  Bind(edit, name, MinutesOfDay(minimum));
  const std::optional<int> stored = reg.TryReadInteger(Std(name));
  if (stored) edit->setTime(TimeOfMinutes(*stored));
  QObject::connect(edit, &QTimeEdit::timeChanged, edit, GuardedSlot([edit] { RegTimeEditChange(*edit); }, name));
  if (stored) return edit;
  {
    const QSignalBlocker silent(edit);
    edit->setTime(def);
  }
  // The default passes the same minimum check as a user's change: 05:00 with a minimum of 06:00 is
  // shown as 06:00 and stored as 360.
  RegTimeEditChange(*edit);
  return edit;
}

QPushButton* TRegControls::AddButton(QWidget* parent, const QString& caption, const QString& tagString, int tag,
                                     std::function<void(QPushButton&)> onClick, int x, int y, int height,
                                     int width) {
  auto* button = new QPushButton(caption, parent);
  button->setGeometry(x, y, width, height);
  button->setProperty(kTagString, tagString);
  button->setProperty(kTag, tag);
  // An empty std::function throws when called, so a button without onClick stays unconnected.
  if (onClick) {
    QObject::connect(button, &QPushButton::clicked, button,
                     GuardedSlot([button, onClick = std::move(onClick)] { onClick(*button); }, caption));
  }
  return button;
}

QPushButton* TRegControls::AddOpenDialogButton(TAPIRegistry& reg, QWidget* parent, const QString& name,
                                               const QString& def, int x, int y, int width,
                                               TOpenDialog_File_or_Directory kind) {
  auto* button = new QPushButton(parent);
  button->setGeometry(x, y, width, kPathButtonHeight);
  Bind(button, name, 0);
  if (kind == TOpenDialog_File_or_Directory::OD_Directory) {
    QObject::connect(button, &QPushButton::clicked, button, GuardedSlot([button] { OpenDirectoryDialogClick(*button); }, name));
  } else {
    QObject::connect(button, &QPushButton::clicked, button, GuardedSlot([button] { OpenFileDialogClick(*button); }, name));
  }
  button->setText(StoredString(reg, name));
  if (!button->text().isEmpty() || def.isEmpty()) return button;
  button->setText(def);
  // create_directories throws when it fails; the default is then not written, and the next build
  // tries again.
  CreateDefaultFolder(def, kind);
  reg.WriteString(Std(name), Std(def));
  return button;
}

QComboBox* TRegControls::AddComboBox(TAPIRegistry& reg, QWidget* parent, const QString& name, const QString& label,
                                     const QString& items, int x, int y, int width, const QString& def) {
  if (!label.isEmpty()) {
    AddLabel(parent, name + "_label", label, x, y, width);
    y += kLabelStep;
  }
  auto* combo = new QComboBox(parent);
  combo->setGeometry(x, y, width, kControlHeight);
  Bind(combo, name, 0);
  const QString stored = StoredString(reg, name);
  int selected = -1;
  for (const QString& item : items.split(';')) {
    combo->addItem(item);
    // No break, so the last equal item wins. A missing value equals the empty item that a trailing
    // ";" gives: with "a;b;" index 2 is selected and the default is not used.
    if (item == stored) selected = combo->count() - 1;
  }
  // Needed even for -1: Qt selects the first item added to an empty combo box, which would show a
  // choice that was never stored.
  combo->setCurrentIndex(selected);
  QObject::connect(combo, &QComboBox::currentIndexChanged, combo, GuardedSlot([combo] { RegComboBoxChange(*combo); }, name));
  if (selected >= 0 || def.isEmpty()) return combo;
  const int byDefault = combo->findText(def, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (byDefault < 0) return combo;
  {
    const QSignalBlocker silent(combo);
    combo->setCurrentIndex(byDefault);
  }
  RegComboBoxChange(*combo);
  return combo;
}

TComboBoxInternalLink* TRegControls::AddComboBoxInternalLink(QWidget* parent, const QString& name,
                                                             const QString& label, int x, int y, int width,
                                                             bool labelAutoSize, int labelFontSize,
                                                             bool labelWordWrap, const QString& hint) {
  QLabel* caption = nullptr;
  if (!label.isEmpty()) {
    caption = AddLabel(parent, name + "_label", label, x, y, width);
    ApplyFontSize(caption, labelFontSize);
    caption->setWordWrap(labelWordWrap);
    // Font and wrapping come first because adjustSize computes the size from them. The step down
    // to the combo box stays 18 whatever height results.
    if (labelAutoSize) caption->adjustSize();
    if (!hint.isEmpty()) caption->setToolTip(hint);
    y += kLabelStep;
  }
  auto* combo = new TComboBoxInternalLink(parent);
  combo->setGeometry(x, y, width, kControlHeight);
  Bind(combo, name, 0);
  combo->etiqueta = caption;
  return combo;
}

void TRegControls::FillComboBoxInternalLink(TAPIRegistry& reg, const QString& name, const QString& items,
                                            const QString& defaultLabel, const QString& linkedName,
                                            const QString& si_origen_diferent_de, const QString& llavors_desti) {
  auto* combo = owner_->findChild<TComboBoxInternalLink*>(name);
  if (!combo) return;
  if (!linkedName.isEmpty()) {
    // Fill the linked combo box before this one: the forced label is looked up among its items,
    // and an empty list has no match.
    combo->TagObject = owner_->findChild<TComboBoxInternalLink*>(linkedName);
    combo->si_origen_diferent_de = si_origen_diferent_de;
    combo->llavors_desti = llavors_desti;
    if (!combo->TagObject) return;
  }
  QString stored = StoredString(reg, name);
  // The old value is read once and removed; the handler call at the end stores the selected tag
  // under `name`.
  if (stored.isEmpty() && name.contains(kLegacyIdMapping)) {
    stored = StoredString(reg, kLegacyBioStarId);
    reg.DeleteValue(kLegacyBioStarId);
  }
  int remembered = -1;
  {
    // On a refill the handler is already connected. Unblocked, the first addItem after clear would
    // select index 0 and overwrite the stored value with that item's tag.
    const QSignalBlocker silent(combo);
    combo->clear();
    for (const auto& [label, tag] : LabelTagPairs(items)) {
      combo->addItem(label, tag);
      if (tag == stored) remembered = combo->count() - 1;
    }
    if (remembered < 0 && !defaultLabel.isEmpty())
      remembered = combo->findText(defaultLabel, Qt::MatchExactly | Qt::MatchCaseSensitive);
    combo->setCurrentIndex(remembered);
  }
  // Connected once: a second connection on a refill would write every change twice.
  if (!combo->changeHandler) {
    combo->changeHandler = QObject::connect(combo, &QComboBox::currentIndexChanged, combo,
                                            GuardedSlot([combo] { RegComboBoxInternalLinkChange(*combo); }, name));
  }
  // The selection was made silently, so the handler is called directly to store the tag and bring
  // the linked combo box into line.
  if (remembered >= 0) RegComboBoxInternalLinkChange(*combo);
}

void TRegControls::RegEditChangeTracking(QLineEdit& edit) {
  const std::string text = Std(edit.text());
  Store(ValueName(edit), Tag(edit) == 1 ? TCrypt::Encode(text) : text);
}

void TRegControls::RegCheckBoxChange(QCheckBox& box) {
  TAPIRegistry(Parameters::ConfigKey, true).WriteBool(Std(ValueName(box)), box.isChecked());
}

void TRegControls::RegTimeEditChange(QTimeEdit& edit) {
  const int minimum = Tag(edit);
  int minutes = MinutesOfDay(edit.time());
  if (minutes < minimum) {
    // Unblocked, setTime would run this handler again from inside itself and write the minimum
    // twice.
    const QSignalBlocker silent(&edit);
    edit.setTime(TimeOfMinutes(minimum));
    minutes = minimum;
  }
  TAPIRegistry(Parameters::ConfigKey, true).WriteInteger(Std(ValueName(edit)), minutes);
}

void TRegControls::OpenFileDialogClick(QPushButton& button) {
  const QString caption = button.text();
  // The caption is the current path: C:/data/a.mdb splits into C:/data and a.mdb. Without a slash
  // lastIndexOf gives -1, so the folder is empty and mid(0) offers the whole caption as file name.
  const qsizetype slash = caption.lastIndexOf('/');
  const QString folder = slash < 0 ? QString() : caption.left(slash);
  const std::optional<QString> chosen = Dialogs().PickOpenFile(folder, caption.mid(slash + 1), "All Files (*)");
  if (!chosen) return;
  button.setText(*chosen);
  Store(ValueName(button), Std(*chosen));
}

void TRegControls::OpenDirectoryDialogClick(QPushButton& button) {
  const std::optional<QString> chosen = Dialogs().PickDirectory("Select Directory", button.text());
  if (!chosen) return;
  button.setText(*chosen);
  Store(ValueName(button), Std(*chosen));
}

void TRegControls::RegComboBoxChange(QComboBox& combo) {
  if (combo.currentIndex() < 0) return;
  Store(ValueName(combo), Std(combo.currentText()));
}

void TRegControls::RegComboBoxInternalLinkChange(TComboBoxInternalLink& combo) {
  if (combo.currentIndex() < 0) return;
  Store(ValueName(combo), Std(combo.currentData().toString()));
  TComboBoxInternalLink* linked = combo.TagObject;
  if (!linked) return;
  // With si_origen_diferent_de "A", choosing "A" leaves the linked combo box to the user, while
  // choosing "B" sets it to llavors_desti and disables it.
  if (combo.currentText() == combo.si_origen_diferent_de) {
    linked->setEnabled(true);
    return;
  }
  const int forced = linked->findText(combo.llavors_desti, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (forced >= 0 && forced != linked->currentIndex()) {
    {
      const QSignalBlocker silent(linked);
      linked->setCurrentIndex(forced);
    }
    // The linked change was silent, so its handler is called to store its tag and pass the rule on
    // to a further link.
    RegComboBoxInternalLinkChange(*linked);
  }
  // Also reached when the forced label is not in the list; the linked combo box then keeps its
  // selection.
  linked->setEnabled(false);
}

QPushButton* TRegControls::AddEyeButton(QLineEdit& edit) {
  // The edit is the parent: it deletes the button with itself, and Btn_password_showClick finds it
  // through parentWidget.
  auto* eye = new QPushButton(&edit);
  eye->setObjectName("passwordeditbutton");
  eye->setFlat(true);
  eye->setText(QString::fromUtf8("\u25C9"));
  eye->setCursor(Qt::ArrowCursor);
  eye->setGeometry(edit.width() - kEyeWidth, 0, kEyeWidth, edit.height());
  edit.setTextMargins(0, 0, kEyeWidth, 0);
  QObject::connect(eye, &QPushButton::clicked, eye, GuardedSlot([eye] { TRegControls::Btn_password_showClick(*eye); }));
  return eye;
}

void TRegControls::Btn_password_showClick(QPushButton& eye) {
  auto* edit = qobject_cast<QLineEdit*>(eye.parentWidget());
  if (!edit) return;
  edit->setEchoMode(edit->echoMode() == QLineEdit::Password ? QLineEdit::Normal : QLineEdit::Password);
}
