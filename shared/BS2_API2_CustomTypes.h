// BioStar 2 model, first unit: identifiers with names, user groups (flat and with their place in
// the group tree) and Wiegand card formats; plus the JSON reading rules every BioStar 2 model
// class and the BioStar 2 client share.
//
// Every Load takes one JSON object as parsed from a reply (nlohmann::ordered_json, so that texts
// re-serialised from it keep the server's member order) and throws std::runtime_error naming the
// member on failure. Members already set before the failure stay set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Reading values out of BioStar 2 replies. A dotted path such as "parent_id.id" names the member
// "id" of the object in member "parent_id". Errors are std::runtime_error texts that name the
// member by its full path, e.g. member "device_type_id.id" is missing.
namespace bs2json {

using Json = nlohmann::ordered_json;

// The member at `path`, or nullptr when a step is missing, JSON null, or passes through a value
// that is not an object.
const Json* Find(const Json& jv, std::string_view path);
bool Has(const Json& jv, std::string_view path);

// The text of a JSON value: the content of a string, the digits of a number, "true"/"false" for a
// Boolean, empty for null. An object or array is not a text: throws naming `what`.
std::string TextOf(const Json& value, std::string_view what);
// Text of the required member at `path` (throws when missing or not a text).
std::string Text(const Json& jv, std::string_view path);

// A 32-bit signed integer parsed strictly from `text` (optional sign, digits only, in range);
// throws naming `what` otherwise, an empty text included.
std::int32_t IntegerOfText(const std::string& text, std::string_view what);
// A 64-bit signed integer parsed strictly from `text`; throws naming `what` otherwise.
std::int64_t Integer64OfText(const std::string& text, std::string_view what);
// Same rule without throwing: false when `text` is not a 32-bit integer.
bool TryIntegerOfText(const std::string& text, std::int32_t& out);
// Integer of the required member at `path`.
std::int32_t Integer(const Json& jv, std::string_view path);

// Boolean parsing: "true"/"false" in any letter case, or an integer (0 false, other true);
// anything else throws naming `what`.
bool BooleanOfText(const std::string& text, std::string_view what);
// Boolean parsing of the required member at `path`.
bool Boolean(const Json& jv, std::string_view path);

// Throws "<what> is not a JSON object" unless `jv` is an object.
void RequireObject(const Json& jv, std::string_view what);

// Rethrows any failure of a Load as one plain std::runtime_error with the same text.
template <typename Fn>
void AsPlainError(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace bs2json

// The first `units` UTF-16 code units of the UTF-8 text `text`, never splitting a surrogate pair
// (a character outside the basic plane that would straddle the cut is dropped whole). Bytes that
// are not valid UTF-8 count one unit each and are kept as they are.
std::string KeepFirstUtf16Units(const std::string& text, std::size_t units);

// The longest name BioStar 2 keeps for users and user groups, in UTF-16 code units.
inline constexpr std::size_t kBiostarNameUnits = 48;

// An identifier with a name. For a custom user field: IdId = field id, Id = field name,
// Name = the user's value.
class TIdName {
 public:
  TIdName() = default;
  TIdName(std::string id, std::string name) : FId(std::move(id)), FName(std::move(name)) {}

  const std::string& IdId() const { return FIdId; }
  void SetIdId(std::string v) { FIdId = std::move(v); }
  const std::string& Id() const { return FId; }
  void SetId(std::string v) { FId = std::move(v); }
  const std::string& Name() const { return FName; }
  void SetName(std::string v) { FName = std::move(v); }

  // "id" → Id and "name" → Name, each only when present; IdId is not touched.
  void Load(const bs2json::Json& JV);

 private:
  std::string FIdId;
  std::string FId;
  std::string FName;
};

// Flat list of user groups.
class TUserGroups {
 public:
  std::vector<std::unique_ptr<TIdName>> userGroup;
  std::string message;
  std::string status_code;

  // Id of the first group whose Name equals `t_name` exactly; empty when none.
  std::string FindId(const std::string& t_name) const;
};

// A user group with its place in the group tree.
class T2UserGroup {
 public:
  T2UserGroup() = default;

  const std::string& Id() const { return FId; }
  void SetId(std::string v) { FId = std::move(v); }
  const std::string& Name() const { return FName; }
  // Keeps the first 48 UTF-16 units (KeepFirstUtf16Units).
  void SetName(const std::string& v);
  const std::string& ParentId() const { return FParentId; }
  void SetParentId(std::string v) { FParentId = std::move(v); }
  const std::string& ParentName() const { return FParentName; }
  void SetParentName(std::string v) { FParentName = std::move(v); }
  std::int32_t Depth() const { return FDepth; }
  void SetDepth(std::int32_t v) { FDepth = v; }

  // "id", "name"; only with "depth": Depth, then ParentId/ParentName from "parent_id.id" and
  // "parent_id.name", or ParentId = own Id when "parent_id.id" is missing. Without "depth",
  // Depth, ParentId and ParentName stay empty.
  void Load(const bs2json::Json& JV);

 private:
  std::string FId;
  std::string FName;
  std::string FParentId;
  std::string FParentName;
  std::int32_t FDepth = 0;
};

class T2UserGroups {
 public:
  std::vector<std::unique_ptr<T2UserGroup>> userGroup;
  std::string message;
  std::string status_code;

  // Id of the first group whose Name equals `t_name` exactly; empty when none.
  std::string FindId(const std::string& t_name) const;
};

// A Wiegand card format.
class TWiegandFormat {
 public:
  const std::string& Id() const { return FId; }
  void SetId(std::string v) { FId = std::move(v); }
  const std::string& Name() const { return FName; }
  void SetName(std::string v) { FName = std::move(v); }
  const std::string& Description() const { return FDescription; }
  void SetDescription(std::string v) { FDescription = std::move(v); }
  std::int32_t Length() const { return FLength; }
  void SetLength(std::int32_t v) { FLength = v; }

  // "id", "name", "description", "length" (integer), each only when present.
  void Load(const bs2json::Json& JV);

 private:
  std::string FId;
  std::string FName;
  std::string FDescription;
  std::int32_t FLength = 0;
};

class TWiegandFormats {
 public:
  std::vector<std::unique_ptr<TWiegandFormat>> wiegandFormat;
  std::string message;
  std::string status_code;
};
