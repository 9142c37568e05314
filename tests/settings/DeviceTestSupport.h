// What the tests of the key editor, the device block and the two tabs share: the choice lists
// the loader hands over, a readable copy of the settings key, and driving combos by their text.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BS2_API_CustomTypes.h"
#include "Parameters.h"
#include "PunchTypeCatalogue.h"
#include "TAPIRegistry.h"
#include "TFDeviceParameters.h"
#include "fakes/FakeBioStar2.h"

namespace devicetest {

using Json = nlohmann::ordered_json;

inline TJsonArray List(Json array) { return std::make_shared<const Json>(std::move(array)); }

// The lists of a one-account load: break Lunch (7) and a unified break, project Alpha (12) with
// its subproject Design (40) and project Beta (13, a number id), leave type Vacation (55) and
// location HQ (3), each list after its "<none>" row where the loader puts one.
inline TKeyEditorLists Lists() {
  TKeyEditorLists lists;
  lists.tipus_fitxatges = List(PunchTypeCatalogue());
  lists.clock_type = List(Json::parse(R"([{"id":"7","name":"Lunch"},{"id":"%unify_breaks_1%","name":"Meal [unify]"}])"));
  lists.projects_list = List(Json::parse(
      R"([{"id":"12","name":"Alpha"},{"id":"40","name":"Design","project_id":"12"},{"id":13,"name":"Beta"}])"));
  lists.leave_types = List(Json::parse(R"([{"id":"0","name":"<none>"},{"id":"55","name":"Vacation"}])"));
  lists.locations = List(Json::parse(R"([{"id":"0","name":"<none>"},{"id":"3","name":"HQ"}])"));
  return lists;
}

// Every value of the settings key as "name=data", the dialogs' remembered sizes left out.
inline QStringList Snapshot() {
  QStringList values;
  auto reg = TAPIRegistry::OpenExisting(Parameters::ConfigKey);
  if (!reg) return values;
  for (const auto& value : reg->Values()) {
    const QString name = QString::fromStdString(value.name);
    if (name.endsWith(".Width") || name.endsWith(".Height")) continue;
    values << name + "=" + QString::fromStdString(value.text) + "/" + QString::number(value.number);
  }
  values.sort();
  return values;
}

inline void Conf(const std::string& name, const std::string& value) {
  TAPIRegistry::SetString(Parameters::ConfigKey, name, value);
}
inline bool HasSetting(const std::string& name) {
  auto reg = TAPIRegistry::OpenExisting(Parameters::ConfigKey);
  return reg && reg->ValueExists(name);
}
inline std::string Setting(const std::string& name) {
  return TAPIRegistry::GetString(Parameters::ConfigKey, name);
}

// Selects the entry whose text is `text`; false when the combo has none.
inline bool Choose(QComboBox* combo, const QString& text) {
  if (combo == nullptr) return false;
  const int index = combo->findText(text);
  if (index < 0) return false;
  combo->setCurrentIndex(index);
  return true;
}

inline std::vector<std::unique_ptr<TTnaKey>> Keys(const QStringList& labels) {
  std::vector<std::unique_ptr<TTnaKey>> keys;
  for (int i = 0; i < labels.size(); ++i) {
    auto key = std::make_unique<TTnaKey>();
    key->SetKey(i + 1);
    key->SetName(labels[i].toStdString());
    key->SetEnabled(true);
    keys.push_back(std::move(key));
  }
  return keys;
}

// A device of the fake with the keys "In" and "Out".
inline fakes::Bs2Device Device(const std::string& id, const std::string& name, int status = 1,
                               const std::string& type = "10") {
  fakes::Bs2Device device;
  device.id = id;
  device.name = name;
  device.status = status;
  device.typeId = type;
  device.tnaKeys = {{true, "In"}, {true, "Out"}};
  return device;
}

// Makes the fake's `path` list fail as `failure` says: "500" (server error), "refused" (400 with
// `message`) or "truncated" (half a reply).
inline void FailList(fakes::FakeBioStar2& bs2, const QString& failure, const std::string& path,
                     const std::string& message) {
  if (failure == "500") bs2.FailWith("GET", path, 500, "");
  if (failure == "refused") bs2.FailNotOk("GET", path, "20", message);
  if (failure == "truncated") bs2.FailMalformed("GET", path);
}

// The text `work` raised, or "<nothing raised>".
inline QString RaisedText(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return "<nothing raised>";
}

}  // namespace devicetest
