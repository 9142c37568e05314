// The Factorial accounts section: one tab per account with its connection, its Test button and
// the mapping of Factorial fields onto BioStar 2 user fields and custom user fields.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QToolButton>
#include <memory>

#include <nlohmann/json.hpp>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TComboBoxInternalLink.h"
#include "TCrypt.h"
#include "TDM_BS2API.h"
#include "TDialogs.h"
#include "TFAppConfig.h"
#include "TFAppConfig_ProxyParameters.h"
#include "TFGetString.h"
#include "TGuard.h"
#include "QtText.h"

namespace {

using Json = nlohmann::ordered_json;

// The section is 244 high. The tab widget starts below the 25-high title and takes the rest less
// one pixel, 218. Elements of the mapping rows are 129 wide and stand 140 apart, which leaves a
// gap of 11 between neighbours.
constexpr int kSectionHeight = 244;
constexpr int kSectionWidth = 528;
constexpr int kTitleHeight = 25;
constexpr int kColumnStep = 140;
constexpr int kFirstX = 16;
constexpr int kMappingY = 97;
constexpr int kColumnY = 140;
constexpr int kRowButtonY = 144;
constexpr int kComboWidth = 129;
constexpr int kRowButtonHeight = 36;
constexpr int kArrowWidth = 15;
constexpr int kMappingFontSize = 11;
constexpr const char* kAccount = "account";
constexpr const char* kTag = "Tag";
constexpr const char* kTagObject = "TagObject";
constexpr const char* kFixedItems = "Factorial Id.#id;Company Identifier#company_identifier;";
constexpr const char* kNoneItem = "<none>#;";
constexpr const char* kNone = "<none>";
constexpr const char* kFactorialId = "Factorial Id.";

QString Numbered(const QString& name, const QString& infix, int n) { return name + infix + QString::number(n); }

// The column number comes before the account number: name "factorial", column 2 and account 1 give
// "factorial_field_2_1". The name and the id of the BioStar 2 field are stored under this same
// text with a suffix.
QString ColumnValue(const QString& name, int k, int n) {
  return name + "_field_" + QString::number(k) + "_" + QString::number(n);
}

// An empty result marks the end of the columns. The loops over k stop at the first column without
// a stored name, so the columns of an account have to be numbered from 1 without gaps.
QString ColumnFieldName(TAPIRegistry& reg, const QString& name, int k, int n) {
  return QString::fromStdString(reg.TryReadString(Std(ColumnValue(name, k, n) + "_bs2_custom_field_name")).value_or(""));
}

// A missing value and a stored empty one both read as empty here, and callers treat them alike.
QString StoredText(TAPIRegistry& reg, const QString& value) {
  return QString::fromStdString(reg.TryReadString(Std(value)).value_or(""));
}

// On the delete button the Tag is the number of custom field columns, on the Test button the
// number of the account. A missing property reads as 0.
int Tag(const QObject& object) { return object.property(kTag).toInt(); }

// These links tie the controls of one tab together. Test points to the account's name edit, add
// points to delete, and delete points to the last column, or to the add button when there are no
// columns. The property holds a plain pointer that is not cleared when its target dies, so a link
// has to be moved before the target is deleted.
QObject* TagObject(const QObject& object) { return object.property(kTagObject).value<QObject*>(); }

void SetTagObject(QObject& object, QObject* target) { object.setProperty(kTagObject, QVariant::fromValue(target)); }

// Works only for direct children of the tab page, because the account number is a property of the
// page itself.
int AccountOf(const QWidget& control) { return control.parentWidget()->property(kAccount).toInt(); }

// The x of an element of the mapping row: the button or the column's combo box.
int XOf(QObject* element) { return static_cast<QWidget*>(element)->x(); }

// A row button without caption: its label fills it beside a 15-wide arrow that only shows the
// direction (clicks go to the button).
QPushButton* AddRowButton(QWidget* tab, const QString& objectName, const QString& text, bool arrowRight, int x) {
  auto* button = new QPushButton(tab);
  button->setObjectName(objectName);
  button->setGeometry(x, kRowButtonY, kComboWidth, kRowButtonHeight);
  // The add and delete handlers read this property back as the name prefix of the settings values
  // they write and remove.
  button->setProperty("TagString", "factorial");
  auto* label = new QLabel(text, button);
  label->setObjectName(objectName + "_label");
  label->setWordWrap(true);
  label->setAlignment((arrowRight ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* arrow = new QToolButton(button);
  arrow->setObjectName(arrowRight ? "arrowrighttoolbutton" : "arrowlefttoolbutton");
  arrow->setArrowType(arrowRight ? Qt::RightArrow : Qt::LeftArrow);
  // The tool button would otherwise take the clicks that land on the arrow, and the row button
  // would not report them.
  arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
  // 129 less the 15 of the arrow and a margin of 4 leaves 110. With a right arrow the label covers
  // 4 to 114 and the arrow 114 to 129; with a left arrow the arrow covers 0 to 15 and the label 15
  // to 125.
  const int labelWidth = kComboWidth - kArrowWidth - 4;
  if (arrowRight) {
    label->setGeometry(4, 0, labelWidth, kRowButtonHeight);
    arrow->setGeometry(kComboWidth - kArrowWidth, 0, kArrowWidth, kRowButtonHeight);
  } else {
    label->setGeometry(kArrowWidth, 0, labelWidth, kRowButtonHeight);
    arrow->setGeometry(0, 0, kArrowWidth, kRowButtonHeight);
  }
  return button;
}

// The values of one account: connection, tokens, mappings, columns and status entries.
bool IsAccountValue(const std::string& value, const QString& name, int n) {
  const QString number = QString::number(n);
  const QString prefix = QRegularExpression::escape(name);
  // The pattern is anchored at both ends so that account 1 does not take the values of account 11:
  // "factorial-api-key-1" matches for n = 1, "factorial-api-key-11" does not. In
  // "factorial_field_2_1" the 2 is the column and may be any number, while the last number must be
  // the account. A new kind of account value has to be added here, or it outlives its account.
  const QRegularExpression pattern(
      "^(" + prefix + "-api-(name|url|key|access-token|refresh-token|created-at)-" + number + "|" + prefix +
      "-custom-fields-" + number + "|" + prefix + "_(id_to_biostar|field_title|csn_card|field_dept|field_pin)_" +
      number + "|" + prefix + "_field_[0-9]+_" + number + "(_bs2_custom_field_(name|id))?|info_num_(accounts|credentials)_" +
      number + ")$");
  return pattern.match(QString::fromStdString(value)).hasMatch();
}

void DeleteAccountValues(const QString& name, int n) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  for (const platform::registry::Value& value : reg.Values())
    if (IsAccountValue(value.name, name, n)) reg.DeleteValue(value.name);
}

// An empty first account URL takes the unnumbered values of an older installation.
void ConvertLegacyAccount(TAPIRegistry& reg, const QString& name) {
  // A numbered URL that is already filled ends the conversion, so it never overwrites an account
  // in use. The copy made below has the same effect on later runs.
  if (!StoredText(reg, name + "-api-url-1").isEmpty()) return;
  if (StoredText(reg, name + "-api-url").isEmpty()) return;
  for (const char* suffix : {"-api-url", "-api-access-token", "-api-refresh-token"}) {
    // The unnumbered value is copied, not moved, and a suffix that was never stored is skipped.
    if (auto old = reg.TryReadString(Std(name + suffix))) reg.WriteString(Std(name + suffix + "-1"), *old);
  }
}

// Counting starts at 1, so there is a tab even when nothing is stored, and the name of account 1
// is not looked at. From account 2 on, the first empty name ends the count: names stored for 1, 2
// and 4 give 2.
int CountAccounts(TAPIRegistry& reg, const QString& name) {
  int count = 1;
  while (!StoredText(reg, Numbered(name, "-api-name-", count + 1)).isEmpty()) ++count;
  return count;
}

// info_num_accounts_<n>: the name and the kind of access, then the stored company data.
std::string AccountStatusEntry(TAPIRegistry& reg, const QString& name, int n, const QString& accountName) {
  const std::string scrambled = reg.TryReadString(Std(Numbered(name, "-api-key-", n))).value_or("");
  // The key is decoded only to learn whether there is one. It does not go into the entry; an empty
  // key makes the type OAUTH2, any other APIKEY.
  const std::string key = scrambled.empty() ? "" : TCrypt::Decode(scrambled);
  Json entry{{"name", Std(accountName)}, {"type", key.empty() ? "OAUTH2" : "APIKEY"}};
  const std::string credentials = reg.TryReadString("info_num_credentials_" + std::to_string(n)).value_or("");
  if (!credentials.empty()) {
    // The credentials are stored as bare JSON members, so braces are put around them before
    // parsing. With exceptions turned off, malformed text gives a value that is not an object, and
    // the entry then keeps just its name and type. A stored member called "name" or "type"
    // replaces the one set above.
    const Json members = Json::parse("{" + credentials + "}", nullptr, false);
    if (members.is_object())
      for (const auto& [member, value] : members.items()) entry[member] = value;
  }
  return entry.dump();
}

}  // namespace

void TFAppConfig::API_Multi_OAuth2(const QString& name, const QString& description, TVerifyAccount verify,
                                   const QString& defaultUrl, bool multiAccount) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  QFrame* section = AddSection("LBI_" + name, description, kSectionHeight, "Proxy", 50,
                               [this] { TFAppConfig_ProxyParameters::ProxyParameters(window()); });
  auto* tabs = new QTabWidget(section);
  tabs->setObjectName("TC_" + name);
  tabs->setProperty("TagString", name);
  tabs->setGeometry(0, kTitleHeight, kSectionWidth, kSectionHeight - kTitleHeight - 1);
  // Has to run before the tabs are built, because their URL edits are bound to the numbered
  // values.
  ConvertLegacyAccount(reg, name);
  const int accounts = CountAccounts(reg, name);
  for (int n = 1; n <= accounts; ++n)
    tabs->addTab(API_Multi_OAuth2_AddTTabItem(reg, name, n, defaultUrl, verify), QString::number(n));
  if (multiAccount) {
    BindPlusMinusTabs(
        tabs,
        [this, name, verify](TAPIRegistry& store, int n) {
          return API_Multi_OAuth2_AddTTabItem(store, name, n, "https://", verify);
        },
        [name](int n) { DeleteAccountValues(name, n); });
  }
  AppendSection(section);
}

QWidget* TFAppConfig::API_Multi_OAuth2_AddTTabItem(TAPIRegistry& reg, const QString& name, int n,
                                                   const QString& defaultUrl, const TVerifyAccount& verify) {
  // The page is held by the unique_ptr until the release at the end, so an exception while it is
  // being filled destroys it along with the controls already made.
  auto tab = std::make_unique<QWidget>();
  tab->setObjectName(Numbered(name, "-tab-", n));
  // Set before any column is built, since the column builder reads the account number from the
  // page.
  tab->setProperty(kAccount, n);
  // Bound only once the tab is in the frame, so that the builders find its combo boxes.
  tab->setParent(this);
  QWidget* page = tab.get();
  QLineEdit* accountName =
      regControls_.AddEdit(reg, page, Numbered(name, "-api-name-", n), "Name", "", kFirstX, 11, 90, false);
  regControls_.AddEdit(reg, page, Numbered(name, "-api-url-", n), "URL", defaultUrl, 111, 11, 300, false);
  QPushButton* test = regControls_.AddButton(page, "Test", name, n, verify, 416, 29, 22, 30);
  test->setObjectName(Numbered(name, "-api-test-", n));
  // Lets the status entry take the account name as the edit shows it.
  SetTagObject(*test, accountName);
  regControls_.AddEdit(reg, page, Numbered(name, "-api-key-", n), "API Key", "", kFirstX, 54, 448, true);
  const std::pair<const char*, const char*> mappings[] = {{"_id_to_biostar_", "to Biostar \"ID\""},
                                                          {"_field_title_", "to Biostar \"Title\""},
                                                          {"_csn_card_", "to Biostar \"CSN Card\""},
                                                          {"_field_dept_", "to Biostar \"Dept.\""},
                                                          {"_field_pin_", "to Biostar \"PIN\""}};
  // The five fixed mappings stand at x = 16, 156, 296, 436 and 576.
  int x = kFirstX;
  for (const auto& [infix, label] : mappings) {
    regControls_.AddComboBoxInternalLink(page, Numbered(name, infix, n), label, x, kMappingY, kComboWidth, false,
                                         kMappingFontSize, true, "");
    x += kColumnStep;
  }

  QPushButton* add = AddRowButton(page, Numbered(name, "-cuf-add-", n), "Add Biostar Custom User Field", true, kFirstX);
  connect(add, &QPushButton::clicked, add, GuardedSlot([this, add] {
            API_Multi_OAuth2_FactorialField_to_BiostarCustomUserField_Add(*add);
          }));
  // While the columns are being built, this link serves as a cursor to the last element of the
  // row. It starts at the button itself, so the first column gets the add button as its
  // predecessor.
  SetTagObject(*add, add);
  int columns = 0;
  for (int k = 1; !ColumnFieldName(reg, name, k, n).isEmpty(); ++k) {
    // The builder adds one step to the x it is given, so column 1 gets 16 and lands at 156, and
    // column 2 gets 156 and lands at 296.
    QWidget* column = API_MultiOAuth2_FactorialField_to_BiostarCustomUserField_Show(
        reg, page, name, TagObject(*add), kFirstX + kColumnStep * (k - 1), k);
    SetTagObject(*add, column);
    columns = k;
  }
  // The delete button stands one step after the last column: at 156 without columns, at 436 with
  // two.
  QPushButton* del = AddRowButton(page, Numbered(name, "-cuf-del-", n), "Delete Biostar Custom User Field", false,
                                  kFirstX + kColumnStep * (columns + 1));
  // This is the count that later clicks on add and delete read and keep up to date.
  del->setProperty(kTag, columns);
  connect(del, &QPushButton::clicked, del, GuardedSlot([this, del] {
            API_Multi_OAuth2_FactorialField_to_BiostarCustomUserField_Del(*del);
          }));
  // The last column has to be taken over from the add button before the next line points that
  // button at delete.
  SetTagObject(*del, TagObject(*add));
  SetTagObject(*add, del);
  add->setProperty(kTag, columns);

  // Comes last because it fills the combo boxes by name, so all of them must exist by now.
  API_Multi_OAuth2_UpgradeTTabItem_Factorial(name, *test);
  return tab.release();
}

void TFAppConfig::API_Multi_OAuth2_UpgradeTTabItem_Factorial(const QString& name, QPushButton& testButton) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  const int n = Tag(testButton);
  // The stored custom fields of the account follow the fixed entries, so each combo box offers
  // both.
  const QString items = kFixedItems + StoredText(reg, Numbered(name, "-custom-fields-", n));
  for (const char* infix : {"_csn_card_", "_field_title_", "_field_dept_", "_field_pin_"})
    regControls_.FillComboBoxInternalLink(reg, Numbered(name, infix, n), kNoneItem + items, kNone, "", "", "");
  regControls_.FillComboBoxInternalLink(reg, Numbered(name, "_id_to_biostar_", n), items, kFactorialId,
                                        Numbered(name, "_field_title_", n), kFactorialId, kFactorialId);
  QString errors;
  for (int k = 1; !ColumnFieldName(reg, name, k, n).isEmpty(); ++k) {
    // The errors of all columns are gathered first, so the user gets one warning instead of one
    // for each missing field.
    const QString error = API_Multi_OAuth2_UpgradeTTabItem_Factorial_cuf_num(reg, name, n, k);
    if (!error.isEmpty()) errors += error + "\r\n";
  }
  if (!errors.isEmpty()) ShowWarning("Biostar 2 \"Custom User Fields\" ERRORS\r\n\r\n" + errors);
  // The cast gives null for a missing link or another kind of object, and the entry is then
  // written with an empty name.
  auto* accountName = qobject_cast<QLineEdit*>(TagObject(testButton));
  const QString shownName = accountName ? accountName->text() : QString();
  reg.WriteString("info_num_accounts_" + std::to_string(n), AccountStatusEntry(reg, name, n, shownName));
}

QString TFAppConfig::API_Multi_OAuth2_UpgradeTTabItem_Factorial_cuf_num(TAPIRegistry& reg, const QString& name,
                                                                        int n, int k) {
  QString error;
  // Without an API object the column is left unfilled and no error is reported.
  if (gAPI() == nullptr) return error;
  try {
    const QString field = ColumnFieldName(reg, name, k, n);
    std::string id;
    const bool found = gAPI()->assignedCustomUserField(Std(field), id);
    // The lookup comes before the write, so when it throws, the stored id stays as it was. A field
    // that BioStar 2 does not know gets an empty id, yet its combo box is still filled below.
    reg.WriteString(Std(ColumnValue(name, k, n) + "_bs2_custom_field_id"), found ? id : "");
    if (!found) error = "\"Field \"" + field + "\" doesn't exist";
    regControls_.FillComboBoxInternalLink(reg, ColumnValue(name, k, n),
                                          kNoneItem + (kFixedItems + StoredText(reg, Numbered(name, "-custom-fields-", n))),
                                          kNone, "", "", "");
  } catch (const std::exception&) {
    // BioStar 2 not reachable or not logged in: the column stays as it is.
  }
  return error;
}

QWidget* TFAppConfig::API_MultiOAuth2_FactorialField_to_BiostarCustomUserField_Show(TAPIRegistry& reg, QWidget* tab,
                                                                                   const QString& name,
                                                                                   QObject* previous,
                                                                                   int previousX, int k) {
  const int n = tab->property(kAccount).toInt();
  const QString field = ColumnFieldName(reg, name, k, n);
  TComboBoxInternalLink* column =
      regControls_.AddComboBoxInternalLink(tab, ColumnValue(name, k, n), "to \"" + field + "\"", previousX + kColumnStep,
                                           kColumnY, kComboWidth, false, kMappingFontSize, false, field);
  // The back link makes the columns a chain that ends at the add button. Deleting a column follows
  // it to find the new last element.
  column->anterior = previous;
  // A child added to a page that is already visible stays hidden until it is shown, which is the
  // case for columns added by a click.
  column->show();
  if (column->etiqueta) column->etiqueta->show();
  return column;
}

void TFAppConfig::API_Multi_OAuth2_FactorialField_to_BiostarCustomUserField_Add(QPushButton& add) {
  if (gAPI() == nullptr) throw std::runtime_error("BioStar 2 is not connected");
  QString names;
  try {
    names = QString::fromStdString(gAPI()->getCustomUserFields_name_csv());
  } catch (const std::exception& e) {
    ShowError(QString::fromStdString(e.what()));
    return;
  }
  QString picked;
  if (!TFGetString::ExecuteComboBox(window(), "New Biostar Custom User Field", picked, names)) return;
  const QString name = add.property("TagString").toString();
  auto* del = static_cast<QPushButton*>(TagObject(add));
  // New columns go at the end: two existing columns make this number 3.
  const int k = Tag(*del) + 1;
  const int n = AccountOf(add);
  TAPIRegistry reg(Parameters::ConfigKey, true);
  // Stored before the column is built, because the builder reads the field name back from the
  // settings for its label.
  reg.WriteString(Std(ColumnValue(name, k, n) + "_bs2_custom_field_name"), Std(picked));
  // This is the last column or, when there is none, the add button. Either gives the x to continue
  // from: with the add button at 16 the new column lands at 156, and delete moves from 156 to 296.
  QObject* last = TagObject(*del);
  QWidget* column = API_MultiOAuth2_FactorialField_to_BiostarCustomUserField_Show(reg, add.parentWidget(), name,
                                                                                 last, XOf(last), k);
  SetTagObject(*del, column);
  // Needs the combo box made just above, since it finds it by its value name.
  const QString error = API_Multi_OAuth2_UpgradeTTabItem_Factorial_cuf_num(reg, name, n, k);
  del->setProperty(kTag, k);
  del->move(del->x() + kColumnStep, del->y());
  if (!error.isEmpty()) ShowMessage("Biostar 2 \"Custom User Fields\" ERROR\r\n" + error);
}

void TFAppConfig::API_Multi_OAuth2_FactorialField_to_BiostarCustomUserField_Del(QPushButton& del) {
  auto* column = qobject_cast<TComboBoxInternalLink*>(TagObject(del));
  // Without columns the link leads to the add button, the cast fails and the click does nothing.
  if (column == nullptr) return;
  const QString name = del.property("TagString").toString();
  const int k = Tag(del);
  const int n = AccountOf(del);
  {
    TAPIRegistry reg(Parameters::ConfigKey, true);
    // Removing the name is what makes the column disappear for the loops over k. As only the last
    // column can be deleted, the numbering stays free of gaps.
    reg.DeleteValue(Std(ColumnValue(name, k, n) + "_bs2_custom_field_name"));
    reg.DeleteValue(Std(ColumnValue(name, k, n)));
  }
  // Both the predecessor and the label are reached through the column, so they are used before it
  // is deleted. With two columns, the link goes back to the first, the Tag drops to 1 and the
  // button moves from 436 to 296.
  SetTagObject(del, column->anterior);
  delete column->etiqueta;
  delete column;
  del.setProperty(kTag, k - 1);
  del.move(del.x() - kColumnStep, del.y());
}

void TFAppConfig::API_Multi_OAuth2_GetList(const QString& name, QComboBox& combo) {
  API_Multi_BasicAutheticator_GetList(name, combo);
}
