// Two Factorial accounts of the fake ("acme" = account 1, "globex" = account 2) configured in a
// temporary store, the program's Factorial client pointed at them, and the account list the
// access check fills (cbx_select_account_test).
#pragma once

#include <QComboBox>
#include <memory>
#include <string>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TCrypt.h"
#include "TDM_apiFACTORIAL.h"
#include "fakes/FakeFactorial.h"
#include "support/TestSupport.h"

namespace guitest {

// Serves both as the stored "crypt-security-string" and as the key the API keys are encoded with;
// the two must match for the client to get back "key-acme" and "key-globex".
inline const std::string kSecurity = "Vq7Zc2xK9mPe+Rt4";

// Member order matters: store is declared first, so it exists before the constructor body writes
// settings and outlives the client and the fake. Copying is disabled because the global
// DM_apiFACTORIAL points at this object's own client.
class TwoFactorialAccounts {
 public:
  TwoFactorialAccounts() {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
    Conf("crypt-security-string", kSecurity);
    for (const auto& [name, path] : fakes::FakeFactorial::EndpointSettings()) Conf(name, path);
    int n = 1;
    for (const char* account : {"acme", "globex"}) {
      // The suffix ties the url, key and name settings of an account together: acme gets
      // factorial-api-url-1, globex factorial-api-url-2.
      const std::string suffix = std::to_string(n++);
      Conf("factorial-api-url-" + suffix, factorial.AccountUrl(account));
      Conf("factorial-api-key-" + suffix, TCrypt::EncodePWDEx(std::string("key-") + account, kSecurity, 0, 5));
      Conf("factorial-api-name-" + suffix, account);
      accounts.addItem(account);
    }
    // The former global client is kept so that the destructor can put it back; otherwise the
    // pointer would dangle once client is destroyed.
    previous_ = DM_apiFACTORIAL;
    DM_apiFACTORIAL = &client;
  }
  ~TwoFactorialAccounts() { DM_apiFACTORIAL = previous_; }
  TwoFactorialAccounts(const TwoFactorialAccounts&) = delete;
  TwoFactorialAccounts& operator=(const TwoFactorialAccounts&) = delete;

  static void Conf(const std::string& name, const std::string& value) {
    TAPIRegistry::SetString(Parameters::ConfigKey, name, value);
  }
  static std::string Stored(const std::string& name) { return TAPIRegistry::GetString(Parameters::ConfigKey, name); }

  testsupport::TempStore store;
  fakes::FakeFactorial factorial{{{"acme", "/acme", "key-acme"}, {"globex", "/globex", "key-globex"}}};
  TDM_apiFACTORIAL client{platform::http::Timeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)}};
  QComboBox accounts;

 private:
  TDM_apiFACTORIAL* previous_ = nullptr;
};

}  // namespace guitest
