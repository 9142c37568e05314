/*
 * Keeps named items, each a JSON text in the settings key that maps account names to ids, and
 * turns a placeholder such as %unify_breaks_3% into the id for one account. StoreItem writes
 * through ItemText and ReadItem reads through ParseItem, so those two must agree on the form of
 * the text. AddUnifyInJSON offers the placeholders in a list; both VerifyExistsUnifyInBody
 * overloads resolve them through ResolveText and AccountId. Nothing is held in memory between
 * calls: the settings are the only shared state.
 */
#include "TMultiAccountUnify.h"

#include <cstdint>
#include <stdexcept>

#include "FactorialIds.h"
#include "Parameters.h"
#include "OwnSideFailure.h"
#include "TAPIRegistry.h"
#include "registry/RegistryStore.h"

namespace {

using nlohmann::ordered_json;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A member's value as text: strings as they are, anything else as its JSON text.
std::string MemberText(const ordered_json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string NotValidItem(const std::string& valueName) { return Quoted(valueName) + " is not a valid unified item"; }

// The stored text of an item; "" when missing. A value of another kind is not a valid item.
std::string StoredText(const std::string& valueName) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  try {
    return reg.ReadString(valueName);
  } catch (const platform::registry::RegistryError&) {
    // A RegistryError passes unchanged so that callers can tell a failing store from a bad item:
    // AppendOffered ends on the first and skips the second.
    throw;
  } catch (const std::runtime_error&) {
    throw std::runtime_error(NotValidItem(valueName));
  }
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contained `from` could not
  // loop forever. `from` must not be empty, as an empty text matches at every position.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

std::string AccountNameToUse(const std::string& accountName) {
  if (!accountName.empty()) return accountName;
  return TAPIRegistry::GetString(Parameters::ConfigKey, TMultiAccountUnify::kFirstAccountNameValue);
}

// The id of `account` in the stored item `valueName`, or the reason there is none.
bool AccountId(const std::string& valueName, const std::string& account, std::string& id, std::string& msg) {
  std::string stored = StoredText(valueName);
  if (stored.empty()) {
    msg = Quoted(valueName) + " not found";
    return false;
  }
  // With exceptions off, a text that does not parse comes back as a discarded value. That is no
  // object either, so one test catches broken JSON and JSON of another kind such as [1].
  auto item = ordered_json::parse(stored, nullptr, false);
  if (!item.is_object()) {
    msg = NotValidItem(valueName);
    return false;
  }
  auto member = item.find(account);
  if (member == item.end()) {
    msg = Quoted(valueName) + " has no account " + Quoted(account);
    return false;
  }
  // MemberText lets an id stored as the JSON number 123 pass as well as the string "123".
  id = MemberText(*member);
  if (id.empty()) {
    msg = "\"" + valueName + "\" not defined in account \"" + account + "\"";
    return false;
  }
  if (!factorialid::ParseText(id)) {
    msg = Quoted(valueName) + " has no valid id for account " + Quoted(account) + ": " + Quoted(id);
    return false;
  }
  return true;
}

// Cuts the value name out from between the percent signs and swaps the whole placeholder for the
// id. For "p%unify_projects_2%" start is 1 and end is 18, so 16 characters from position 2 give
// unify_projects_2; with the id 77 the body becomes "p77".
bool ResolveText(const std::string& kind, const std::string& accountName, std::string& body, std::string& msg) {
  auto start = body.find("%" + kind);
  if (start == std::string::npos) return true;
  auto end = body.find('%', start + 1);
  if (end == std::string::npos) {
    msg = "placeholder " + Quoted(body.substr(start)) + " is not closed";
    return false;
  }
  std::string valueName = body.substr(start + 1, end - start - 1);
  std::string id;
  if (!AccountId(valueName, AccountNameToUse(accountName), id, msg)) return false;
  // Only the first placeholder found is resolved, wherever it is repeated. In a body with
  // %unify_breaks_1% and %unify_breaks_2% the second one stays.
  ReplaceAll(body, "%" + valueName + "%", id);
  return true;
}

bool EndsWith(const std::string& text, const std::string& ending) {
  // The size test must come first: for a shorter text the subtraction would wrap round and compare
  // would throw std::out_of_range.
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// One body for both JSON types. The list is checked before it is touched, so a refused value stays
// as it was; null becomes an empty array even when no item is stored.
template <typename Json>
void AppendOffered(const std::string& kind, Json& list) {
  if (!list.is_null() && !list.is_array()) throw std::invalid_argument("the list of " + kind + " items is not an array");
  if (list.is_null()) list = Json::array();
  // The placeholder takes n, not the position in the list. With 1 valid, 2 broken, 3 valid and 4
  // missing, the list gains two entries, numbered 1 and 3.
  for (int n = 1;; ++n) {
    std::optional<TMultiAccountUnify::Item> item;
    try {
      item = TMultiAccountUnify::ReadItem(kind, n);
    } catch (const platform::registry::RegistryError&) {
      // A failing store has to end the loop: if it were skipped like a broken item, the same
      // failure could repeat for each n without end.
      throw;
    } catch (const std::runtime_error&) {
      continue;  // an unreadable item is not offered; the numbering goes on
    }
    if (!item) return;
    Json entry = Json::object();
    entry["id"] = TMultiAccountUnify::Placeholder(kind, n);
    entry["name"] = item->name + TMultiAccountUnify::kOfferedSuffix;
    list.push_back(std::move(entry));
  }
}

}  // namespace

std::string TMultiAccountUnify::ValueName(const std::string& kind, int n) { return kind + std::to_string(n); }

std::string TMultiAccountUnify::Placeholder(const std::string& kind, int n) { return "%" + ValueName(kind, n) + "%"; }

std::string TMultiAccountUnify::ItemText(const Item& item) {
  ordered_json object = ordered_json::object();
  object[kNameMember] = item.name;
  // An account name that occurs twice keeps its first place but takes the last id, since the
  // object holds one member per name.
  for (const auto& [account, id] : item.accountIds) object[account] = id;
  return object.dump();
}

std::optional<TMultiAccountUnify::Item> TMultiAccountUnify::ParseItem(const std::string& text) {
  auto object = ordered_json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  Item item;
  // ordered_json yields the members in the order of the text, which keeps accountIds in stored
  // order. Without a name member, item.name stays empty.
  for (const auto& [member, value] : object.items()) {
    if (member == kNameMember) {
      item.name = MemberText(value);
    } else {
      item.accountIds.emplace_back(member, MemberText(value));
    }
  }
  return item;
}

std::optional<TMultiAccountUnify::Item> TMultiAccountUnify::ReadItem(const std::string& kind, int n) {
  std::string valueName = ValueName(kind, n);
  std::string text = StoredText(valueName);
  if (text.empty()) return std::nullopt;
  auto item = ParseItem(text);
  if (!item) throw std::runtime_error(NotValidItem(valueName));
  return item;
}

// Element i of the result is item i + 1. Unlike AddUnifyInJSON, a broken item makes the whole call
// throw, and the items read before it are not returned.
std::vector<TMultiAccountUnify::Item> TMultiAccountUnify::ReadItems(const std::string& kind) {
  std::vector<Item> items;
  for (int n = 1;; ++n) {
    auto item = ReadItem(kind, n);
    if (!item) return items;
    items.push_back(std::move(*item));
  }
}

void TMultiAccountUnify::StoreItem(const std::string& kind, int n, const Item& item) {
  // ItemText runs before the write, so if dump throws on a text that is not valid UTF-8, the old
  // value remains.
  TAPIRegistry::SetString(Parameters::ConfigKey, ValueName(kind, n), ItemText(item));
}

// Later items are not renumbered. Deleting item 2 of 3 leaves item 3 stored, but the readers stop
// at the gap and no longer reach it.
void TMultiAccountUnify::DeleteItem(const std::string& kind, int n) {
  TAPIRegistry::DelValue(Parameters::ConfigKey, ValueName(kind, n));
}

void TMultiAccountUnify::AddUnifyInJSON(const std::string& __unify_tipus, nlohmann::ordered_json& _ja) {
  AppendOffered(__unify_tipus, _ja);
}

void TMultiAccountUnify::AddUnifyInJSON(const std::string& __unify_tipus, nlohmann::json& _ja) {
  AppendOffered(__unify_tipus, _ja);
}

bool TMultiAccountUnify::VerifyExistsUnifyInBody(const std::string& _unify_tipus, const std::string& _account_name,
                                                 std::string& body, std::string& msg) {
  try {
    // The work is done on a copy, so a failure at any step leaves `body` as the caller passed it.
    std::string rewritten = body;
    if (!ResolveText(_unify_tipus, _account_name, rewritten, msg)) return false;
    body = std::move(rewritten);
    return true;
  } catch (const std::exception& e) {
    // Failures that IsLocalStoreFailure recognises go on to the caller; other exceptions become
    // `msg` and a false result.
    if (IsLocalStoreFailure(e)) throw;
    msg = e.what();
    return false;
  }
}

bool TMultiAccountUnify::VerifyExistsUnifyInBody(const std::string& _unify_tipus, const std::string& _account_name,
                                                 nlohmann::ordered_json& body, std::string& msg) {
  try {
    if (!body.is_object()) {
      msg = "request body is not a JSON object";
      return false;
    }
    const std::string marker = "%" + _unify_tipus;
    for (auto& [member, value] : body.items()) {
      if (!EndsWith(member, "_id") || !value.is_string()) continue;
      std::string text = value.get<std::string>();
      // This test is needed because ResolveText also returns true for a text without a
      // placeholder; a plain string would then reach the id check below and could be refused.
      if (text.find(marker) == std::string::npos) continue;
      if (!ResolveText(_unify_tipus, _account_name, text, msg)) return false;
      // The whole text must be an id once resolved: "%unify_breaks_3%" may become "51" and pass,
      // but "x%unify_breaks_3%" becomes "x51" and is refused.
      auto id = factorialid::ParseText(text);
      if (!id) {
        msg = Quoted(member) + " is not a valid id: " + Quoted(text);
        return false;
      }
      // `value` refers into `body`, so this changes the member in place. It comes after every
      // check, and the return ends the search at the first match.
      value = *id;
      return true;
    }
    return true;
  } catch (const std::exception& e) {
    if (IsLocalStoreFailure(e)) throw;
    msg = e.what();
    return false;
  }
}
