// The frame's further section builders: single bound fields, basic and OAuth2 authentication,
// and the multi-account and multi-device sections with their "+" and "-" tabs.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <memory>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TFAppConfig.h"
#include "TGuard.h"
#include "TTabControl_amb_Variables.h"
#include "TabOperations.h"
#include "QtText.h"

namespace {

constexpr int kFieldX = 16;
constexpr int kFieldY = 22;
constexpr int kSectionWidth = 528;
constexpr int kTitleHeight = 25;
constexpr int kTypeRowHeight = 43;
// Default address of a device of the multi-device section: a private network address.
constexpr const char* kDefaultDeviceIp = "192.168.1.100";
constexpr const char* kDefaultDevicePort = "9922";

QString SectionName(const QString& name) { return "LBI_" + name; }

// Numbered("X", "-api-url-", 2) gives "X-api-url-2". The suffix carries its own trailing dash, and
// counting, page building and deletion must all use the same one.
QString Numbered(const QString& name, const QString& suffix, int i) { return name + suffix + QString::number(i); }

// The tab control of a multi section: below the title, filling the section.
template <class Tabs>
Tabs* AddTabs(QFrame* section, const QString& name, int height) {
  auto* tabs = new Tabs(section);
  tabs->setObjectName("TC_" + name);
  tabs->setGeometry(0, kTitleHeight, kSectionWidth, height - kTitleHeight - 1);
  return tabs;
}

// The numbers of the accounts listed: 1, then each following one while its leading value is
// not empty.
int CountListed(TAPIRegistry& reg, const QString& name, const QString& leadingSuffix) {
  // The count starts at 1 without looking, so a new setup still gets one page to fill in. The
  // first gap ends it: with names stored for 1, 2 and 4 the result is 2, and account 4 is not
  // listed.
  int count = 1;
  while (!reg.TryReadString(Std(Numbered(name, leadingSuffix, count + 1))).value_or("").empty()) ++count;
  return count;
}

// Opens the key itself because it runs from a tab click, after the builder's own registry object
// is gone.
void DeleteValues(const QString& name, const QStringList& suffixes, int i) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  for (const QString& suffix : suffixes) reg.DeleteValue(Std(Numbered(name, suffix, i)));
}

// Must name every value that addAccount binds on a page: one left out would stay in the settings
// key after its account is removed.
const QStringList kBasicAccountSuffixes{"-api-name-", "-api-url-", "-api-basic-auth-username-",
                                        "-api-basic-auth-password-"};
const QStringList kDeviceSuffixes{"-api-ip-", "-api-port-", "-api-type-"};

}  // namespace

// Expects the account pages to be in place already. The handler derives everything from positions:
// with 3 accounts they sit at 0 to 2, "+" at 3 and "-" at 4. Both callbacks get the account's
// number, counted from 1, not its tab index. They outlive the calling builder, so they must not
// capture its locals by reference.
void TFAppConfig::BindPlusMinusTabs(QTabWidget* tabs, std::function<QWidget*(TAPIRegistry&, int)> addAccount,
                                    std::function<void(int)> removeAccount) {
  tabs->addTab(new QWidget, "+");
  tabs->addTab(new QWidget, "-");
  auto onChange = [tabs, addAccount = std::move(addAccount), removeAccount = std::move(removeAccount)] {
    // Changing tabs below can emit currentChanged again, and this test ends such nested calls.
    // Without it, removing account 3 of 3 leaves "-" current at index 3 with 2 accounts, which
    // would read as another click on "-" and remove account 2.
    if (TabOperations::Running(tabs)) return;
    const int accounts = tabs->count() - 2;
    const int index = tabs->currentIndex();
    TabOperations operations(tabs);
    if (index == accounts + 1) {
      // The last remaining account stays; clicking "-" then only returns to the first tab.
      if (accounts > 1) {
        QWidget* last = tabs->widget(accounts - 1);
        tabs->removeTab(accounts - 1);
        // removeTab takes the page out of the tab widget without destroying it, so it is deleted
        // here, and its edits are gone before their stored values are.
        delete last;
        removeAccount(accounts);
      }
      // Leaves the "-" tab, since a second click on a tab that is already current emits no
      // currentChanged.
      tabs->setCurrentIndex(0);
    } else if (index == accounts) {
      TAPIRegistry reg(Parameters::ConfigKey, true);
      tabs->insertTab(accounts, addAccount(reg, accounts + 1), QString::number(accounts + 1));
      tabs->setCurrentIndex(accounts);
    }
  };
  connect(tabs, &QTabWidget::currentChanged, tabs, GuardedSlot(std::move(onChange)));
}

// Unlike the field builders it does not call AppendSection; it hands the section back to the
// caller. The description also serves as the section's name.
QFrame* TFAppConfig::API_Panel(const QString& description, int height) {
  return AddSection(SectionName(description), description, height);
}

// The pattern of the single-field builders: create the section, bind one control to the value
// called name, then append the section. The value name and the section name differ only by the
// "LBI_" prefix.
void TFAppConfig::API_Field(const QString& name, const QString& description, const QString& def, bool password) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  QFrame* section = AddSection(SectionName(name), description, 55);
  regControls_.AddEdit(reg, section, name, "", def, kFieldX, kFieldY, 289, password);
  AppendSection(section);
}

void TFAppConfig::API_FieldNumeric(const QString& name, const QString& description, const QString& def,
                                   int maxLength) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  QFrame* section = AddSection(SectionName(name), description, 55);
  regControls_.AddEditNumeric(reg, section, name, "", def, kFieldX, kFieldY, 289, false, maxLength);
  AppendSection(section);
}

void TFAppConfig::API_FieldBool(const QString& name, const QString& description, const QString& caption, bool def) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  QFrame* section = AddSection(SectionName(name), description, 55);
  regControls_.AddCheckBox(reg, section, name, caption, def, kFieldX, kFieldY, 289);
  AppendSection(section);
}

void TFAppConfig::API_OpenDialogField(const QString& name, const QString& description, const QString& def,
                                      TOpenDialog_File_or_Directory kind) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  QFrame* section = AddSection(SectionName(name), description, 72);
  regControls_.AddOpenDialogButton(reg, section, name, def, kFieldX, kFieldY, 444, kind);
  AppendSection(section);
}

void TFAppConfig::API_FieldCombobox(const QString& name, const QString& description, const QString& def,
                                    const QString& items) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  QFrame* section = AddSection(SectionName(name), description, 54);
  regControls_.AddComboBox(reg, section, name, "", items, kFieldX, kFieldY, 150, def);
  AppendSection(section);
}

void TFAppConfig::API_BasicAuthenticator(const QString& name, const QString& description, const QString& types,
                                         int docHeight, const QString& docText, const QString& urlSuffix,
                                         const QString& urlLabel, const QString& userSuffix,
                                         const QString& userLabel, const QString& passwordSuffix,
                                         const QString& passwordLabel) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  // A type row pushes the rest down by 43: the URL moves from y 22 to 65, the user name and
  // password from 65 to 108, and the base height grows from 116 to 159.
  const int shift = types.isEmpty() ? 0 : kTypeRowHeight;
  const int baseHeight = 116 + shift;
  const bool documented = !docText.isEmpty();
  QFrame* section = AddSection(SectionName(name), description, baseHeight + (documented ? docHeight : 0));
  if (!types.isEmpty()) regControls_.AddComboBox(reg, section, name + "-api-type", "Type", types, kFieldX, kFieldY, 150, "");
  regControls_.AddEdit(reg, section, name + urlSuffix, urlLabel, "https://", kFieldX, kFieldY + shift, 448, false);
  regControls_.AddEdit(reg, section, name + userSuffix, userLabel, "", kFieldX, 65 + shift, 220, false);
  regControls_.AddEdit(reg, section, name + passwordSuffix, passwordLabel, "", 244, 65 + shift, 220, true);
  if (documented) {
    auto* doc = new QLabel(docText, section);
    doc->setObjectName(name + "-api-documentation");
    doc->setWordWrap(true);
    doc->setGeometry(kFieldX, baseHeight - 4, 448, docHeight);
  }
  AppendSection(section);
}

void TFAppConfig::API_Multi_BasicAutheticator(const QString& name, const QString& description,
                                              const QString& defaultUrl, bool multiAccount) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  QFrame* section = AddSection(SectionName(name), description, 158);
  auto* tabs = AddTabs<QTabWidget>(section, name, 158);
  // Takes over settings stored without a number as account 1, but only while that account has no
  // URL. It has to run before the pages are built, because their edits are bound to the numbered
  // values. Values that do not exist are skipped, and the unnumbered ones are left in place.
  if (reg.TryReadString(Std(name + "-api-url-1")).value_or("").empty()) {
    for (const QString& suffix : {QString("-api-url"), QString("-api-basic-auth-username"),
                                  QString("-api-basic-auth-password")}) {
      if (auto old = reg.TryReadString(Std(name + suffix))) reg.WriteString(Std(name + suffix + "-1"), *old);
    }
  }
  // Captures by value because the "+" tab calls it after this method has returned. The unique_ptr
  // frees the page if binding a control throws; release() hands it over to the tab widget, which
  // becomes its parent.
  auto addAccount = [this, name](TAPIRegistry& store, int i, const QString& url) {
    auto page = std::make_unique<QWidget>();
    page->setObjectName(Numbered(name, "-tab-", i));
    regControls_.AddEdit(store, page.get(), Numbered(name, "-api-name-", i), "Name", "", kFieldX, 8, 90, false);
    regControls_.AddEdit(store, page.get(), Numbered(name, "-api-url-", i), "URL", url, 111, 8, 353, false);
    regControls_.AddEdit(store, page.get(), Numbered(name, "-api-basic-auth-username-", i), "User Name", "",
                         kFieldX, 51, 220, false);
    regControls_.AddEdit(store, page.get(), Numbered(name, "-api-basic-auth-password-", i), "Password", "", 244,
                         51, 220, true);
    return page.release();
  };
  const int accounts = CountListed(reg, name, "-api-name-");
  for (int i = 1; i <= accounts; ++i) tabs->addTab(addAccount(reg, i, defaultUrl), QString::number(i));
  // Without multiAccount the accounts already stored still get their tabs, but none can be added
  // or removed.
  if (multiAccount) {
    BindPlusMinusTabs(
        tabs,
        [addAccount](TAPIRegistry& store, int i) { return addAccount(store, i, "https://"); },
        [name](int i) { DeleteValues(name, kBasicAccountSuffixes, i); });
  }
  AppendSection(section);
}

// Appends to combo without clearing it. If it was empty, item 0 is account 1 and so on; account 1
// is listed even when it has no name, as a blank item.
void TFAppConfig::API_Multi_BasicAutheticator_GetList(const QString& name, QComboBox& combo) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  const int accounts = CountListed(reg, name, "-api-name-");
  for (int i = 1; i <= accounts; ++i)
    combo.addItem(QString::fromStdString(reg.TryReadString(Std(Numbered(name, "-api-name-", i))).value_or("")));
  combo.setCurrentIndex(0);
}

void TFAppConfig::API_OAuth2(const QString& name, const QString& description, const QString& url,
                             const QString& grantType) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  QFrame* section = AddSection(SectionName(name), description, 159);
  regControls_.AddEdit(reg, section, name + "-api-url", "URL", url, kFieldX, kFieldY, 448, false);
  regControls_.AddEdit(reg, section, name + "-api-oauth2-grant-type", "Grant Type", grantType, kFieldX, 65, 220, false);
  regControls_.AddEdit(reg, section, name + "-api-oauth2-client-id", "Client Id", "", kFieldX, 108, 220, false);
  regControls_.AddEdit(reg, section, name + "-api-oauth2-client-secret", "Client Secret", "", 244, 108, 220, true);
  AppendSection(section);
}

void TFAppConfig::API_Multi_APIKey(const QString& name, const QString& description, const QString& url,
                                   bool multiAccount, const QString& urlHeader, const QString& apiKeyHeader,
                                   const std::function<void(QPushButton&)>&) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  QFrame* section = AddSection(SectionName(name), description, 158);
  auto* tabs = AddTabs<TTabControl_amb_Variables>(section, name, 158);
  // The URL and header names go to the tab control and not into edits, so the name is the one
  // value each page binds.
  tabs->SetVariables(url, urlHeader, apiKeyHeader);
  auto addAccount = [this, name](TAPIRegistry& store, int i) {
    auto page = std::make_unique<QWidget>();
    page->setObjectName(Numbered(name, "-tab-", i));
    regControls_.AddEdit(store, page.get(), Numbered(name, "-api-name-", i), "Name", "", kFieldX, 8, 200, false);
    return page.release();
  };
  const int accounts = CountListed(reg, name, "-api-name-");
  for (int i = 1; i <= accounts; ++i) tabs->addTab(addAccount(reg, i), QString::number(i));
  if (multiAccount) {
    BindPlusMinusTabs(tabs, addAccount, [name](int i) { DeleteValues(name, {"-api-name-"}, i); });
  }
  AppendSection(section);
}

void TFAppConfig::API_Multi_IPPort(const QString& name, const QString& description, const QString& types,
                                   bool firstIsMain) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  QFrame* section = AddSection(SectionName(name), description, 121);
  auto* tabs = AddTabs<QTabWidget>(section, name, 121);
  auto addDevice = [this, name, types](TAPIRegistry& store, int i) {
    auto page = std::make_unique<QWidget>();
    page->setObjectName(Numbered(name, "-tab-", i));
    regControls_.AddEdit(store, page.get(), Numbered(name, "-api-ip-", i), "IP", kDefaultDeviceIp, kFieldX, 8, 150, false);
    regControls_.AddEdit(store, page.get(), Numbered(name, "-api-port-", i), "Port", kDefaultDevicePort, 174, 8, 60, false);
    if (!types.isEmpty())
      regControls_.AddComboBox(store, page.get(), Numbered(name, "-api-type-", i), "Type", types, 242, 8, 150, "");
    return page.release();
  };
  const int devices = CountListed(reg, name, "-api-ip-");
  for (int i = 1; i <= devices; ++i) {
    // Only a caption: device 1 reads "1 (Main Device)" when firstIsMain is set. It cannot lose
    // that place, since removal takes the highest number and stops at one device.
    const QString caption = QString::number(i) + (i == 1 && firstIsMain ? " (Main Device)" : "");
    tabs->addTab(addDevice(reg, i), caption);
  }
  BindPlusMinusTabs(tabs, addDevice, [name](int i) { DeleteValues(name, kDeviceSuffixes, i); });
  AppendSection(section);
}
