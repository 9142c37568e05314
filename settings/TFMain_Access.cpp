// The main window's Factorial side: the accounts section and its account test with the OAuth2
// code flow, the access check of the bottom bar, and the loader that fills the application page.
#include <QComboBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

#include "BoundedJson.h"
#include "FactorialIds.h"
#include "Parameters.h"
#include "PunchTypeCatalogue.h"
#include "TAPIRegistry.h"
#include "TAbsencesAsSanctions.h"
#include "TApplicationOptions.h"
#include "TCrypt.h"
#include "TDM_apiFACTORIAL.h"
#include "TDevicesTI.h"
#include "TDialogs.h"
#include "TFAppBottomPanel.h"
#include "TFAppConfig.h"
#include "TFMain.h"

#include "TAPIOthersTI.h"
#include "TFTestConsole.h"
#include "TFNewToken.h"
#include "TFactorialChoiceLists.h"
#include "TGuard.h"
#include "TLegalEntitiesLBI.h"
#include "TLocationLBI.h"
#include "TMultiAccountUnifyTab.h"
#include "TUserGroupsTI.h"
#include "QtText.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kSection = "factorial";
constexpr const char* kNumberedKeyValue = "factorial-api-key-";

std::string Setting(const std::string& name) {
  return TAPIRegistry(Parameters::ConfigKey, true).TryReadString(name).value_or("");
}

TDM_apiFACTORIAL& FactorialClient() {
  if (DM_apiFACTORIAL == nullptr) throw std::runtime_error("The Factorial client is not available");
  return *DM_apiFACTORIAL;
}

// An account with a key that is not blank once unscrambled is in API-key mode.
bool HasApiKey(int n) {
  const std::string scrambled = Setting(kNumberedKeyValue + std::to_string(n));
  const std::string key = scrambled.empty() ? "" : TCrypt::Decode(scrambled);
  return std::any_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20; });
}

// A member as text, whether the reply writes it as a string or as a number.
std::string TextOf(const Json& element, const char* member) {
  if (!element.contains(member)) throw std::runtime_error(std::string("a field lacks \"") + member + "\"");
  const Json& value = element[member];
  return value.is_string() ? value.get<std::string>() : factorialid::Text(value);
}

// The custom fields a mapping can copy: placed on the employee's page and holding text or cents.
bool IsMappable(const Json& field) {
  if (!field.is_object() || !field.contains("position") || field["position"].is_null()) return false;
  if (!field.contains("field_type") || !field["field_type"].is_string()) return false;
  const std::string type = field["field_type"].get<std::string>();
  return type == "text" || type == "long_text" || type == "cents";
}

// "#" and ";" separate the entries of the stored list, so a label never carries them.
std::string ListLabel(std::string label) {
  std::replace_if(label.begin(), label.end(), [](char c) { return c == '#' || c == ';'; }, ' ');
  return label;
}

// The text InitialToken returns begins with the creation text; the token reply follows it.
QString CreationText(const std::string& initialTokenText) {
  return Q(initialTokenText.substr(0, initialTokenText.find("\r\n")));
}

std::vector<std::string> ItemTexts(const QComboBox& combo) {
  std::vector<std::string> texts;
  for (int i = 0; i < combo.count(); ++i) texts.push_back(combo.itemText(i).toStdString());
  return texts;
}

}  // namespace

// The account list of the test page is the console's own combo box.
void TFMain::BuildAccountList() { cbx_select_account_test = FTestConsole_->cbx_select_account_test(); }

void TFMain::AddFactorialAccounts() {
  if (DM_apiFACTORIAL != nullptr) Guarded([] { DM_apiFACTORIAL->OAuth2(); }, "Factorial proxy");
  FAppConfig_->API_Multi_OAuth2(kSection, "Multi-Account Access API FACTORIAL (OAuth2)",
                                [this](QPushButton& test) { VerifyFactorialAPIAccessClick(test); }, kFactorialApiUrl,
                                true);
}

void TFMain::BindAccessCheck() {
  QPushButton* access = FAppBottomPanel_->Btn_AccesAplicacio();
  FAppBottomPanel_->SetClickHandler(access, [this] { FAppConfigBtn_AccesAplicacioClick(); });
  FAppBottomPanel_->SetClickHandler(FAppBottomPanel_->btnRefresh_A(), [this] { FAppConfigBtn_AccesAplicacioClick(); });
  // The access button opens the application only after a BioStar 2 login from the settings page.
  access->setEnabled(FAppConfig_->BS2LoggedIn());
}

// ---- The account test ----

void TFMain::VerifyFactorialAPIAccessClick(QPushButton& Sender) {
  const int n = Sender.property("Tag").toInt();
  FactorialClient().OAuth2();
  while (true) {
    QString error;
    try {
      ReadCustomFieldList(n);
      break;
    } catch (const std::exception& e) {
      error = Q(e.what());
    }
    if (HasApiKey(n)) {
      ShowError(error);
      Sender.setText("Nok");
      return;
    }
    bool obtained = false;
    try {
      obtained = ObtainTokens(n, error);
    } catch (...) {
      Sender.setText("Nok");
      throw;
    }
    if (!obtained) {
      Sender.setText("Nok");
      return;
    }
  }
  FAppConfig_->API_Multi_OAuth2_UpgradeTTabItem_Factorial(kSection, Sender);
  Sender.setText("Ok");
}

// Reads every page of the account's custom fields and stores the list only once all were read.
void TFMain::ReadCustomFieldList(int n) {
  const std::string path = Setting("endpoint_custom_fields_fields");
  std::string list;
  for (int page = 1;; ++page) {
    const Json reply = boundedjson::Parse(FactorialClient().Get(n, path + "?limit=100&page=" + std::to_string(page), false));
    const bool next = reply.is_object() && reply.contains("meta") && reply["meta"].is_object() &&
                      reply["meta"].contains("has_next_page") && reply["meta"]["has_next_page"].is_boolean() &&
                      reply["meta"]["has_next_page"].get<bool>();
    if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array())
      throw std::runtime_error("the custom fields reply holds no \"data\" list");
    for (const Json& field : reply["data"]) {
      if (!IsMappable(field)) continue;
      if (!list.empty()) list += ";";
      list += ListLabel(TextOf(field, "label_text")) + "#" + TextOf(field, "id");
    }
    if (!next) break;
  }
  TAPIRegistry(Parameters::ConfigKey, true).WriteString("factorial-custom-fields-" + std::to_string(n), list);
}

// The authorization-code flow: true when a code was exchanged for tokens.
bool TFMain::ObtainTokens(int n, const QString& error) {
  TDM_apiFACTORIAL& client = FactorialClient();
  const QString message = error + "\r\n\r\n" + Q(client.GetURLToGetCompanyCode(n));
  QString code;
  if (!TFNewToken::Execute(this, "Account " + QString::number(n), message, code)) return false;
  std::string created;
  try {
    created = client.InitialToken(n, code.toStdString());
  } catch (const std::exception& e) {
    ShowMessage(Q(e.what()));
    return false;
  }
  ShowMessage(CreationText(created));
  return true;
}

// ---- The access check ----

void TFMain::FAppConfigBtn_AccesAplicacioClick() {
  FactorialClient().OAuth2();
  cbx_select_account_test->clear();
  try {
    TFAppConfig::API_Multi_OAuth2_GetList(kSection, *cbx_select_account_test);
  } catch (const std::exception& e) {
    ShowMessage("ERROR reading \"Account List\": " + Q(e.what()));
  }
  const QString errors = CheckAccounts();
  if (!errors.isEmpty()) {
    ShowWarning(errors);
    return;
  }
  FAppConfig_->btn_try_api_loginClick();
  if (!FAppConfig_->BS2LoggedIn()) {
    // The section shows why; the page stays reachable through the bottom bar.
    TC->setCurrentWidget(TI_config);
    FAppBottomPanel_->show();
    return;
  }
  LoadApplicationSettings();
}

// The "me" request of every listed account; the lines of the accounts that did not answer.
QString TFMain::CheckAccounts() {
  QString errors;
  const std::string me = Setting("endpoint_me");
  for (int i = 0; i < cbx_select_account_test->count(); ++i) {
    const int n = i + 1;
    std::string reply;
    try {
      reply = FactorialClient().Get(n, me, false);
    } catch (const std::exception&) {
      errors += "ERROR API ACCESS with Account: \"" + cbx_select_account_test->itemText(i) + "\"\r\n";
      continue;
    }
    try {
      if (std::optional<std::string> company = CompanyDataOf(reply, n))
        TAPIRegistry(Parameters::ConfigKey, true).WriteString("info_num_credentials_" + std::to_string(n), *company);
    } catch (const std::exception&) {
      // An answer that cannot be noted still counts as an answer; the former data stay.
    }
  }
  return errors;
}

// ---- The loader ----

void TFMain::RunLoaderStep(const QString& failurePrefix, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    ShowMessage(failurePrefix + Q(e.what()));
  }
}

void TFMain::LoadApplicationSettings() {
  FactorialClient().OAuth2();
  RunLoaderStep("ERROR getUserGroupsList:", [this] {
    TI_UserGroups->Clean();
    TI_UserGroups->Upload(true);
  });
  const std::pair<TFactorialPickTree*, const char*> trees[] = {
      {TI_Locations, "ERROR getLocations:"},
      {TI_LegalEntities, "ERROR getLegalEntities:"},
      {TI_DisciplinarySanctions, "ERROR Selecting \"Absences as Disciplinary Sanctions\":"}};
  for (const auto& [tree, failure] : trees) {
    RunLoaderStep(failure, [this, tree = tree] {
      TC_aplicacio->setTabVisible(TC_aplicacio->indexOf(tree), true);
      tree->Clean();
      tree->Upload(cbx_select_account_test);
    });
  }
  RunLoaderStep("ERROR getDeviceList:", [this] { LoadFactorialLists(); });
  Guarded([this] { LB_aplicacio->LoadOptions(); }, "Options");
  Guarded([this] {
    FillAccountList();
    FillFurtherEndpointList();
  }, "Account lists");
  TC->setCurrentWidget(TI_aplicacio);
}

// The devices and unification tabs, refilled only once every Factorial list was read.
void TFMain::LoadFactorialLists() {
  auto shared = [](Json list) { return std::make_shared<const Json>(std::move(list)); };
  const TFactorialChoiceLists lists = ReadFactorialChoiceLists(FactorialClient(), ItemTexts(*cbx_select_account_test));
  TI_Devices->Clean();
  TI_Devices->Upload(shared(PunchTypeCatalogue()), shared(lists.breaks), shared(lists.projects),
                     shared(lists.leaveTypes), shared(lists.locations), true, 16, true);
  TI_MultiAccountUnify->Clean();
  TI_MultiAccountUnify->Upload(lists.breaks, lists.projects, lists.leaveTypes);
}

void TFMain::FillAccountList() {
  cbx_select_account_test->clear();
  TFAppConfig::API_Multi_OAuth2_GetList(kSection, *cbx_select_account_test);
}

// The numbers of the further endpoints for the test page.
void TFMain::FillFurtherEndpointList() {
  QComboBox* others = FTestConsole_->cbx_select_account_test_other();
  others->clear();
  TAPIOthersTI::API_Multi_APIurl_GetList("other", *others);
}
