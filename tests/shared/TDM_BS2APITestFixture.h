// The fixture of the BioStar 2 client's tests: a settings store, a log folder, a fake BioStar 2
// on loopback and a client with short time-outs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TAppServiceLog.h"
#include "TDM_BS2API.h"
#include "fakes/FakeBioStar2.h"
#include "support/TestSupport.h"

namespace bs2test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline constexpr const char* kLoginId = "admin";
inline constexpr const char* kPassword = "pa\"ss:word";

inline std::vector<std::string> KeysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

struct Failure {
  std::string text;
  bool passing = false;
  int httpStatus = 0;
};

// The TBS2Error that `call` raises; a call that does not fail, or fails otherwise, is a test
// failure.
inline Failure FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const TBS2Error& e) {
    return {e.what(), e.passing(), e.httpStatus()};
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a TBS2Error: " << e.what();
    return {e.what()};
  }
  ADD_FAILURE() << "the call did not fail";
  return {};
}

class BS2ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
    TAppServiceLog::SetLogFolder(logs.path());
  }

  void LogIn() {
    api.Login(response, fake.BaseUrl(), kLoginId, kPassword, "");
    fake.ClearRequests();
  }

  // The requests the client made since the login, as "METHOD target".
  std::vector<std::string> Targets() const {
    std::vector<std::string> targets;
    for (const auto& request : fake.Requests()) targets.push_back(request.method + " " + request.target);
    return targets;
  }

  // The one request made since the login.
  fakes::Bs2RecordedRequest OnlyRequest() const {
    auto requests = fake.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? fakes::Bs2RecordedRequest{} : requests.front();
  }

  std::string LogText() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(logs.path())) {
      text += testsupport::ReadFile(entry.path());
    }
    return text;
  }

  static void SetSetting(const std::string& name, const std::string& value) {
    TAPIRegistry::SetString(Parameters::ConfigKey, name, value);
  }

  testsupport::TempStore store;
  testsupport::TempDir logs;
  fakes::FakeBioStar2 fake{kLoginId, kPassword};
  TDM_BS2API api{platform::http::Timeouts{2000ms, 3000ms}};
  TResponse response;
};

}  // namespace bs2test
