// Failures on this side of a request, met before any peer could answer it. The work they stop is
// not at fault: a punch that meets one stays queued for a later attempt.
//   MissingSettingError  a setting without which a request to a Factorial account cannot be made
//                        (the account's URL, key or tokens, the scrambler's security string, an
//                        endpoint path); account() is that account, 0 when none is known yet.
//   LocalStoreError      the settings store or the local punch store failing or busy.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

class MissingSettingError : public std::runtime_error {
 public:
  explicit MissingSettingError(const std::string& text, int account = 0) : std::runtime_error(text), account_(account) {}
  int account() const { return account_; }

 private:
  int account_;
};

class LocalStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True for a failure of this side: a MissingSettingError, a LocalStoreError, or a failing
// settings store (platform::registry::RegistryError).
bool IsOwnSideFailure(const std::exception& e);

// True for a failing store: a LocalStoreError or a platform::registry::RegistryError.
bool IsLocalStoreFailure(const std::exception& e);

// A setting's value, or MissingSettingError "The setting \"<name>\" is missing or empty" for
// `account` when the value is empty.
std::string RequiredSettingValue(const std::string& name, const std::string& value, int account);

// When `e` is a failure of this side, throws one of the same kind (and account) carrying `text`;
// otherwise returns.
void ThrowIfOwnSide(const std::exception& e, const std::string& text);
