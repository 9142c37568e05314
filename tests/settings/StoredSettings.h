// Reading the settings key back in GUI tests: each value as "s:<text>" (string) or "i:<number>"
// (integer and Boolean), "" when it is missing; and the whole key as a map of those.
#pragma once

#include <QString>
#include <map>
#include <string>

#include "Parameters.h"
#include "TAPIRegistry.h"

namespace guitest {

inline QString Shown(const platform::registry::Value& value) {
  if (value.kind == platform::registry::ValueKind::Dword) return "i:" + QString::number(value.number);
  return "s:" + QString::fromStdString(value.text);
}

inline std::map<QString, QString> StoredSettings() {
  std::map<QString, QString> all;
  for (const auto& value : TAPIRegistry(Parameters::ConfigKey, true).Values())
    all[QString::fromStdString(value.name)] = Shown(value);
  return all;
}

inline QString Stored(const QString& name) {
  const auto all = StoredSettings();
  const auto it = all.find(name);
  return it == all.end() ? QString() : it->second;
}

// The installation's security string of the GUI tests.
inline const std::string kTestSecurity = "Vq7Zc2xK9mPe+Rt4";

// Sets the program identity and the security string on the current store.
inline void PrepareSettingsKey() {
  Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
  TAPIRegistry::SetString(Parameters::ConfigKey, "crypt-security-string", kTestSecurity);
}

}  // namespace guitest
