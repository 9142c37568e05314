// The user job: one run over the Factorial accounts, reading each account's employees page by
// page and handing them to the employee step (TBS2_TemplateService_Service_Employee.cpp).
#include "TBS2_TemplateService_Service.h"

#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "BS2_API2_CustomTypes.h"
#include "FactorialSignal.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TAppService.h"
#include "TCrypt.h"
#include "TDM_BS2API.h"
#include "TDM_apiFACTORIAL.h"
#include "TdmDDBB.h"
#include "UService_FuncionsParticulars.h"

namespace {

using Json = nlohmann::ordered_json;

// A peer that keeps answering "has next page" is stopped here rather than holding the service
// thread (and the punch job behind it) for ever.
constexpr int kMaxPages = 10000;

void Log(const std::string& text) { TAppService::GuardarLog(text); }

// The number of days of the log purge: a text of digits only, else nothing.
std::optional<int> PurgeDays(const std::string& text) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return {};
  return std::stoi(text);
}

// Closes the local store at the end of a run that opened it, however the run ends.
struct StoreCloser {
  StoreCloser() = default;
  StoreCloser(const StoreCloser&) = delete;
  StoreCloser& operator=(const StoreCloser&) = delete;
  ~StoreCloser() {
    try {
      dmDDBB->desconnectar();
    } catch (const std::exception&) {
    }
  }
};

class UsersRun {
 public:
  UsersRun(TBS2_TemplateService_Service& service, TAPIRegistry& reg, int runCount)
      : service_(service), reg_(reg), runCount_(runCount) {
    run_.reg = &reg_;
  }

  void Run() {
    if (!Start()) return;
    const StoreCloser closer;
    if (Accounts()) Finish();
  }

 private:
  // Each run option with its default when missing or of another kind; a failing store is raised.
  void ReadOptions() {
    TAPIRegistry& reg = reg_;
    run_.addUsers = SettingBoolOr(reg, "CB_add_users_from_factorial_to_biostar", true);
    run_.terminatedMode = run_.IntegerOr("CB_delete_user_if_terminated_date", 1);
    run_.updateName = SettingBoolOr(reg, "CB_update_name_from_factorial_to_biostar", true);
    run_.updateEmail = SettingBoolOr(reg, "CB_update_email_from_factorial_to_biostar", false);
    run_.updatePhone = SettingBoolOr(reg, "CB_update_phone_from_factorial_to_biostar", false);
    run_.debug = SettingBoolOr(reg, "CB_use_debug_info_in_log_file", false);
    run_.deleteCsnIfEmpty = SettingBoolOr(reg, "CB_if_csncard_empty_delete_in_biostar", false);
  }

  // The run options, the login, the version value, the START line and the local store.
  bool Start() {
    try {
      ReadOptions();
      TAPIRegistry& reg = reg_;
      TResponse response;
      const Json reply = DM_BS2API->Login(response, SettingTextOrEmpty(reg, "bs2-api-url"), SettingTextOrEmpty(reg, "bs2-userid"),
                                          TCrypt::Decode(SettingTextOrEmpty(reg, "bs2-password")), "");
      WriteVersion(reply);
      Log("START update-users: (" + std::to_string(runCount_) + ")");
      dmDDBB->connectar(TdmDDBB::PathInServiceFolder());
      return true;
    } catch (const std::exception& e) {
      Log(std::string("--> ERROR: TimerRefreshUsers: ") + e.what());
      return false;
    }
  }

  void WriteVersion(const Json& loginReply) {
    try {
      const Json* version = bs2json::Find(loginReply, "version.dbBiostarVersion");
      if (version != nullptr) reg_.WriteString("info_biostar_version", bs2json::TextOf(*version, "version"));
    } catch (const std::exception&) {
      // The status report goes without the version.
    }
  }

  // The account loop; false when it failed (after its lines).
  bool Accounts() {
    int n = 1;
    try {
      for (;; ++n) {
        if (n > 1 && SettingTextOrEmpty(reg_, "factorial-api-name-" + std::to_string(n)).empty()) break;
        Account(n);
      }
    } catch (const std::exception& e) {
      Log(std::string("--> ERROR: PostUsuaris: ") + e.what());
      Log("END update-users: (" + std::to_string(runCount_) + ")");
      return false;
    }
    Log("END update-users: (" + std::to_string(runCount_) + ")");
    accounts_ = n - 1;
    return true;
  }

  void Account(int n) {
    TAPIRegistry& reg = reg_;
    const std::string suffix = std::to_string(n);
    TBS2_TemplateService_Service::UserGroupContext groups;
    TBS2_TemplateService_Service::UserJobAccount account;
    account.number = n;
    account.name = SettingTextOrEmpty(reg, "factorial-api-name-" + suffix);
    account.groups = &groups;
    account.locationSelection = "," + SettingTextOrEmpty(reg, "locations_selected_" + suffix) + ",";
    account.legalEntitySelection = "," + SettingTextOrEmpty(reg, "legal_entities_selected_" + suffix) + ",";
    service_.LoadUserGroupTables(reg, n, run_.debug, groups);
    account.sanctions = service_.GetDisciplinarySanctionsAbsences(reg, n);
    account.idField = SettingTextOrEmpty(reg, "factorial_id_to_biostar_" + suffix);
    account.titleField = SettingTextOrEmpty(reg, "factorial_field_title_" + suffix);
    account.csnField = SettingTextOrEmpty(reg, "factorial_csn_card_" + suffix);
    account.deptField = SettingTextOrEmpty(reg, "factorial_field_dept_" + suffix);
    account.pinField = SettingTextOrEmpty(reg, "factorial_field_pin_" + suffix);

    for (int page = 1;; ++page) {
      if (page > kMaxPages) {
        throw std::runtime_error("the employee list of account " + suffix + " still has a next page after " +
                                 std::to_string(kMaxPages) + " pages; its employees are not read further");
      }
      bool hasNextPage = false;
      const Json reply = ParsedPage(service_.GetFactorialEmployeesPage(reg, n, page, hasNextPage), n, page);
      for (const Json& employee : reply.at("data")) service_.SynchronizeEmployee(run_, account, employee);
      if (!hasNextPage) break;
    }
    service_.SynchronizeTerminatedEmployees(run_, account);
    Log("-> Updated Users from account: " + account.name);
  }

  static Json ParsedPage(const std::string& text, int n, int page) {
    Json reply = Json::parse(text, nullptr, false);
    const std::string where = "page " + std::to_string(page) + " of the employees of account " + std::to_string(n);
    if (reply.is_discarded()) throw std::runtime_error(where + " is not JSON: " + text);
    if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array()) {
      throw std::runtime_error(where + " has no \"data\" array: " + text);
    }
    return reply;
  }

  // The counts of the status report and the log purge.
  void Finish() {
    try {
      reg_.WriteString("info_num_accounts", std::to_string(accounts_));
      reg_.WriteString("info_factorial_users", std::to_string(run_.users));
    } catch (const std::exception& e) {
      Log(std::string("--> ERROR: TimerRefreshUsers: ") + e.what());
    }
    try {
      if (!reg_.ReadBool("CB_log_files_storage_duration_days")) return;
      const std::optional<int> days = PurgeDays(reg_.ReadString("E_log_files_storage_duration_days"));
      if (days) TAppService::EliminarLogFiles(*days);
    } catch (const std::exception&) {
      // An unreadable purge setting skips the purge.
    }
  }

  TBS2_TemplateService_Service& service_;
  TAPIRegistry& reg_;
  const int runCount_;
  TBS2_TemplateService_Service::UserJobRun run_;
  int accounts_ = 0;
};

}  // namespace

int TBS2_TemplateService_Service::UserJobRun::IntegerOr(const std::string& name, int fallback) const {
  return reg->TryReadInteger(name).value_or(fallback);
}

void TBS2_TemplateService_Service::TimerRefreshUsers() {
  try {
    const int runCount = ++TAppService::RunCount;
    // The settings key stays open for the whole run.
    std::unique_ptr<TAPIRegistry> reg;
    try {
      reg = std::make_unique<TAPIRegistry>(Parameters::ConfigKey, true);
    } catch (const std::exception& e) {
      Log(std::string("--> ERROR: TimerRefreshUsers: ") + e.what());
      return;
    }
    UsersRun(*this, *reg, runCount).Run();
  } catch (const std::exception& e) {
    // Only a log that cannot be written ends up here; the job must not fail its tick.
    std::cerr << Parameters::AppName << ": refresh-users: " << e.what() << std::endl;
  }
}

std::string TBS2_TemplateService_Service::GetFactorialEmployeesPage(TAPIRegistry& reg, int account, int page,
                                                                    bool& hasNextPage) {
  Log("Start User Read");
  const std::string endpoint = SettingTextOrEmpty(reg, "endpoint_employees");
  std::string reply;
  try {
    reply = DM_apiFACTORIAL->Get(account, endpoint + "?limit=100&page=" + std::to_string(page), false);
  } catch (...) {
    FactorialSignal::RethrowWithPrefix("ERROR \"" + endpoint + "\": ");
  }
  hasNextPage = false;
  try {
    const Json parsed = Json::parse(reply);
    if (const Json* flag = bs2json::Find(parsed, "meta.has_next_page")) {
      hasNextPage = bs2json::BooleanOfText(bs2json::TextOf(*flag, "meta.has_next_page"), "meta.has_next_page");
    }
  } catch (const std::exception&) {
    hasNextPage = false;
  }
  return reply;
}
