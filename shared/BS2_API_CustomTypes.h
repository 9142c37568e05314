// BioStar 2 model, second unit: the outcome record of a BioStar 2 call, events (punches) and
// event types, cards, users with their cards and custom fields, devices with their
// time-and-attendance keys; plus the ISO 8601 date rules these classes use.
//
// Every Load takes one JSON object (nlohmann::ordered_json) and throws std::runtime_error whose
// text names the failing member; what was set before the failure stays set.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BS2_API2_CustomTypes.h"

// The outcome of one BioStar 2 call, passed by reference to the client's calls.
struct TResponse {
  bool ok = false;       // the reply's "Response.code" is "0"
  bool ta_ok = false;    // reset at every reply, never set true
  std::string code;      // "Response.code", kept from an earlier call when the reply lacks it
  std::string message;   // "Response.message", likewise
  std::string endpoint;  // copy of the request (method, URL, CR LF, body, PIN masked) when asked
};

// ISO 8601 texts as BioStar 2 sends them and as this system writes them back.
namespace bs2time {

// Millisecond instants on the system clock: BioStar 2 and this system write milliseconds, and the
// range covers any year a reply may carry.
using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;

// Accepts "YYYY-MM-DD", "YYYY-MM-DDThh:mm[:ss[.fraction]]" (also with a blank for "T"), followed
// by "Z", "+hh:mm", "-hh:mm", "+hhmm", "+hh" or nothing (nothing means UTC). The result is the
// UTC instant; std::nullopt when the text is not such a date-time or names an impossible date.
std::optional<TimePoint> ParseIso8601(const std::string& text);

// The UTC instant as "YYYY-MM-DDThh:mm:ss.zzzZ" (milliseconds truncated).
std::string IsoUtcMs(TimePoint t);

// The instant `ms` milliseconds after 1970-01-01 00:00 UTC, kept to whole seconds (ms div 1000).
TimePoint FromUnixMilliseconds(std::int64_t ms);

// The same instant on std::chrono::system_clock (for the local-time helpers of dateutils); throws
// std::runtime_error for a year outside 1678..2261, which that clock cannot hold.
std::chrono::system_clock::time_point ToSystemClock(TimePoint t);

}  // namespace bs2time

// An event type.
class TEventType {
 public:
  std::int32_t Code() const { return FCode; }
  void SetCode(std::int32_t v) { FCode = v; }
  const std::string& Name() const { return FName; }
  void SetName(std::string v) { FName = std::move(v); }
  const std::string& Description() const { return FDescription; }
  void SetDescription(std::string v) { FDescription = std::move(v); }
  bool Alterable() const { return FAlterable; }
  void SetAlterable(bool v) { FAlterable = v; }
  bool EnableAlert() const { return FEnableAlert; }
  void SetEnableAlert(bool v) { FEnableAlert = v; }
  const std::string& MessageKey() const { return FMessageKey; }
  void SetMessageKey(std::string v) { FMessageKey = std::move(v); }

  // Walks the members: "code" (integer), "name", "description", "alterable" and "enable_alert"
  // (Boolean parsing); other members are ignored. MessageKey is never filled.
  void Load(const bs2json::Json& JV);

 private:
  std::int32_t FCode = 0;
  std::string FName;
  std::string FDescription;
  bool FAlterable = false;
  bool FEnableAlert = false;
  std::string FMessageKey;
};

class TEventTypes {
 public:
  std::vector<std::unique_ptr<TEventType>> eventTypes;
  std::string message;
  std::string status_code;
};

// One BioStar 2 event; in this system, a punch.
class TMarcatge {
 public:
  TMarcatge() = default;

  std::int32_t Id() const { return FId; }
  void SetId(std::int32_t v) { FId = v; }
  std::int32_t Index() const { return FIndex; }
  void SetIndex(std::int32_t v) { FIndex = v; }
  const std::string& Datetime() const { return FDatetime; }
  void SetDatetime(std::string v) { FDatetime = std::move(v); }
  const std::string& DatetimeZone() const { return FDatetimeZone; }
  void SetDatetimeZone(std::string v) { FDatetimeZone = std::move(v); }
  const std::string& ServerDatetime() const { return FServerDatetime; }
  void SetServerDatetime(std::string v) { FServerDatetime = std::move(v); }
  const std::string& TType() const { return FTType; }
  void SetTType(std::string v) { FTType = std::move(v); }
  const std::string& Level() const { return FLevel; }
  void SetLevel(std::string v) { FLevel = std::move(v); }
  std::int32_t TnaKey() const { return FTnaKey; }
  void SetTnaKey(std::int32_t v) { FTnaKey = v; }
  const std::string& Hint() const { return FHint; }
  void SetHint(std::string v) { FHint = std::move(v); }
  TIdName& Device() { return FDevice; }
  const TIdName& Device() const { return FDevice; }
  TIdName& Door() { return FDoor; }
  const TIdName& Door() const { return FDoor; }
  TEventType& EventType() { return FEventType; }
  const TEventType& EventType() const { return FEventType; }
  TIdName& User() { return FUser; }
  const TIdName& User() const { return FUser; }
  TIdName& UserGroup() { return FUserGroup; }
  const TIdName& UserGroup() const { return FUserGroup; }

  // One row of an event search: "id" (integer), "server_datetime", "datetime" and "hint" are
  // required; DatetimeZone from GetDatetimeZone; "tna_key" (0 when missing or not an integer);
  // the optional objects "user_id" {"user_id" required, "name"}, "user_group_id" {"id" required,
  // "name"} and "device_id" {"id" required, "name"}.
  void Load(const bs2json::Json& JV);

  // The event's time as device-local wall-clock time with its offset, from "timezone.hour",
  // "timezone.half", "timezone.negative" and "is_dst": 2024-03-01T10:05:00.000+01:00. On any
  // failure (an offset beyond 24 hours included), or when "device_id.name" contains "[OLD]", the
  // computer's own zone is used instead.
  // Throws only when "datetime" itself is missing or unparsable.
  static std::string GetDatetimeZone(const bs2json::Json& JV);

  // The later of Datetime and `t_datetime`: Datetime when `t_datetime` is empty, when Datetime is
  // strictly later, or when either text does not parse; otherwise `t_datetime` unchanged.
  std::string DatetimeBigger(const std::string& t_datetime) const;

  // Whether Hint, read as a non-negative decimal number, is greater than `t_hint`: the longer
  // text is greater; equal lengths compare the first 16 digits, then the rest. A text that is not
  // digits compares as not greater.
  bool HintBigger(const std::string& t_hint) const;

  // DatetimeZone in the computer's local time, formatted with a date-time pattern of the letters
  // yyyy yy mm m dd d hh h nn n ss s zzz z ("mm" right after "h"/"hh" is the minute), with text
  // in double or single quotes copied as is. Throws when DatetimeZone does not parse.
  std::string DatetimeZoneFormat(const std::string& _format) const;

 private:
  std::int32_t FId = 0;
  std::int32_t FIndex = 0;
  std::string FDatetime;
  std::string FDatetimeZone;
  std::string FServerDatetime;
  std::string FTType;
  std::string FLevel;
  std::int32_t FTnaKey = 0;
  std::string FHint;
  TIdName FDevice;
  TIdName FDoor;
  TEventType FEventType;
  TIdName FUser;
  TIdName FUserGroup;
};

// The events of one search, owned, in reply order.
using TMarcatges = std::vector<std::unique_ptr<TMarcatge>>;

// Card types; the ordinal in decimal is the card-type id sent to BioStar 2. A card read from
// BioStar 2 may carry an ordinal beyond this list (0..255 are kept as they are).
enum class TCard_Id : std::uint8_t {
  CardId_CSN = 0,
  CardId_WIEGAND = 1,
  CardId_SECURE = 2,
  CardId_ACCESS = 3,
  CardId_CSN_MOBILE = 4,
  CardId_WIEGAND_MOBILE = 5,
  CardId_QR = 6,
  CardId_Biostar_X_QR = 7,
  CardId_Custom_Smart_Card = 8,
};

// A BioStar 2 card. Cards are read as part of a user (TUser::Load).
class TCard {
 public:
  const std::string& Id() const { return FId; }
  void SetId(std::string v) { FId = std::move(v); }
  const std::string& CardId() const { return FCardId; }
  void SetCardId(std::string v) { FCardId = std::move(v); }
  const std::string& DisplayCardId() const { return FDisplayCardId; }
  void SetDisplayCardId(std::string v) { FDisplayCardId = std::move(v); }
  std::int32_t Status() const { return FStatus; }
  void SetStatus(std::int32_t v) { FStatus = v; }
  bool IsBlocked() const { return FIsBlocked; }
  void SetIsBlocked(bool v) { FIsBlocked = v; }
  bool IsAssigned() const { return FIsAssigned; }
  void SetIsAssigned(bool v) { FIsAssigned = v; }
  bool MobileCard() const { return FMobileCard; }
  void SetMobileCard(bool v) { FMobileCard = v; }
  const std::string& UserId() const { return FUserId; }
  void SetUserId(std::string v) { FUserId = std::move(v); }
  const std::string& UserName() const { return FUserName; }
  void SetUserName(std::string v) { FUserName = std::move(v); }
  TCard_Id TypeId() const { return FTypeId; }
  void SetTypeId(TCard_Id v) { FTypeId = v; }
  const std::string& TypeName() const { return FTypeName; }
  void SetTypeName(std::string v) { FTypeName = std::move(v); }
  // The card type's "type" number as read (no setter of its own: filled by Load).
  std::uint8_t TypeType() const { return FTypeType; }

  // One element of a user's "cards": Id from "id" (required); then, each only when present,
  // "card_id", "display_card_id", "status" (integer), "is_blocked", "is_assigned" and
  // "mobile_card" (true when exactly "true"), "card_type.id" (TypeId; kept unchanged when not an
  // integer in 0..255), "card_type.name" and "card_type.type" (likewise). UserId and UserName are
  // not read here.
  void Load(const bs2json::Json& jv);

 private:
  std::string FId;
  std::string FCardId;
  std::string FDisplayCardId;
  std::int32_t FStatus = 0;
  bool FIsBlocked = false;
  bool FIsAssigned = false;
  bool FMobileCard = false;
  std::string FUserId;
  std::string FUserName;
  TCard_Id FTypeId = TCard_Id::CardId_CSN;
  std::string FTypeName;
  std::uint8_t FTypeType = 0;
};

// A BioStar 2 user. Owns UserGroup, its custom fields and its cards.
class TUser {
 public:
  TUser() = default;
  TUser(const TUser&) = delete;
  TUser& operator=(const TUser&) = delete;
  TUser(TUser&&) = default;
  TUser& operator=(TUser&&) = default;

  const std::string& UserId() const { return FUserId; }
  void SetUserId(std::string v) { FUserId = std::move(v); }
  const std::string& Name() const { return FName; }
  // Keeps the first 48 UTF-16 units, then turns each of . ' " | \ / * ? : TAB into a blank.
  void SetName(const std::string& v);
  const std::string& Disabled() const { return FDisabled; }
  void SetDisabled(std::string v) { FDisabled = std::move(v); }
  std::int32_t CardCount() const { return FCardCount; }
  void SetCardCount(std::int32_t v) { FCardCount = v; }
  std::int32_t QrCount() const { return FQrCount; }
  void SetQrCount(std::int32_t v) { FQrCount = v; }
  std::int32_t MobileCount() const { return FMobileCount; }
  void SetMobileCount(std::int32_t v) { FMobileCount = v; }
  std::int32_t FaceCount() const { return FFaceCount; }
  void SetFaceCount(std::int32_t v) { FFaceCount = v; }
  std::int32_t VisualFaceCount() const { return FVisualFaceCount; }
  void SetVisualFaceCount(std::int32_t v) { FVisualFaceCount = v; }
  std::int32_t FingerprintTemplateCount() const { return FFingerprintTemplateCount; }
  void SetFingerprintTemplateCount(std::int32_t v) { FFingerprintTemplateCount = v; }
  std::int32_t LastModified() const { return FLastModified; }
  void SetLastModified(std::int32_t v) { FLastModified = v; }
  const std::string& Email() const { return FEmail; }
  // Removes every + ' " | \ / * ? : TAB; the dot and "@" stay.
  void SetEmail(const std::string& v);
  const std::string& PhoneNumber() const { return FPhoneNumber; }
  // Keeps only the digits and "+", in order.
  void SetPhoneNumber(const std::string& v);
  const std::string& PasswordExist() const { return FPasswordExist; }
  void SetPasswordExist(std::string v) { FPasswordExist = std::move(v); }
  const std::string& PhotoExist() const { return FPhotoExist; }
  void SetPhotoExist(std::string v) { FPhotoExist = std::move(v); }
  const std::string& Photo() const { return FPhoto; }
  void SetPhoto(std::string v) { FPhoto = std::move(v); }
  const std::string& PinExist() const { return FPinExist; }
  void SetPinExist(std::string v) { FPinExist = std::move(v); }
  const std::string& Pin() const { return FPin; }
  void SetPin(std::string v) { FPin = std::move(v); }
  bs2time::TimePoint StartDatetime() const { return FStartDatetime; }
  // Clamped to the years BioStar 2 accepts: a UTC year of 2000 or earlier gives
  // 2001-01-01 00:00:00.000, a year after 2037 gives 2037-12-31 23:59:59.000.
  void SetStartDatetime(bs2time::TimePoint v);
  bs2time::TimePoint ExpiryDatetime() const { return FExpiryDatetime; }
  void SetExpiryDatetime(bs2time::TimePoint v);  // clamped as SetStartDatetime
  bool Expired() const { return FExpired; }
  void SetExpired(bool v) { FExpired = v; }
  const std::string& UserTitle() const { return FUserTitle; }
  void SetUserTitle(std::string v) { FUserTitle = std::move(v); }
  const std::string& Department() const { return FDepartment; }
  void SetDepartment(std::string v) { FDepartment = std::move(v); }
  TIdName& UserGroup() { return FUserGroup; }
  const TIdName& UserGroup() const { return FUserGroup; }
  // Custom user fields: IdId = field id, Id = field name, Name = value.
  std::vector<std::unique_ptr<TIdName>>& CampsAfegits() { return FCampsAfegits; }
  const std::vector<std::unique_ptr<TIdName>>& CampsAfegits() const { return FCampsAfegits; }
  std::vector<std::unique_ptr<TCard>>& Cards() { return FCards; }
  const std::vector<std::unique_ptr<TCard>>& Cards() const { return FCards; }

  // Fills the user from one "User" object or user row; "photo" only when `load_photo`.
  // CardCount, QrCount and MobileCount are reset to 0 first; members with a null value count as
  // absent. Dates are ISO 8601 or, failing that, integer milliseconds since 1970, then clamped.
  // Custom fields without a field name and cards without "id" are skipped.
  void Load(const bs2json::Json& jv, bool load_photo);

  // Appends a custom field with Id = name, IdId = id, Name = item.
  void AddCusomUserField(const std::string& name, const std::string& id, const std::string& item);
  // True when the first custom field with IdId == ca_d.IdId() exists and its Name equals
  // ca_d.Name().
  bool ExistsCusomUserField(const TIdName& ca_d) const;
  // Name (value) of the first custom field with IdId == id; empty when none.
  std::string FindCustomUserFieldItem(const std::string& id) const;

 private:
  void LoadCustomFields(const bs2json::Json& fields);
  void LoadCards(const bs2json::Json& cards);
  static bs2time::TimePoint ReadDatetime(const bs2json::Json& value, const char* member);

  std::string FUserId;
  std::string FName;
  std::string FDisabled = "false";
  std::int32_t FCardCount = 0;
  std::int32_t FQrCount = 0;
  std::int32_t FMobileCount = 0;
  std::int32_t FFaceCount = 0;
  std::int32_t FVisualFaceCount = 0;
  std::int32_t FFingerprintTemplateCount = 0;
  std::int32_t FLastModified = 0;
  std::string FEmail;
  std::string FPhoneNumber;
  std::string FPasswordExist;
  std::string FPhotoExist;
  std::string FPhoto;
  std::string FPinExist;
  std::string FPin;
  bs2time::TimePoint FStartDatetime{};
  bs2time::TimePoint FExpiryDatetime{};
  bool FExpired = false;
  std::string FUserTitle;
  std::string FDepartment;
  TIdName FUserGroup;
  std::vector<std::unique_ptr<TIdName>> FCampsAfegits;
  std::vector<std::unique_ptr<TCard>> FCards;
};

class TUsers {
 public:
  std::vector<std::unique_ptr<TUser>> user;
  std::string message;
  std::string status_code;
  std::int32_t total = 0;

  // 0-based index of the first user whose UserId equals `UserId` exactly; -1 when none.
  std::int32_t Find(const std::string& UserId) const;
};

// One time-and-attendance key of a device.
class TTnaKey {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  std::int32_t Key() const { return FKey; }
  void SetKey(std::int32_t v) { FKey = v; }
  const std::string& Name() const { return FName; }
  void SetName(std::string v) { FName = std::move(v); }

  // Enabled from "enabled" (Boolean parsing), Key = `_key`, Name from "label"; both required.
  void Load(const bs2json::Json& jv, std::int32_t _key);

 private:
  bool FEnabled = false;
  std::int32_t FKey = 0;
  std::string FName;
};

// A BioStar 2 device with its time-and-attendance settings.
class TDevice {
 public:
  TDevice() = default;
  TDevice(const TDevice&) = delete;
  TDevice& operator=(const TDevice&) = delete;
  TDevice(TDevice&&) = default;
  TDevice& operator=(TDevice&&) = default;

  const std::string& Id() const { return FId; }
  void SetId(std::string v) { FId = std::move(v); }
  const std::string& Name() const { return FName; }
  void SetName(std::string v) { FName = std::move(v); }
  std::int32_t Status() const { return FStatus; }
  void SetStatus(std::int32_t v) { FStatus = v; }
  // Compact JSON text of the reply's "version" / "lan", "{}" when missing.
  const std::string& Version() const { return FVersion; }
  void SetVersion(std::string v) { FVersion = std::move(v); }
  const std::string& Lan() const { return FLan; }
  void SetLan(std::string v) { FLan = std::move(v); }
  const std::string& TnaMode() const { return FTnaMode; }
  void SetTnaMode(std::string v) { FTnaMode = std::move(v); }
  std::int32_t TnaFixedCode() const { return FTnaFixedCode; }
  void SetTnaFixedCode(std::int32_t v) { FTnaFixedCode = v; }
  bool TnaRequired() const { return FTnaRequired; }
  void SetTnaRequired(bool v) { FTnaRequired = v; }
  TIdName& DeviceGroup() { return FDeviceGroup; }
  const TIdName& DeviceGroup() const { return FDeviceGroup; }
  TIdName& DeviceType() { return FDeviceType; }
  const TIdName& DeviceType() const { return FDeviceType; }
  std::vector<std::unique_ptr<TTnaKey>>& tnaKeys() { return FtnaKeys; }
  const std::vector<std::unique_ptr<TTnaKey>>& tnaKeys() const { return FtnaKeys; }

  // "id", "name", "status" (integer), "device_type_id.id" and "device_type_id.name" required;
  // "device_group_id.id"/".name" when present; Version and Lan; with "tna": "mode",
  // "fixed_code", "required" (exactly "true") and "tna_keys" numbered from 1. A key that fails to
  // load stays in tnaKeys and fails the whole Load.
  void Load(const bs2json::Json& jv);

 private:
  void LoadTna(const bs2json::Json& jv);  // the device row holding "tna"

  std::string FId;
  std::string FName;
  std::int32_t FStatus = 0;
  std::string FVersion;
  std::string FLan;
  std::string FTnaMode;
  std::int32_t FTnaFixedCode = 0;
  bool FTnaRequired = false;
  TIdName FDeviceGroup;
  TIdName FDeviceType;
  std::vector<std::unique_ptr<TTnaKey>> FtnaKeys;
};

class TDevices {
 public:
  std::vector<std::unique_ptr<TDevice>> device;
  std::string message;
  std::string status_code;
  std::int32_t total = 0;
};
