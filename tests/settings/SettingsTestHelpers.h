// Small helpers of the settings program's tests: the program's identity set, values seeded into
// the settings key and read back with their kinds, controls found by name, the sections shown.
#pragma once

#include <QFrame>
#include <QStringList>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TFAppConfig.h"
#include "registry/RegistryStore.h"

namespace settingstest {

inline void SetIdentity() {
  Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion,
                               "Configuration >>", 1);
}

inline TAPIRegistry Key() {
  SetIdentity();
  return TAPIRegistry(Parameters::ConfigKey, true);
}

inline void SeedString(const std::string& name, const std::string& value) { Key().WriteString(name, value); }
inline void SeedInteger(const std::string& name, int value) { Key().WriteInteger(name, value); }

// The stored value, or std::nullopt when the key or the value is missing.
inline std::optional<platform::registry::Value> Stored(const std::string& name) {
  SetIdentity();
  std::optional<TAPIRegistry> key = TAPIRegistry::OpenExisting(Parameters::ConfigKey);
  if (!key) return std::nullopt;
  for (platform::registry::Value& value : key->Values())
    if (value.name == name) return value;
  return std::nullopt;
}

// "name=KIND:data" of every value of the settings key, in the order they were first written.
inline std::vector<std::string> StoredValues() {
  SetIdentity();
  std::vector<std::string> lines;
  std::optional<TAPIRegistry> key = TAPIRegistry::OpenExisting(Parameters::ConfigKey);
  if (!key) return lines;
  for (const platform::registry::Value& value : key->Values()) {
    const std::string data = value.kind == platform::registry::ValueKind::Dword ? std::to_string(value.number) : value.text;
    lines.push_back(value.name + "=" + platform::registry::KindName(value.kind) + ":" + data);
  }
  return lines;
}

// The control of that objectName below `window`; the test ends when there is none.
template <class T>
T* Child(QWidget* window, const char* name) {
  T* child = window->findChild<T*>(name);
  if (!child) qFatal("no control %s", name);
  return child;
}

// The objectNames of the sections of the frame's list that are not hidden, in display order.
inline QStringList VisibleSections(TFAppConfig* frame) {
  QStringList names;
  for (QFrame* section : frame->Components())
    if (!section->isHidden()) names << section->objectName();
  return names;
}

}  // namespace settingstest
