/*
 * Fills the BioStar 2 model objects from JSON and supplies the date arithmetic they share. Date
 * texts pass through a cursor-based parser and become UTC instants in milliseconds; comparing,
 * clamping and formatting work on those instants, not on the texts. The Load methods write
 * straight into the object's fields as they go, and users and devices build their cards, custom
 * fields and keys from nested arrays, adding the array index to the error when a card or key
 * fails. An event's zoned time is worked out from the row's own zone members first, with the
 * computer's zone as the fallback.
 */
#include "BS2_API_CustomTypes.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "DateUtils.h"

namespace {

using bs2json::Json;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;

// A device zone beyond a day either way is not a zone at all.
constexpr long long kMaxOffsetMinutes = 24 * 60;

// A cursor over an ISO 8601 text.
class IsoReader {
 public:
  // Keeps a reference, not a copy, so the text must outlive the reader.
  explicit IsoReader(const std::string& text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  // Moves on only when the character matches. A failed Take leaves the position alone, which is
  // what lets callers try alternatives in a row, such as 'T', 't' and a blank.
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  // Exactly `count` decimal digits.
  bool Digits(std::size_t count, int& out) {
    // The length is checked before any digit is read, so the loop can't run past the end. On
    // failure the position stays put, but `out` may already hold part of the number and must not
    // be used.
    if (pos_ + count > text_.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < count; ++k) {
      char c = text_[pos_ + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos_ += count;
    return true;
  }
  // One or more digits of a fraction of a second, kept to milliseconds.
  bool Fraction(milliseconds& out) {
    std::size_t start = pos_;
    int ms = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Digits after the third are consumed but dropped, so the fraction is cut and not rounded:
      // ".1239" gives 123 ms.
      if (pos_ - start < 3) ms = ms * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    std::size_t length = pos_ - start;
    if (length == 0) return false;
    // Short fractions are scaled up to milliseconds: ".5" reads as 5 with length 1, so two rounds
    // of the loop make it 500.
    for (std::size_t k = length; k < 3; ++k) ms *= 10;
    out = milliseconds{ms};
    return true;
  }

 private:
  const std::string& text_;
  std::size_t pos_ = 0;
};

// "Z", "+hh:mm", "+hhmm", "+hh" (or with "-"), or nothing, as an offset east of UTC.
bool ReadZone(IsoReader& in, minutes& offset) {
  offset = minutes{0};
  // Success requires the end of the text in each branch. ParseIso8601 relies on this to reject
  // trailing characters, since it makes no such check itself.
  if (in.AtEnd() || in.Take('Z') || in.Take('z')) return in.AtEnd();
  int sign = in.Take('+') ? 1 : in.Take('-') ? -1 : 0;
  int hh = 0;
  int mm = 0;
  if (sign == 0 || !in.Digits(2, hh)) return false;
  if (!in.AtEnd()) {
    // The colon is optional, so the result of Take is ignored. Once anything follows the hours,
    // two minute digits are required: "+0530" and "+05:30" pass, "+05:" fails.
    in.Take(':');
    if (!in.Digits(2, mm)) return false;
  }
  if (hh > 23 || mm > 59) return false;
  // The sign applies to hours and minutes together: "-03:30" gives -(3 * 60 + 30) = -210.
  offset = minutes{sign * (hh * 60 + mm)};
  return in.AtEnd();
}

// The time of day after the date: hh:mm[:ss[.fraction]].
bool ReadTimeOfDay(IsoReader& in, milliseconds& timeOfDay) {
  int hh = 0;
  int mi = 0;
  int ss = 0;
  milliseconds fraction{0};
  if (!in.Digits(2, hh) || !in.Take(':') || !in.Digits(2, mi)) return false;
  if (in.Take(':')) {
    if (!in.Digits(2, ss)) return false;
    // Taking the separator commits to a fraction, so "10:05:00." fails. A fraction can follow
    // seconds but not minutes, because this test sits inside the seconds branch.
    if ((in.Take('.') || in.Take(',')) && !in.Fraction(fraction)) return false;
  }
  // The hour 24 and the leap second 60 are rejected, so the result stays below one day.
  if (hh > 23 || mi > 59 || ss > 59) return false;
  timeOfDay = hours{hh} + minutes{mi} + seconds{ss} + fraction;
  return true;
}

// The blank-padded "%s%2d:%2d" offset text with its blanks turned into zeros: +01:00, -03:30.
std::string OffsetText(long long offsetMinutes) {
  // The sign is split off first because division and remainder of a negative number would both
  // come out negative. For -210 the parts are "-", 3 and 30, giving "- 3:30" and then "-03:30".
  long long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  std::string text = fmt::format("{}{:2}:{:2}", offsetMinutes < 0 ? "-" : "+", magnitude / 60, magnitude % 60);
  for (char& c : text) {
    if (c == ' ') c = '0';
  }
  return text;
}

// Reads a member that must hold a date-time. The error quotes at most 40 UTF-16 units of the text,
// so a long value can't flood the message.
bs2time::TimePoint RequiredInstant(const Json& JV, const char* member) {
  std::string text = bs2json::Text(JV, member);
  auto instant = bs2time::ParseIso8601(text);
  if (!instant) {
    throw std::runtime_error(fmt::format("member \"{}\" is not an ISO 8601 date-time: \"{}\"", member,
                                         KeepFirstUtf16Units(text, 40)));
  }
  return *instant;
}

// The device-local time from the row's own zone; throws on any missing or malformed member.
std::string DeviceLocalTime(const Json& JV) {
  // Builds the offset in minutes: whole hours plus half-hour steps, then the sign, then daylight
  // saving. The order matters, because daylight saving moves the clock east in either hemisphere:
  // hour 3, half 1, negative "1" gives -210, and is_dst 1 makes it -150, that is "-02:30". The
  // long long factors keep large 32-bit values from overflowing before the range check.
  long long m = bs2json::Integer(JV, "timezone.hour") * 60LL + bs2json::Integer(JV, "timezone.half") * 30LL;
  if (bs2json::Text(JV, "timezone.negative") == "1") m = -m;
  m += 60LL * bs2json::Integer(JV, "is_dst");
  if (m > kMaxOffsetMinutes || m < -kMaxOffsetMinutes) throw std::runtime_error("device zone out of range");
  // The exceptions thrown here are a signal to GetDatetimeZone, which catches them and falls back
  // to the computer's zone.
  if (bs2json::Text(JV, "device_id.name").find("[OLD]") != std::string::npos) {
    throw std::runtime_error("device marked [OLD]");
  }
  // Shifting the instant by the offset and printing it as UTC yields the device's wall-clock
  // digits. The final "Z" is then wrong and gets replaced: 09:05:00.000Z with m = 60 prints as
  // 10:05:00.000Z and ends as 10:05:00.000+01:00.
  std::string text = bs2time::IsoUtcMs(RequiredInstant(JV, "datetime") + minutes{m});
  std::string offset = OffsetText(m);
  std::string result;
  for (char c : text) {
    if (c == 'Z') {
      result += offset;
    } else {
      result += c;
    }
  }
  return result;
}

bs2time::TimePoint ClampToBiostarYears(bs2time::TimePoint value) {
  // Compared as instants (not through the calendar year) so that any value is safe to clamp.
  constexpr sys_days kFirstDay{std::chrono::year{2001} / 1 / 1};
  // The upper bound is exclusive, so 2037-12-31 23:59:59.500 passes unchanged, while 2038-01-01
  // 00:00 becomes 2037-12-31 23:59:59.000.
  constexpr sys_days kDayAfterLast{std::chrono::year{2038} / 1 / 1};
  if (value < kFirstDay) return kFirstDay;
  if (value >= kDayAfterLast) return kDayAfterLast - seconds{1};
  return value;
}

// The value of an unsigned-byte member when it is an integer in 0..255.
bool ByteAt(const Json& jv, const char* path, std::uint8_t& out) {
  // Parsed as 32 bits first so that 256 or -1 is refused instead of wrapping into a valid byte.
  // `out` is written only on success, which lets TCard::Load keep its earlier value.
  std::int32_t value = 0;
  if (!bs2json::Has(jv, path) || !bs2json::TryIntegerOfText(bs2json::Text(jv, path), value)) return false;
  if (value < 0 || value > 255) return false;
  out = static_cast<std::uint8_t>(value);
  return true;
}

// Makes one pass over the text per character in `chars`. Because later passes also see earlier
// replacements, `by` must not contain a character that comes later in `chars`; an empty `by`
// deletes the characters.
std::string ReplaceEach(std::string text, const std::string& chars, const std::string& by) {
  std::string result;
  for (char special : chars) {
    result.clear();
    for (char c : text) {
      if (c == special) {
        result += by;
      } else {
        result += c;
      }
    }
    text = result;
  }
  return text;
}

// Number of times the character at `i` repeats from there.
std::size_t RunLength(const std::string& s, std::size_t i) {
  // `i` must be a valid index. Case is ignored, so "Mm" is a run of 2. The cast to unsigned char
  // is needed because std::tolower is undefined for negative values, which bytes above 127 can be
  // in a plain char.
  std::size_t n = 1;
  char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  while (i + n < s.size() && std::tolower(static_cast<unsigned char>(s[i + n])) == c) ++n;
  return n;
}

// Walks the pattern one run of equal letters at a time; the letter picks the field and the run
// length picks the padding. `tm` must already be local time, and `ms` comes separately because
// std::tm has no such field.
std::string FormatLocal(const std::tm& tm, int ms, const std::string& pattern) {
  std::string out;
  bool lastWasHour = false;
  for (std::size_t i = 0; i < pattern.size();) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(pattern[i])));
    if (pattern[i] == '"' || pattern[i] == '\'') {
      // Quoted text is copied without its quotes. A quote that isn't closed runs to the end of the
      // pattern, and `i` then passes the size and ends the loop. The `continue` leaves lastWasHour
      // untouched, so quoted text between hour and "mm" doesn't turn the minute into a month.
      std::size_t end = pattern.find(pattern[i], i + 1);
      if (end == std::string::npos) end = pattern.size();
      out += pattern.substr(i + 1, end - i - 1);
      i = end + 1;
      continue;
    }
    std::size_t n = RunLength(pattern, i);
    auto number = [&](int value, bool padded) { out += padded ? fmt::format("{:02}", value) : std::to_string(value); };
    switch (c) {
      case 'y':
        // One or two letters give a two-digit year, three or more a four-digit one: 2024 prints as
        // "24" for "yy" and "2024" for "yyyy".
        out += n <= 2 ? fmt::format("{:02}", (tm.tm_year + 1900) % 100) : fmt::format("{:04}", tm.tm_year + 1900);
        break;
      case 'm':
        // "m" is ambiguous, so the letter before it decides. In "hh:mm dd/mm" the first "mm"
        // follows the hour and is the minute; the second follows "/" and is the month.
        number(lastWasHour ? tm.tm_min : tm.tm_mon + 1, n >= 2);
        break;
      case 'd':
        number(tm.tm_mday, n >= 2);
        break;
      case 'h':
        number(tm.tm_hour, n >= 2);
        break;
      case 'n':
        number(tm.tm_min, n >= 2);
        break;
      case 's':
        number(tm.tm_sec, n >= 2);
        break;
      case 'z':
        // Padding starts at three letters: 7 ms prints as "007" for "zzz" but "7" for "z" or "zz".
        out += n >= 3 ? fmt::format("{:03}", ms) : std::to_string(ms);
        break;
      default:
        // Copied from the pattern and not from the lowered `c`, so letters without a meaning keep
        // their case.
        out += pattern.substr(i, n);
    }
    // Blanks and colons don't change the flag, so "hh:mm" and "hh mm" both mean minutes. Any other
    // separator clears it: in "hh.mm" the "mm" is the month.
    if (c != ' ' && c != ':') lastWasHour = c == 'h';
    i += n;
  }
  return out;
}

}  // namespace

namespace bs2time {

std::optional<TimePoint> ParseIso8601(const std::string& text) {
  IsoReader in(text);
  int yyyy = 0;
  int mo = 0;
  int dd = 0;
  if (!in.Digits(4, yyyy) || !in.Take('-') || !in.Digits(2, mo) || !in.Take('-') || !in.Digits(2, dd)) {
    return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year{yyyy}, std::chrono::month{static_cast<unsigned>(mo)},
                                   std::chrono::day{static_cast<unsigned>(dd)}};
  // The digit counts alone would let 2023-02-29 or month 13 through; the calendar check stops them
  // here.
  if (!date.ok()) return std::nullopt;
  milliseconds timeOfDay{0};
  // Without one of these separators the text goes straight to the zone, so a bare date may carry
  // one: "2024-03-01+01:00" is 2024-02-29 23:00 UTC.
  if (in.Take('T') || in.Take('t') || in.Take(' ')) {
    if (!ReadTimeOfDay(in, timeOfDay)) return std::nullopt;
  }
  minutes offset{0};
  if (!ReadZone(in, offset)) return std::nullopt;
  // The offset is east of UTC, so it is subtracted: 10:05+01:00 becomes 09:05 UTC.
  return TimePoint{sys_days{date}} + timeOfDay - offset;
}

std::string IsoUtcMs(TimePoint t) {
  // Rounds down rather than toward zero, so the time of day can't be negative before 1970: -1 ms
  // gives 1969-12-31T23:59:59.999Z.
  auto day = std::chrono::floor<days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<milliseconds> time{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

// The division drops the milliseconds toward zero: 1500 gives 1 s and -1500 gives -1 s.
TimePoint FromUnixMilliseconds(std::int64_t ms) { return TimePoint{seconds{ms / 1000}}; }

std::chrono::system_clock::time_point ToSystemClock(TimePoint t) {
  constexpr sys_days kEarliest{std::chrono::year{1678} / 1 / 1};
  constexpr sys_days kLatest{std::chrono::year{2262} / 1 / 1};
  // Must come before the cast: where system_clock counts 64-bit nanoseconds, a date outside this
  // span would overflow silently.
  if (t < kEarliest || t >= kLatest) throw std::runtime_error("date-time out of range: " + IsoUtcMs(t));
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
}

}  // namespace bs2time

void TEventType::Load(const Json& JV) {
  bs2json::AsPlainError([&] {
    bs2json::RequireObject(JV, "event type");
    for (const auto& [name, value] : JV.items()) {
      // A null is treated like an absent member: the field keeps the value it had before.
      if (value.is_null()) continue;
      if (name == "code") {
        FCode = bs2json::IntegerOfText(bs2json::TextOf(value, name), name);
      } else if (name == "name") {
        FName = bs2json::TextOf(value, name);
      } else if (name == "description") {
        FDescription = bs2json::TextOf(value, name);
      } else if (name == "alterable") {
        FAlterable = bs2json::BooleanOfText(bs2json::TextOf(value, name), name);
      } else if (name == "enable_alert") {
        FEnableAlert = bs2json::BooleanOfText(bs2json::TextOf(value, name), name);
      }
    }
  });
}

void TMarcatge::Load(const Json& JV) {
  bs2json::AsPlainError([&] {
    bs2json::RequireObject(JV, "event");
    FId = bs2json::Integer(JV, "id");
    FServerDatetime = bs2json::Text(JV, "server_datetime");
    FDatetime = bs2json::Text(JV, "datetime");
    // Works from the row again, not from FDatetime. It throws when "datetime" doesn't parse, so
    // Load refuses such a row even though the raw text was already stored above.
    FDatetimeZone = GetDatetimeZone(JV);
    std::int32_t key = 0;
    const Json* tnaKey = bs2json::Find(JV, "tna_key");
    // An object or array is ruled out before its text is asked for, so an odd "tna_key" ends as 0
    // instead of failing the whole event.
    if (tnaKey == nullptr || tnaKey->is_structured() || !bs2json::TryIntegerOfText(bs2json::TextOf(*tnaKey, "tna_key"), key)) {
      key = 0;
    }
    FTnaKey = key;
    FHint = bs2json::Text(JV, "hint");
    // When the object is absent, FUser keeps its earlier contents; when it is present without a
    // name, the name is cleared. The group and device blocks below follow the same rule. Door,
    // event type, TType and Level are not filled by this Load.
    if (bs2json::Has(JV, "user_id")) {
      FUser.SetId(bs2json::Text(JV, "user_id.user_id"));
      FUser.SetName(bs2json::Has(JV, "user_id.name") ? bs2json::Text(JV, "user_id.name") : "");
    }
    if (bs2json::Has(JV, "user_group_id")) {
      FUserGroup.SetId(bs2json::Text(JV, "user_group_id.id"));
      FUserGroup.SetName(bs2json::Has(JV, "user_group_id.name") ? bs2json::Text(JV, "user_group_id.name") : "");
    }
    if (bs2json::Has(JV, "device_id")) {
      FDevice.SetId(bs2json::Text(JV, "device_id.id"));
      FDevice.SetName(bs2json::Has(JV, "device_id.name") ? bs2json::Text(JV, "device_id.name") : "");
    }
  });
}

// Any failure in the device-zone calculation leads to the fallback, which reads "datetime" a
// second time. If that member was the cause, the second read throws again and this time reaches
// the caller, as does a year that ToSystemClock refuses.
std::string TMarcatge::GetDatetimeZone(const Json& JV) {
  try {
    return DeviceLocalTime(JV);
  } catch (const std::exception&) {
    // The computer's own zone stands in for a device whose zone is unknown or not to be trusted.
    return dateutils::IsoLocalWithMs(bs2time::ToSystemClock(RequiredInstant(JV, "datetime")));
  }
}

std::string TMarcatge::DatetimeBigger(const std::string& t_datetime) const {
  if (t_datetime.empty()) return FDatetime;
  auto own = bs2time::ParseIso8601(FDatetime);
  auto other = bs2time::ParseIso8601(t_datetime);
  // Compares instants, so differing offsets are handled: 10:00+01:00 is 09:00 UTC and therefore
  // earlier than 09:30Z. For equal instants the argument is returned.
  if (!own || !other || *own > *other) return FDatetime;
  return t_datetime;
}

bool TMarcatge::HintBigger(const std::string& t_hint) const {
  // A longer text is the greater number as long as neither has leading zeros, as with "100"
  // against "99". This avoids converting to an integer, so hints too long for 64 bits still
  // compare.
  if (FHint.size() != t_hint.size()) return FHint.size() > t_hint.size();
  auto isDigits = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!isDigits(FHint) || !isDigits(t_hint)) return false;
  // Equal lengths: the 16-digit head decides first, then the tail; both as numbers, which for
  // digit texts of equal length is their text order.
  std::string ownHead = FHint.substr(0, 16);
  std::string otherHead = t_hint.substr(0, 16);
  if (ownHead != otherHead) return ownHead > otherHead;
  // The min keeps substr from throwing when the text is shorter than 16. Equal hints of up to 16
  // digits leave two empty tails, giving false.
  return FHint.substr(std::min<std::size_t>(16, FHint.size())) > t_hint.substr(std::min<std::size_t>(16, t_hint.size()));
}

// The offset stored in the text serves just to find the instant; the output shows the computer's
// own wall clock. With "10:05+01:00" on a computer set to UTC, "hh:nn" prints 09:05. An empty
// DatetimeZone, as in a new event, throws.
std::string TMarcatge::DatetimeZoneFormat(const std::string& _format) const {
  auto instant = bs2time::ParseIso8601(FDatetimeZone);
  if (!instant) throw std::runtime_error("DatetimeZone is not an ISO 8601 date-time: \"" + FDatetimeZone + "\"");
  auto local = bs2time::ToSystemClock(*instant);
  // Taken from the parsed instant because the std::tm carries whole seconds. Rounding down keeps
  // it in 0..999 for dates before 1970 too.
  int ms = static_cast<int>((*instant - std::chrono::floor<seconds>(*instant)).count());
  return FormatLocal(dateutils::LocalTm(local), ms, _format);
}

// Only "id" is required; a field whose member is absent keeps its earlier value.
void TCard::Load(const Json& jv) {
  bs2json::AsPlainError([&] {
    bs2json::RequireObject(jv, "card");
    FId = bs2json::Text(jv, "id");
    if (bs2json::Has(jv, "card_id")) FCardId = bs2json::Text(jv, "card_id");
    if (bs2json::Has(jv, "display_card_id")) FDisplayCardId = bs2json::Text(jv, "display_card_id");
    if (bs2json::Has(jv, "status")) FStatus = bs2json::Integer(jv, "status");
    if (bs2json::Has(jv, "is_blocked")) FIsBlocked = bs2json::Text(jv, "is_blocked") == "true";
    if (bs2json::Has(jv, "is_assigned")) FIsAssigned = bs2json::Text(jv, "is_assigned") == "true";
    if (bs2json::Has(jv, "mobile_card")) FMobileCard = bs2json::Text(jv, "mobile_card") == "true";
    std::uint8_t byte = 0;
    // The enum has a fixed byte type, so a number without an enumerator is still a valid value.
    // Code that switches on TypeId must expect such values.
    if (ByteAt(jv, "card_type.id", byte)) FTypeId = static_cast<TCard_Id>(byte);
    if (bs2json::Has(jv, "card_type.name")) FTypeName = bs2json::Text(jv, "card_type.name");
    if (ByteAt(jv, "card_type.type", byte)) FTypeType = byte;
  });
}

void TUser::SetName(const std::string& v) {
  // One character is swapped for one blank, so the text can't grow past the limit again after the
  // cut: "O'Neil/J" becomes "O Neil J".
  FName = ReplaceEach(KeepFirstUtf16Units(v, kBiostarNameUnits), ".'\"|\\/*?:\t", " ");
}

// The characters are removed without a blank in their place: "a+b" becomes "ab".
void TUser::SetEmail(const std::string& v) { FEmail = ReplaceEach(v, "+'\"|\\/*?:\t", ""); }

void TUser::SetPhoneNumber(const std::string& v) {
  // Cleared before `v` is read, so `v` must not be a reference to this same field. A "+" is kept
  // wherever it stands: "(+1) 23-4" becomes "+1234".
  FPhoneNumber.clear();
  for (char c : v) {
    if ((c >= '0' && c <= '9') || c == '+') FPhoneNumber += c;
  }
}

// The clamp lives in the setters. A user whose dates were never set still holds the 1970 default,
// which lies outside the clamped range.
void TUser::SetStartDatetime(bs2time::TimePoint v) { FStartDatetime = ClampToBiostarYears(v); }

void TUser::SetExpiryDatetime(bs2time::TimePoint v) { FExpiryDatetime = ClampToBiostarYears(v); }

bs2time::TimePoint TUser::ReadDatetime(const Json& value, const char* member) {
  std::string text = bs2json::TextOf(value, member);
  // ISO is tried first, and a plain number can't be mistaken for it: "1700000000000" yields a year
  // of 1700 but then lacks the "-", so it falls through to milliseconds.
  if (auto instant = bs2time::ParseIso8601(text)) return *instant;
  std::int64_t ms = 0;
  try {
    ms = bs2json::Integer64OfText(text, member);
  } catch (const std::exception&) {
    // Replaces the integer parser's error, which would hide that an ISO date is accepted as well.
    throw std::runtime_error(fmt::format("member \"{}\" is neither an ISO 8601 date-time nor milliseconds: \"{}\"",
                                         member, KeepFirstUtf16Units(text, 40)));
  }
  return bs2time::FromUnixMilliseconds(ms);
}

void TUser::Load(const Json& jv, bool load_photo) {
  bs2json::AsPlainError([&] {
    bs2json::RequireObject(jv, "user");
    // These three counts restart at 0, while other fields keep their value when the member is
    // absent. Custom fields and cards are appended, so loading the same object twice duplicates
    // them.
    FCardCount = 0;
    FQrCount = 0;
    FMobileCount = 0;
    for (const auto& [key, value] : jv.items()) {
      if (value.is_null()) continue;
      const std::string_view name = key;
      // Converted on demand, so members that no branch recognises are not converted and can't fail
      // the Load, whatever their type.
      auto text = [&] { return bs2json::TextOf(value, name); };
      auto integer = [&] { return bs2json::IntegerOfText(text(), name); };
      if (name == "user_id") {
        FUserId = text();
      } else if (name == "name") {
        // Goes through the setter so that loaded names get the same cleaning as names set by hand;
        // email, phone and the two dates do likewise.
        SetName(text());
      } else if (name == "disabled") {
        FDisabled = text();
      } else if (name == "card_count") {
        FCardCount = integer();
      } else if (name == "qr_count") {
        FQrCount = integer();
      } else if (name == "mobile_count") {
        FMobileCount = integer();
      } else if (name == "face_count") {
        FFaceCount = integer();
      } else if (name == "visual_face_count") {
        FVisualFaceCount = integer();
      } else if (name == "fingerprint_template_count") {
        FFingerprintTemplateCount = integer();
      } else if (name == "last_modified") {
        FLastModified = integer();
      } else if (name == "email") {
        SetEmail(text());
      } else if (name == "phone") {
        SetPhoneNumber(text());
      } else if (name == "password_exists") {
        FPasswordExist = text();
      } else if (name == "photo_exists") {
        FPhotoExist = text();
      } else if (name == "pin_exists") {
        FPinExist = text();
      } else if (name == "pin") {
        FPin = text();
      } else if (name == "start_datetime") {
        SetStartDatetime(ReadDatetime(value, "start_datetime"));
      } else if (name == "expiry_datetime") {
        SetExpiryDatetime(ReadDatetime(value, "expiry_datetime"));
      } else if (name == "expired") {
        FExpired = bs2json::BooleanOfText(text(), name);
      } else if (name == "user_title") {
        FUserTitle = text();
      } else if (name == "department") {
        FDepartment = text();
      } else if (name == "photo") {
        // Without `load_photo` the text isn't even converted, which spares a copy of a possibly
        // large value, and FPhoto stays as it was.
        if (load_photo) FPhoto = text();
      } else if (name == "user_group_id") {
        bs2json::RequireObject(value, "member \"user_group_id\"");
        if (bs2json::Has(jv, "user_group_id.id")) FUserGroup.SetId(bs2json::Text(jv, "user_group_id.id"));
        if (bs2json::Has(jv, "user_group_id.name")) FUserGroup.SetName(bs2json::Text(jv, "user_group_id.name"));
      } else if (name == "user_custom_fields") {
        LoadCustomFields(value);
      } else if (name == "cards") {
        LoadCards(value);
      }
    }
  });
}

void TUser::LoadCustomFields(const Json& fields) {
  if (!fields.is_array()) throw std::runtime_error("member \"user_custom_fields\" is not an array");
  for (const auto& element : fields) {
    // Elements that aren't objects are passed over, but a field with a name and no id is still
    // added, with an empty id.
    if (!element.is_object()) continue;
    std::string fieldId = bs2json::Has(element, "custom_field.id") ? bs2json::Text(element, "custom_field.id") : "";
    std::string fieldName = bs2json::Has(element, "custom_field.name") ? bs2json::Text(element, "custom_field.name") : "";
    std::string item = bs2json::Has(element, "item") ? bs2json::Text(element, "item") : "";
    if (!fieldName.empty()) AddCusomUserField(fieldName, fieldId, item);
  }
}

void TUser::LoadCards(const Json& cards) {
  if (!cards.is_array()) throw std::runtime_error("member \"cards\" is not an array");
  for (std::size_t i = 0; i < cards.size(); ++i) {
    // Checked before the card is created, so a skipped element leaves no empty TCard behind.
    if (!bs2json::Has(cards[i], "id")) continue;
    // Added before it is loaded, so a card that fails stays in the list, partly filled. The index
    // in the error is the 0-based place in the JSON array and can differ from the place in FCards
    // when elements were skipped.
    FCards.push_back(std::make_unique<TCard>());
    try {
      FCards.back()->Load(cards[i]);
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("cards[{}]: {}", i, e.what()));
    }
  }
}

// Duplicates are not checked; the lookups below take the first match. Adding name "Shift", id "3",
// item "Night" makes FindCustomUserFieldItem("3") return "Night".
void TUser::AddCusomUserField(const std::string& name, const std::string& id, const std::string& item) {
  auto field = std::make_unique<TIdName>(name, item);
  field->SetIdId(id);
  FCampsAfegits.push_back(std::move(field));
}

bool TUser::ExistsCusomUserField(const TIdName& ca_d) const {
  for (const auto& field : FCampsAfegits) {
    // The first field with this id settles the answer; a later one with the same id and a matching
    // value isn't considered. The field's own name, held in Id, is not compared.
    if (field->IdId() == ca_d.IdId()) return field->Name() == ca_d.Name();
  }
  return false;
}

std::string TUser::FindCustomUserFieldItem(const std::string& id) const {
  for (const auto& field : FCampsAfegits) {
    if (field->IdId() == id) return field->Name();
  }
  // An empty result can also mean that the field exists with an empty value.
  return {};
}

std::int32_t TUsers::Find(const std::string& UserId) const {
  // A linear search that dereferences each entry up to the match, so the list must not hold null
  // pointers.
  for (std::size_t i = 0; i < user.size(); ++i) {
    if (user[i]->UserId() == UserId) return static_cast<std::int32_t>(i);
  }
  return -1;
}

void TTnaKey::Load(const Json& jv, std::int32_t _key) {
  bs2json::RequireObject(jv, "time-and-attendance key");
  FEnabled = bs2json::Boolean(jv, "enabled");
  // The key number comes from the caller, not from the JSON. It is set before "label" is read, so
  // a key without a label fails with its number already in place.
  FKey = _key;
  FName = bs2json::Text(jv, "label");
}

void TDevice::Load(const Json& jv) {
  bs2json::AsPlainError([&] {
    bs2json::RequireObject(jv, "device");
    FId = bs2json::Text(jv, "id");
    FName = bs2json::Text(jv, "name");
    FStatus = bs2json::Integer(jv, "status");
    FDeviceType.SetId(bs2json::Text(jv, "device_type_id.id"));
    FDeviceType.SetName(bs2json::Text(jv, "device_type_id.name"));
    // The group is optional and keeps its earlier id and name when absent, whereas Version and Lan
    // below are reset to "{}".
    if (bs2json::Has(jv, "device_group_id.id")) FDeviceGroup.SetId(bs2json::Text(jv, "device_group_id.id"));
    if (bs2json::Has(jv, "device_group_id.name")) FDeviceGroup.SetName(bs2json::Text(jv, "device_group_id.name"));
    const Json* version = bs2json::Find(jv, "version");
    FVersion = version ? version->dump() : "{}";
    const Json* lan = bs2json::Find(jv, "lan");
    FLan = lan ? lan->dump() : "{}";
    if (bs2json::Has(jv, "tna")) LoadTna(jv);
  });
}

void TDevice::LoadTna(const Json& jv) {
  // Indexing a const Json with a missing key is undefined, so the caller must first check that
  // "tna" exists, as Load does.
  bs2json::RequireObject(jv["tna"], "member \"tna\"");
  if (bs2json::Has(jv, "tna.mode")) FTnaMode = bs2json::Text(jv, "tna.mode");
  if (bs2json::Has(jv, "tna.fixed_code")) FTnaFixedCode = bs2json::Integer(jv, "tna.fixed_code");
  if (bs2json::Has(jv, "tna.required")) FTnaRequired = bs2json::Text(jv, "tna.required") == "true";
  const Json* keys = bs2json::Find(jv, "tna.tna_keys");
  if (keys == nullptr) return;
  if (!keys->is_array()) throw std::runtime_error("member \"tna.tna_keys\" is not an array");
  for (std::size_t i = 0; i < keys->size(); ++i) {
    // Keys are appended to those already held, so a second Load on the same device adds them
    // again.
    FtnaKeys.push_back(std::make_unique<TTnaKey>());
    try {
      // Keys count from 1 but the error text counts from 0: a failure in key 3 is reported as
      // tna.tna_keys[2].
      FtnaKeys.back()->Load((*keys)[i], static_cast<std::int32_t>(i + 1));
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("tna.tna_keys[{}]: {}", i, e.what()));
    }
  }
}
