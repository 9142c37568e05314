/*
 * Turns a fixed table of string literals into a JSON array, one object per row in table order,
 * built anew on each call so that a caller may change its copy freely.
 */
#include "PunchTypeCatalogue.h"

nlohmann::ordered_json PunchTypeCatalogue() {
  using Json = nlohmann::ordered_json;
  struct Row {
    const char* id;
    const char* url;
    const char* text;
    const char* icon;
  };
  // Neither id nor url is unique alone, only the pair: "" with "in" is the plain Clock-In,
  // "office" with "in" the office one.
  static const Row kRows[] = {
      {"", "", "<no use>", "nok"},
      {"", "io", "In/Out", "work"},
      {"", "in", "Clock-In", "work"},
      {"office", "in", "Clock-In \"Office\"", "work"},
      {"business_trip", "in", "Clock-In \"Business Trip\"", "work"},
      {"work_from_home", "in", "Clock-In \"Work From Home\"", "work"},
      {"", "out", "Clock-Out", "work"},
      {"", "start", "Break-Start [Default]", "pause"},
      {"_PAUSES_", "start", "Break", "pause"},
      {"", "end", "Break-End", "pause"},
      {"_PROJECTS_", "pj-start", "Project", "project"},
      {"", "pj-end", "Project-End", "project"},
  };
  Json rows = Json::array();
  for (const Row& row : kRows) {
    // ordered_json keeps the members in the order written here; plain json would sort them by
    // name.
    rows.push_back(Json{{"id", row.id}, {"url", row.url}, {"text", row.text}, {"icon", row.icon}});
  }
  return rows;
}
