// The punch types the key editor offers for each T&A key: twelve rows of "id", "url", "text" and
// "icon", in the order shown. A chosen row stores its "url" as the key's action and its "id" as
// the key's identifier; the rows with id "_PAUSES_" and "_PROJECTS_" stand for the break
// configurations and the projects of the Factorial accounts, which the key editor lists in
// their place.
#pragma once

#include <nlohmann/json.hpp>

// A fresh copy of the catalogue, as a JSON array of objects whose members are strings.
nlohmann::ordered_json PunchTypeCatalogue();
