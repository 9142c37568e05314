// Unified breaks, projects and leave types across several Factorial accounts: one named item
// that lists, per account, the id of the matching object in that account. A key of a device
// refers to the item through a placeholder; when the service posts a punch for an employee of an
// account, the placeholder becomes that account's id.
//
// Stored model, in the settings key (Parameters::ConfigKey): the items of a kind are the string
// values <kind><n> for n = 1, 2, ... (kind "unify_breaks_", "unify_projects_" or
// "unify_leavetypes_"); every reader stops at the first missing or empty one. Each value is the
// text of a JSON object: "unify_name" (the item's name) and one member per account, named by the
// account's `factorial-api-name-<n>`, holding that account's id as text ("" for no use, "0" when
// nothing was chosen). The placeholder of item n is "%" + kind + n + "%"; a project key stores it
// as "p%unify_projects_<n>%".
//
// The unification tab of the settings program (TMultiAccountUnifyTab, shared/ui) edits the items.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

class TMultiAccountUnify {
 public:
  static constexpr const char* kBreaks = "unify_breaks_";
  static constexpr const char* kProjects = "unify_projects_";
  static constexpr const char* kLeaveTypes = "unify_leavetypes_";
  static constexpr const char* kNameMember = "unify_name";
  // Ending of the name of an item offered in a list beside the accounts' own entries.
  static constexpr const char* kOfferedSuffix = " [unify]";
  // Used as the account name when the caller has none: with a single account it is unnamed.
  static constexpr const char* kFirstAccountNameValue = "factorial-api-name-1";

  struct Item {
    std::string name;                                             // "unify_name"
    std::vector<std::pair<std::string, std::string>> accountIds;  // account name, id; stored order
  };

  // kind + n ("unify_breaks_3") and "%" + kind + n + "%" ("%unify_breaks_3%").
  static std::string ValueName(const std::string& kind, int n);
  static std::string Placeholder(const std::string& kind, int n);

  // The stored text of an item: "unify_name" first, then the accounts in order, all as JSON
  // strings. ParseItem reads such a text (a member that is not a string reads as its JSON text);
  // nullopt when the text is not a JSON object.
  static std::string ItemText(const Item& item);
  static std::optional<Item> ParseItem(const std::string& text);

  // Item n of a kind; nullopt when its value is missing or empty. A value that is not a string or
  // not a JSON object throws std::runtime_error "\"<kind><n>\" is not a valid unified item".
  static std::optional<Item> ReadItem(const std::string& kind, int n);
  // Items 1, 2, ... up to the first missing or empty one; throws as ReadItem.
  static std::vector<Item> ReadItems(const std::string& kind);
  static void StoreItem(const std::string& kind, int n, const Item& item);  // replaces the value
  static void DeleteItem(const std::string& kind, int n);

  // Appends to `_ja`, after its entries, one object {"id": placeholder, "name": the item's name +
  // " [unify]"} per stored item of the kind, in ascending n, up to the first missing or empty
  // value. An item that is not a valid unified item is left out and the next one still offered;
  // a failing store throws (std::runtime_error). `_ja` must be an array (null becomes one);
  // anything else throws std::invalid_argument.
  static void AddUnifyInJSON(const std::string& __unify_tipus, nlohmann::ordered_json& _ja);
  static void AddUnifyInJSON(const std::string& __unify_tipus, nlohmann::json& _ja);

  // Resolves, for the account `_account_name`, the first placeholder of the kind `_unify_tipus`
  // (case-sensitive "%" + kind ... "%") in the id text `body`, as the project-worker lookup and
  // the leave opening pass it ("%unify_projects_2%", "%unify_leavetypes_1%"), and replaces every
  // occurrence of that placeholder by the account's id. An empty `_account_name` is the
  // single-account case: the name in `factorial-api-name-1` is used.
  // True when `body` holds no placeholder of the kind (unchanged), or when it was resolved.
  // False, `body` unchanged and `msg` set, when it cannot be resolved:
  //   the account's id is empty:  "\"unify_breaks_3\" not defined in account \"B\""
  //   the item is missing/empty:  "\"unify_breaks_3\" not found"
  //   the item is no JSON object: "\"unify_breaks_3\" is not a valid unified item"
  //   no member for the account:  "\"unify_breaks_3\" has no account \"C\""
  //   the id is not a decimal integer: "\"unify_breaks_3\" has no valid id for account \"B\": \"x\""
  //   no closing "%":             "placeholder \"%unify_breaks_3\" is not closed"
  //   the settings cannot be read: the store's text.
  // Nothing is thrown.
  static bool VerifyExistsUnifyInBody(const std::string& _unify_tipus, const std::string& _account_name,
                                      std::string& body, std::string& msg);

  // The same on a request body that is still a JSON object (the break start of a punch): the
  // first top-level member whose name ends in "_id" and whose value is a string holding a
  // placeholder of the kind ("time_settings_break_configuration_id": "%unify_breaks_3%") gets the
  // account's id as a JSON integer. Free-text members ("observations") are never looked at.
  // True when no such member exists (unchanged) or it was resolved; false, `body` unchanged and
  // `msg` set as above, otherwise; also when the member, once resolved, is not a decimal integer
  // ("\"<member>\" is not a valid id: \"<text>\"") or `body` is not an object
  // ("request body is not a JSON object"). Nothing is thrown.
  static bool VerifyExistsUnifyInBody(const std::string& _unify_tipus, const std::string& _account_name,
                                      nlohmann::ordered_json& body, std::string& msg);
};
