// The fixture of the tests that post queued punches to Factorial: the service fixture with a
// fake Factorial of two accounts ("acme" configured as account 1; "globex" added as account 2 on
// demand), the vendor cloud for notice mails, the local store connected, one device ("10")
// whose keys the tests map, and the Factorial records the punches name.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ServiceTestFixture.h"
#include "TUServiceProc.h"
#include "TdmDDBB.h"
#include "fakes/FakeFactorial.h"
#include "fakes/FakeVendorCloud.h"

namespace punchtest {

using Json = nlohmann::ordered_json;
using Collection = fakes::FakeFactorialData::Collection;

inline constexpr const char* kDevice = "10";
inline constexpr const char* kUser = "U1";           // BioStar 2 user of account 1
inline constexpr const char* kEmployee = "501";      // its Factorial employee (the user's title)
inline constexpr const char* kOtherUser = "U2";      // BioStar 2 user of account 2
inline constexpr const char* kOtherEmployee = "601";
inline constexpr const char* kUserName = "Ona <Mas> & Co";
inline constexpr const char* kUserEmail = "ona@example.com";
inline constexpr const char* kProjectWorker = "900";  // employee 501 on project 12

// %XX sequences decoded ("+" stays).
inline std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A Factorial request as the tests compare it: method, the path below the account's base, the
// query as sent (percent-decoded), and the body as compact JSON.
inline std::string CallText(const fakes::FactorialRequest& request) {
  std::string text = request.method + " " + request.subPath;
  if (!request.query.empty()) text += "?" + PercentDecoded(request.query);
  if (!request.body.empty()) {
    auto body = Json::parse(request.body, nullptr, false);
    text += " " + (body.is_discarded() ? request.body : body.dump());
  }
  return text;
}

inline std::string Post(const std::string& path, const Json& body) { return "POST " + path + " " + body.dump(); }

// The user's state in the store, as text, for comparisons.
inline std::string StateText(const TdmDDBB::UserState& state) {
  std::string text = "tnakey=";
  text += state.tnaKey ? state.tnaKey->tipus + "/" + state.tnaKey->id : "-";
  text += " leave=";
  text += state.timeOffLeave ? state.timeOffLeave->type_id + "/" + state.timeOffLeave->leave_id + "/" +
                                   state.timeOffLeave->datahora
                             : "-";
  text += " observation=";
  text += state.observation ? *state.observation : "-";
  return text;
}

class PunchPostFixture : public servicetest::ServiceTestFixture {
 protected:
  PunchPostFixture()
      : fake_({{"acme", "/acme", "key-acme"}, {"globex", "/globex", "key-globex"}}),
        cloud_("cloud-user", "cloud-pass") {
    TUServiceProc::ClearAccountCache();
    SetString("factorial-api-url-1", fake_.AccountUrl("acme"));
    SetScrambled("factorial-api-key-1", "key-acme");
    SetString("factorial-api-name-1", "acme");
    for (const auto& [name, path] : fakes::FakeFactorial::EndpointSettings()) SetString(name, path);
    SetString("cloud-api-url", cloud_.BaseUrl());
    SetString("cloud-api-username", "cloud-user");
    SetScrambled("cloud-api-password", "cloud-pass");
    ddbb_->connectar(TdmDDBB::PathInServiceFolder());

    auto& acme = fake_.Data("acme");
    acme.Add(Collection::kEmployees, Json{{"id", 501}, {"first_name", "Ona"}, {"last_name", "Mas"}});
    acme.Add(Collection::kLocations, Json{{"id", 4}, {"name", "Port"}});
    acme.Add(Collection::kBreakConfigurations, Json{{"id", 7}, {"name", "Lunch"}});
    acme.Add(Collection::kBreakConfigurations, Json{{"id", 8}, {"name", "Coffee"}});
    acme.Add(Collection::kProjects, Json{{"id", 12}, {"name", "Dock"}});
    acme.Add(Collection::kSubprojects, Json{{"id", 40}, {"name", "Cranes"}, {"project_id", 12}});
    acme.Add(Collection::kProjectWorkers, Json{{"id", 900}, {"project_id", 12}, {"employee_id", 501}});
    acme.Add(Collection::kLeaveTypes, Json{{"id", 3}, {"name", "Medical visit"}});
  }

  ~PunchPostFixture() override {
    TUServiceProc::ClearAccountCache();
    ddbb_->desconnectar();
  }

  // Account 2 ("globex", employee 601 with its own break, project and leave type ids) and the
  // account answers of the users: U1 in acme, U2 in globex, U9 without an account.
  void AddSecondAccount() {
    SetString("factorial-api-url-2", fake_.AccountUrl("globex"));
    SetScrambled("factorial-api-key-2", "key-globex");
    SetString("factorial-api-name-2", "globex");
    auto& globex = fake_.Data("globex");
    globex.Add(Collection::kEmployees, Json{{"id", 601}, {"first_name", "Biel"}, {"last_name", "Gil"}});
    globex.Add(Collection::kBreakConfigurations, Json{{"id", 70}, {"name", "Lunch"}});
    globex.Add(Collection::kProjects, Json{{"id", 120}, {"name", "Dock"}});
    globex.Add(Collection::kLeaveTypes, Json{{"id", 30}, {"name", "Medical visit"}});
    auto& cache = TUServiceProc::AccountCache();
    cache["U:U1"] = {"1", "acme", true};
    cache["U:U2"] = {"2", "globex", true};
    cache["U:U9"] = {"1", "", false};
  }

  void SetAttendanceRules(bool enforced) {
    fake_.Data("acme").SetAttendanceRules(enforced);
    fake_.Data("globex").SetAttendanceRules(enforced);
  }

  void MapKey(int key, const std::string& action, const std::string& id = "", const std::string& leaveType = "",
              const std::string& location = "") {
    const std::string prefix = std::string(kDevice) + "_tnakey_" + std::to_string(key);
    SetString(prefix + "_url", action);
    SetString(prefix + "_id", id);
    SetString(prefix + "_leave_type_id", leaveType.empty() ? "0" : leaveType);
    SetString(prefix + "_location_id", location.empty() ? "0" : location);
  }

  void Punch(int key, const std::string& datetime, const std::string& observation = "",
             const std::string& user = kUser, const std::string& title = kEmployee,
             const std::string& email = kUserEmail) {
    service_->PostFitxatgeAgrupat(kDevice, user, kUserName, email, key, datetime, title, observation);
  }

  // The text of the failure a punch raises ("" when it returns normally).
  std::string PunchFailure(int key, const std::string& datetime, const std::string& observation = "",
                           const std::string& user = kUser) {
    try {
      Punch(key, datetime, observation, user, user == kOtherUser ? kOtherEmployee : kEmployee);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // The API requests received (token requests left out), as CallText.
  std::vector<std::string> Calls(const std::string& account = "") const {
    std::vector<std::string> calls;
    for (const auto& request : fake_.Requests()) {
      if (request.subPath.rfind("/api/", 0) != 0) continue;
      if (!account.empty() && request.account != account) continue;
      calls.push_back(CallText(request));
    }
    return calls;
  }

  TdmDDBB::UserState State(const std::string& user = kUser) { return ddbb_->GetUserState(user); }

  void SetLastAction(const std::string& action, const std::string& id, const std::string& user = kUser) {
    std::string lastAction;
    std::string lastId;
    ddbb_->SetGetAndDelete_tnaKey(user, action, id, lastAction, lastId);
  }

  fakes::FakeFactorial fake_;
  fakes::FakeVendorCloud cloud_;
};

}  // namespace punchtest
