// What the tests of the key editor, the device block and the two tabs share: the choice lists
// the loader hands over, a readable copy of the settings key, and driving combos by their text.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BS2_API_CustomTypes.h"
#include "Parameters.h"
#include "PunchTypeCatalogue.h"
#include "TAPIRegistry.h"
#include "TFDeviceParameters.h"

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

}  // namespace devicetest
