// The BioStar 2 model: loading real-shaped replies, the sanitising setters, device-local event
// times and the reading rules (integers, Booleans, missing members, wrong kinds).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "BS2_API2_CustomTypes.h"
#include "BS2_API_CustomTypes.h"
#include "shared/ScopedZone.h"

namespace {

using bs2json::Json;
using ::testing::HasSubstr;

// Lets the tables write values as JSON source, which keeps the text "5" and the number 5 apart as
// two cases.
Json Parse(const std::string& text) { return Json::parse(text); }

// Compares instants as UTC text with milliseconds, so a mismatch prints as a readable date.
std::string Iso(bs2time::TimePoint t) { return bs2time::IsoUtcMs(t); }

// The message of the std::runtime_error that `fn` throws; fails the test when it throws none.
template <typename Fn>
std::string ErrorOf(Fn&& fn) {
  // Only std::runtime_error is caught. Another kind of exception leaves this function and
  // GoogleTest reports it as a failure of the test.
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // ADD_FAILURE is used because the ASSERT macros cannot stand in a function that returns a value.
  // The empty text returned afterwards also fails the caller's check for a message.
  ADD_FAILURE() << "no error thrown";
  return {};
}

// Appends whole byte sequences, so a multi-byte character is never broken. A count of zero gives
// an empty string.
std::string Repeat(const std::string& part, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += part;
  return s;
}

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

// ---------------------------------------------------------------- reading rules

TEST(Bs2JsonRules, IntegerTextsParseStrictly) {
  // `value` counts only when `ok` is true; the failing rows carry a dummy 0.
  struct Case {
    const char* json;
    bool ok;
    std::int32_t value;
  };
  // One sign and then digits only: blanks, a fraction, a hex prefix or a second sign all fail. The
  // range is that of 32 bits, so 2147483647 passes and 2147483648 must fail and not wrap to a
  // negative number.
  const std::vector<Case> cases = {
      {R"("5")", true, 5},       {"5", true, 5},           {R"("-7")", true, -7},
      {R"("+3")", true, 3},      {"2147483647", true, 2147483647},
      {R"("")", false, 0},       {R"("abc")", false, 0},   {R"(" 5")", false, 0},
      {R"("5 ")", false, 0},     {R"("1.5")", false, 0},   {"1.5", false, 0},
      {"2147483648", false, 0},  {"true", false, 0},       {"null", false, 0},
      {R"("0x10")", false, 0},   {R"("+-1")", false, 0},
  };
  for (const auto& c : cases) {
    Json row = Json::object({{"n", Parse(c.json)}});
    if (c.ok) {
      EXPECT_EQ(bs2json::Integer(row, "n"), c.value) << c.json;
    } else {
      // Calls the two steps separately. A null member counts as missing when it is looked up by
      // name, so the null row would not reach the integer check through Integer().
      std::string text = ErrorOf([&] { bs2json::IntegerOfText(bs2json::TextOf(row["n"], "n"), "n"); });
      EXPECT_THAT(text, HasSubstr("member \"n\" is not an integer")) << c.json;
    }
  }
}

TEST(Bs2JsonRules, BooleanParsingAcceptsWordsInAnyCaseAndIntegers) {
  struct Case {
    const char* json;
    bool ok;
    bool value;
  };
  // Any integer other than 0 is true, as -2 shows. Words must match as a whole, so "truex" and
  // "yes" fail, and an empty text is an error, not false.
  const std::vector<Case> cases = {
      {"true", true, true},       {"false", true, false},     {R"("TRUE")", true, true},
      {R"("False")", true, false}, {"0", true, false},         {R"("1")", true, true},
      {"-2", true, true},         {R"("yes")", false, false}, {R"("")", false, false},
      {R"("truex")", false, false},
  };
  for (const auto& c : cases) {
    Json row = Json::object({{"b", Parse(c.json)}});
    if (c.ok) {
      EXPECT_EQ(bs2json::Boolean(row, "b"), c.value) << c.json;
    } else {
      EXPECT_THAT(ErrorOf([&] { bs2json::Boolean(row, "b"); }), HasSubstr("member \"b\" is not a Boolean")) << c.json;
    }
  }
}

// Text() turns numbers and Booleans into their JSON text and refuses objects and arrays. The
// member "u" is the largest unsigned 64-bit value; it would lose its last digits if it went
// through a double. Each dot in a path steps into a nested object.
TEST(Bs2JsonRules, TextsOfValuesAndDottedPaths) {
  Json row = Parse(R"({"s":"x","i":12,"u":18446744073709551615,"b":false,"n":null,"o":{"p":{"q":7}},"a":[1]})");
  EXPECT_EQ(bs2json::Text(row, "s"), "x");
  EXPECT_EQ(bs2json::Text(row, "i"), "12");
  EXPECT_EQ(bs2json::Text(row, "u"), "18446744073709551615");
  EXPECT_EQ(bs2json::Text(row, "b"), "false");
  EXPECT_EQ(bs2json::Text(row, "o.p.q"), "7");
  // null counts as missing; a path through a non-object finds nothing
  EXPECT_FALSE(bs2json::Has(row, "n"));
  EXPECT_FALSE(bs2json::Has(row, "s.x"));
  EXPECT_FALSE(bs2json::Has(row, "o.p.r"));
  // Compared as a whole message: a missing member is reported with its full dotted path and not
  // just its last part.
  EXPECT_EQ(ErrorOf([&] { bs2json::Text(row, "o.p.r"); }), "member \"o.p.r\" is missing");
  EXPECT_THAT(ErrorOf([&] { bs2json::Text(row, "o"); }), HasSubstr("member \"o\" is an object"));
  EXPECT_THAT(ErrorOf([&] { bs2json::Text(row, "a"); }), HasSubstr("member \"a\" is an array"));
}

// The offending value has 10000 characters. The message must still name the member but stay under
// 120 characters, so a bad reply cannot flood the error text.
TEST(Bs2JsonRules, HugeValuesAreShortenedInErrorTexts) {
  Json row = Json::object({{"n", Repeat("9x", 5000)}});
  std::string text = ErrorOf([&] { bs2json::Integer(row, "n"); });
  EXPECT_THAT(text, HasSubstr("member \"n\" is not an integer"));
  EXPECT_LT(text.size(), 120u);
}

// ---------------------------------------------------------------- dates

TEST(Bs2Time, ParsesTheFormsBiostarSendsAndRejectsOthers) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: not a date-time
  };
  // An offset is subtracted to reach UTC: 05:35 at -03:30 gives 09:05. Without an offset the time
  // is taken as UTC, and a bare date is midnight. Fractions are padded or cut to milliseconds, so
  // .5 is 500 ms and .123456 is 123 ms. Impossible dates such as 30 February are refused and not
  // rolled over. Digits alone are refused too; user validity dates accept them as milliseconds in
  // a step of their own.
  const std::vector<Case> cases = {
      {"2024-03-01T09:05:00.000Z", "2024-03-01T09:05:00.000Z"},
      {"2024-03-01T09:05:00Z", "2024-03-01T09:05:00.000Z"},
      {"2024-03-01T09:05:00.5Z", "2024-03-01T09:05:00.500Z"},
      {"2024-03-01T09:05:00.123456Z", "2024-03-01T09:05:00.123Z"},
      {"2024-03-01T10:05:00.000+01:00", "2024-03-01T09:05:00.000Z"},
      {"2024-03-01T05:35:00-03:30", "2024-03-01T09:05:00.000Z"},
      {"2024-03-01T10:05:00+0100", "2024-03-01T09:05:00.000Z"},
      {"2024-03-01T11:05+02", "2024-03-01T09:05:00.000Z"},
      {"2024-03-01 09:05:00", "2024-03-01T09:05:00.000Z"},
      {"2024-03-01", "2024-03-01T00:00:00.000Z"},
      {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00.000Z"},
      {"2024-02-30T00:00:00Z", nullptr},
      {"2024-13-01T00:00:00Z", nullptr},
      {"2024-03-01T24:00:00Z", nullptr},
      {"2024-03-01T09:05:00.Z", nullptr},
      {"2024-03-01T09:05:00Zjunk", nullptr},
      {"2024-3-1", nullptr},
      {"", nullptr},
      {"1704067200000", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = bs2time::ParseIso8601(c.text);
    if (c.utc == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      // ASSERT leaves the test here, because the next line reads the optional, which is undefined
      // when it is empty.
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(Iso(*parsed), c.utc) << c.text;
    }
  }
}

// ---------------------------------------------------------------- names and setters

TEST(Bs2Names, CutAtFortyEightUtf16UnitsWithoutSplittingAPair) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The emoji takes two units: after 47 letters it would end at 49 and is dropped, after 46 it
  // ends at exactly 48 and stays. In the same way 25 emojis make 50 units and are cut to 24.
  const std::string a47 = Repeat("a", 47);
  const std::string a46 = Repeat("a", 46);
  const std::vector<Case> cases = {
      {Repeat("a", 60), Repeat("a", 48)},
      {Repeat("a", 48), Repeat("a", 48)},
      {a47 + kEmoji, a47},                        // the pair would straddle the cut: dropped whole
      {a46 + kEmoji + "b", a46 + kEmoji},         // the pair fits exactly
      {Repeat("\xC3\xA9", 50), Repeat("\xC3\xA9", 48)},  // é: two bytes, one unit
      {Repeat("\xE6\x97\xA5", 49), Repeat("\xE6\x97\xA5", 48)},  // 日: three bytes, one unit
      {Repeat(kEmoji, 25), Repeat(kEmoji, 24)},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeepFirstUtf16Units(c.in, kBiostarNameUnits), c.out) << c.in;
  }
}

// Each special character turns into exactly one blank, so the length does not change and blanks
// are neither merged nor trimmed: "Neil: Sr." becomes "Neil  Sr " with two blanks inside and one
// at the end.
TEST(Bs2Names, UserNameIsCutThenSpecialCharactersBecomeBlanks) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Ann O'Neil: Sr.", "Ann O Neil  Sr "},
      {"a.b'c\"d|e\\f/g*h?i:j\tk", "a b c d e f g h i j k"},
      {Repeat("x", 47) + ".tail beyond the cut", Repeat("x", 47) + " "},
      {Repeat("y", 47) + kEmoji + ".", Repeat("y", 47)},
      {"Zoë Dupont-Smith (HR)", "Zoë Dupont-Smith (HR)"},
  };
  for (const auto& c : cases) {
    TUser user;
    user.SetName(c.in);
    EXPECT_EQ(user.Name(), c.out) << c.in;
  }
  TUser sixty;
  // The first part has 13 units, so the input has 60, and 35 of the 47 letters fit into the 48.
  sixty.SetName("Maria.Garcia " + Repeat("n", 47));
  EXPECT_EQ(sixty.Name(), "Maria Garcia " + Repeat("n", 35));
}

// Colon, dot and slash stay, where a user name would get blanks. The prefix has 13 units here too,
// which leaves room for 35 letters.
TEST(Bs2Names, GroupNameIsOnlyCut) {
  T2UserGroup group;
  group.SetName("R&D: Lab.1 / " + Repeat("z", 50));
  EXPECT_EQ(group.Name(), "R&D: Lab.1 / " + Repeat("z", 35));
}

TEST(Bs2Names, EmailLosesSpecialCharactersAndKeepsDotAndAt) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Nothing takes the place of a removed character, so the address closes up: "ann.oneil+hr"
  // becomes "ann.oneilhr". A plus sign is removed here, though the phone number keeps it.
  const std::vector<Case> cases = {
      {"ann.oneil+hr@example.com", "ann.oneilhr@example.com"},
      {"a'b\"c|d\\e/f*g?h:i\tj@x.org", "abcdefghij@x.org"},
      {"   ", "   "},  // length otherwise unchanged: no trimming here
  };
  for (const auto& c : cases) {
    TUser user;
    user.SetEmail(c.in);
    EXPECT_EQ(user.Email(), c.out) << c.in;
  }
}

TEST(Bs2Names, PhoneKeepsDigitsAndPlus) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A plus is kept wherever it stands, not just in front. Digits after a word are kept as well, so
  // "ext 4" adds a 4 to the number. A text without digits or plus ends up empty.
  const std::vector<Case> cases = {
      {"+00 (11) 222-33-44", "+00112223344"},
      {"tel. 93 555 12 12 ext 4", "9355512124"},
      {"+34+600", "+34+600"},
      {"n/a", ""},
  };
  for (const auto& c : cases) {
    TUser user;
    user.SetPhoneNumber(c.in);
    EXPECT_EQ(user.PhoneNumber(), c.out) << c.in;
  }
}

TEST(Bs2Names, ValidityDatesAreClampedToTheYearsBiostarAccepts) {
  struct Case {
    const char* in;
    const char* stored;
  };
  // Both setters use the same limits. A value in the last second of 2037 is still inside and keeps
  // its .999, but anything from 2038 on is replaced by 23:59:59.000, which is slightly earlier
  // than the latest value accepted unchanged.
  const std::vector<Case> cases = {
      {"1999-05-01T10:00:00Z", "2001-01-01T00:00:00.000Z"},
      {"2000-12-31T23:59:59.999Z", "2001-01-01T00:00:00.000Z"},
      {"2001-01-01T00:00:00.000Z", "2001-01-01T00:00:00.000Z"},
      {"2037-06-30T00:00:00.000Z", "2037-06-30T00:00:00.000Z"},
      {"2037-12-31T23:59:59.999Z", "2037-12-31T23:59:59.999Z"},
      {"2038-01-01T00:00:00.000Z", "2037-12-31T23:59:59.000Z"},
      {"2040-03-01T12:00:00.000Z", "2037-12-31T23:59:59.000Z"},
      {"9999-12-31T00:00:00.000Z", "2037-12-31T23:59:59.000Z"},
  };
  for (const auto& c : cases) {
    TUser user;
    // The optional is read without a check because every text in the table is a valid date-time.
    user.SetStartDatetime(*bs2time::ParseIso8601(c.in));
    user.SetExpiryDatetime(*bs2time::ParseIso8601(c.in));
    EXPECT_EQ(Iso(user.StartDatetime()), c.stored) << c.in;
    EXPECT_EQ(Iso(user.ExpiryDatetime()), c.stored) << c.in;
  }
}

// ---------------------------------------------------------------- users

const char* kUserReply = R"({
  "user_id": "1042", "name": "Ann O'Neil: Sr.", "gender": "1", "birthday": "",
  "user_group_id": {"id": "7", "name": "Warehouse"},
  "disabled": "false",
  "start_datetime": "2001-01-01T00:00:00.00Z", "expiry_datetime": "2037-12-31T23:59:00.00Z",
  "email": "ann.oneil+work@example.com", "phone": "+34 (93) 555-12-12",
  "user_title": "Picker", "department": "Logistics",
  "photo_exists": "true", "photo": "iVBORw0KGgo=", "pin_exists": "true", "pin": "x1y2",
  "password_exists": "false",
  "fingerprint_template_count": "2", "face_count": "1", "visual_face_count": "0",
  "card_count": "2", "qr_count": "0", "mobile_count": "1", "last_modified": "58",
  "expired": "false",
  "user_custom_fields": [
    {"item": "ES-ACME", "custom_field": {"id": "3", "name": "ACCOUNT"}},
    {"item": "A-12", "custom_field": {"id": "5", "name": "LOCKER"}},
    {"item": "orphan", "custom_field": {"id": "9"}},
    {"item": "no field"}
  ],
  "cards": [
    {"id": "31", "card_id": "12345678", "display_card_id": "12345678", "status": "0",
     "is_blocked": "false", "is_assigned": "true", "mobile_card": "false",
     "card_type": {"id": "0", "name": "CSN", "type": "1"}},
    {"id": "32", "card_id": "ABC", "card_type": {"id": "x", "name": "Mobile", "type": "y"},
     "is_blocked": true, "mobile_card": "TRUE"},
    {"card_id": "no record id"},
    {"id": "33", "card_type": {"id": "10", "type": "300"}}
  ],
  "credentials": {"faces": []}
})";

// Load() passes the reply through the same cleaning as the setters, so the name, e-mail and phone
// come out changed. Counts arrive as texts and become integers, while flags such as "disabled" and
// "photo_exists" stay the texts that BioStar 2 sent.
TEST(Bs2User, LoadsAUserReplyWithCardsAndCustomFields) {
  TUser user;
  user.Load(Parse(kUserReply), true);
  EXPECT_EQ(user.UserId(), "1042");
  EXPECT_EQ(user.Name(), "Ann O Neil  Sr ");
  EXPECT_EQ(user.UserGroup().Id(), "7");
  EXPECT_EQ(user.UserGroup().Name(), "Warehouse");
  EXPECT_EQ(user.Disabled(), "false");
  EXPECT_EQ(Iso(user.StartDatetime()), "2001-01-01T00:00:00.000Z");
  EXPECT_EQ(Iso(user.ExpiryDatetime()), "2037-12-31T23:59:00.000Z");
  EXPECT_EQ(user.Email(), "ann.oneilwork@example.com");
  EXPECT_EQ(user.PhoneNumber(), "+34935551212");
  EXPECT_EQ(user.UserTitle(), "Picker");
  EXPECT_EQ(user.Department(), "Logistics");
  EXPECT_EQ(user.PhotoExist(), "true");
  EXPECT_EQ(user.Photo(), "iVBORw0KGgo=");
  EXPECT_EQ(user.PinExist(), "true");
  EXPECT_EQ(user.Pin(), "x1y2");
  EXPECT_EQ(user.PasswordExist(), "false");
  EXPECT_EQ(user.FingerprintTemplateCount(), 2);
  EXPECT_EQ(user.FaceCount(), 1);
  EXPECT_EQ(user.VisualFaceCount(), 0);
  EXPECT_EQ(user.CardCount(), 2);
  EXPECT_EQ(user.QrCount(), 0);
  EXPECT_EQ(user.MobileCount(), 1);
  EXPECT_EQ(user.LastModified(), 58);
  EXPECT_FALSE(user.Expired());

  ASSERT_EQ(user.CampsAfegits().size(), 2u);  // fields without a field name are skipped
  // Mind which getter holds what: IdId() is the id of the field (3), Id() is the name of the field
  // (ACCOUNT), and Name() is the value this user has in it (ES-ACME).
  EXPECT_EQ(user.CampsAfegits()[0]->IdId(), "3");
  EXPECT_EQ(user.CampsAfegits()[0]->Id(), "ACCOUNT");
  EXPECT_EQ(user.CampsAfegits()[0]->Name(), "ES-ACME");
  EXPECT_EQ(user.CampsAfegits()[1]->Id(), "LOCKER");

  ASSERT_EQ(user.Cards().size(), 3u);  // the card without "id" is skipped
  // The reference points into a card owned by the user, so it is valid only as long as `user`
  // keeps its cards. The ASSERT on the size above protects the indexing that follows.
  const TCard& csn = *user.Cards()[0];
  EXPECT_EQ(csn.Id(), "31");
  EXPECT_EQ(csn.CardId(), "12345678");
  EXPECT_EQ(csn.DisplayCardId(), "12345678");
  EXPECT_EQ(csn.Status(), 0);
  EXPECT_FALSE(csn.IsBlocked());
  EXPECT_TRUE(csn.IsAssigned());
  EXPECT_FALSE(csn.MobileCard());
  EXPECT_EQ(csn.TypeId(), TCard_Id::CardId_CSN);
  EXPECT_EQ(csn.TypeName(), "CSN");
  EXPECT_EQ(csn.TypeType(), 1);
  // Unusable numbers in "card_type" are tolerated: the card keeps its defaults for them and the
  // rest of it still loads. A card's "status" is stricter, since a bad one fails the whole load,
  // as the test of wrong member kinds shows.
  const TCard& odd = *user.Cards()[1];
  EXPECT_EQ(odd.TypeId(), TCard_Id::CardId_CSN);  // "x" is not an integer: unchanged
  EXPECT_EQ(odd.TypeType(), 0);
  EXPECT_EQ(odd.TypeName(), "Mobile");
  EXPECT_TRUE(odd.IsBlocked());     // JSON true has the text "true"
  EXPECT_FALSE(odd.MobileCard());   // only exactly "true" counts
  const TCard& future = *user.Cards()[2];
  EXPECT_EQ(static_cast<int>(future.TypeId()), 10);  // a newer type is not taken for CSN
  EXPECT_EQ(future.TypeType(), 0);                   // 300 is no byte: unchanged
}

// The second argument of Load() decides about the picture data only. "photo_exists" is read either
// way, so a caller can still tell that there is a photo to ask for.
TEST(Bs2User, PhotoOnlyWithThePhotoOption) {
  TUser user;
  user.Load(Parse(kUserReply), false);
  EXPECT_EQ(user.Photo(), "");
  EXPECT_EQ(user.PhotoExist(), "true");
}

TEST(Bs2User, MissingOptionalMembersKeepDefaultsAndCountsStartAtZero) {
  TUser user;
  // Values other than zero are set first, because on a fresh user a reset to 0 would look the same
  // as leaving the count alone.
  user.SetCardCount(9);
  user.SetQrCount(9);
  user.SetMobileCount(9);
  user.SetFaceCount(4);
  // null for "email" and "cards" must act like a missing member and must not fail as a wrong kind.
  user.Load(Parse(R"({"user_id":"7","name":"Bo","email":null,"cards":null})"), true);
  EXPECT_EQ(user.UserId(), "7");
  EXPECT_EQ(user.CardCount(), 0);
  EXPECT_EQ(user.QrCount(), 0);
  EXPECT_EQ(user.MobileCount(), 0);
  EXPECT_EQ(user.FaceCount(), 4);  // only the three counts are reset
  EXPECT_EQ(user.Disabled(), "false");
  EXPECT_EQ(user.Email(), "");
  EXPECT_TRUE(user.Cards().empty());
  EXPECT_TRUE(user.CampsAfegits().empty());
  EXPECT_EQ(user.UserGroup().Id(), "");
}

TEST(Bs2User, ValidityDatesFromIsoTextOrMilliseconds) {
  struct Case {
    const char* member;
    const char* stored;
  };
  // Milliseconds are accepted as a text or as a number and cut to whole seconds, so the 999 ms
  // vanish. The result is then limited to 2001 to 2037 like any other validity date. The two
  // values of 9 followed by 18 zeros still fit into 64 bits but lie far outside any calendar, so
  // they must end at the limits without overflowing on the way.
  const std::vector<Case> cases = {
      {R"("1704067200000")", "2024-01-01T00:00:00.000Z"},
      {"1704067200999", "2024-01-01T00:00:00.000Z"},  // whole seconds only
      {R"("2024-05-01T10:00:00+02:00")", "2024-05-01T08:00:00.000Z"},
      {R"("946684800000")", "2001-01-01T00:00:00.000Z"},  // 2000-01-01: clamped
      {R"("4102444800000")", "2037-12-31T23:59:59.000Z"},  // 2100-01-01: clamped
      {R"("-5000")", "2001-01-01T00:00:00.000Z"},
      {R"("9000000000000000000")", "2037-12-31T23:59:59.000Z"},
      {"-9000000000000000000", "2001-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    TUser user;
    user.Load(Parse(std::string(R"({"start_datetime":)") + c.member + "}"), false);
    EXPECT_EQ(Iso(user.StartDatetime()), c.stored) << c.member;
  }
}

TEST(Bs2User, WrongMemberKindsFailNamingTheMember) {
  struct Case {
    const char* body;
    const char* error;
  };
  // Present but unusable differs from missing: "last_modified" as an empty text fails, while
  // leaving it out does not. Errors inside a list get the zero-based position in front, as in
  // "cards[0]: ". The expiry date in the last row has 20 digits, which is more than 64 bits can
  // hold, so it is refused and not clamped.
  const std::vector<Case> cases = {
      {R"({"card_count":"two"})", "member \"card_count\" is not an integer: \"two\""},
      {R"({"last_modified":""})", "member \"last_modified\" is not an integer"},
      {R"({"expired":"maybe"})", "member \"expired\" is not a Boolean"},
      {R"({"name":{"first":"A"}})", "member \"name\" is an object"},
      {R"({"cards":{"id":"1"}})", "member \"cards\" is not an array"},
      {R"({"cards":[{"id":"1","status":"lost"}]})", "cards[0]: member \"status\" is not an integer"},
      {R"({"user_custom_fields":"x"})", "member \"user_custom_fields\" is not an array"},
      {R"({"user_group_id":"7"})", "member \"user_group_id\" is not a JSON object"},
      {R"({"start_datetime":"next week"})", "member \"start_datetime\" is neither an ISO 8601 date-time nor milliseconds"},
      {R"({"expiry_datetime":"99999999999999999999"})", "member \"expiry_datetime\" is neither"},
  };
  for (const auto& c : cases) {
    TUser user;
    EXPECT_THAT(ErrorOf([&] { user.Load(Parse(c.body), true); }), HasSubstr(c.error)) << c.body;
  }
  TUser user;
  // A reply that is no object at all has no member to name, so the message speaks of the user as a
  // whole.
  EXPECT_EQ(ErrorOf([&] { user.Load(Parse("[1,2]"), true); }), "user is not a JSON object");
}

// The arguments of AddCusomUserField are the name of the field, its id and the user's value, in
// that order, as the checks on the first field show. Fields with an id already present are added
// and not merged, so three calls give three fields.
TEST(Bs2User, CustomFieldLookups) {
  TUser user;
  user.AddCusomUserField("ACCOUNT", "3", "ES-ACME");
  user.AddCusomUserField("ACCOUNT", "3", "second with same id");
  user.AddCusomUserField("LOCKER", "5", "");
  ASSERT_EQ(user.CampsAfegits().size(), 3u);
  EXPECT_EQ(user.CampsAfegits()[0]->Id(), "ACCOUNT");
  EXPECT_EQ(user.CampsAfegits()[0]->IdId(), "3");

  // Leaves Id() empty on purpose. The lookups still match the field named ACCOUNT, so the name of
  // the field plays no part and only its id and value are compared.
  auto field = [](const char* id, const char* value) {
    TIdName f;
    f.SetIdId(id);
    f.SetName(value);
    return f;
  };
  EXPECT_TRUE(user.ExistsCusomUserField(field("3", "ES-ACME")));
  // The search stops at the first field with id 3, whose value is "ES-ACME". The second field does
  // hold the value asked for but is never considered.
  EXPECT_FALSE(user.ExistsCusomUserField(field("3", "second with same id")));  // first field decides
  EXPECT_FALSE(user.ExistsCusomUserField(field("3", "es-acme")));
  EXPECT_FALSE(user.ExistsCusomUserField(field("4", "ES-ACME")));
  EXPECT_TRUE(user.ExistsCusomUserField(field("5", "")));
  EXPECT_EQ(user.FindCustomUserFieldItem("3"), "ES-ACME");
  // An unknown id gives the same empty text as a field stored with an empty value.
  // ExistsCusomUserField is the call that tells the two apart.
  EXPECT_EQ(user.FindCustomUserFieldItem("4"), "");
}

// Ids are compared as texts, so "02" does not find "2". With a duplicate id the lowest index wins,
// and -1 means that nothing was found, so the result must be checked before it is used as an
// index.
TEST(Bs2User, UsersFindGivesTheFirstExactIndex) {
  TUsers users;
  for (const char* id : {"10", "2", "10"}) {
    users.user.push_back(std::make_unique<TUser>());
    users.user.back()->SetUserId(id);
  }
  EXPECT_EQ(users.Find("10"), 0);
  EXPECT_EQ(users.Find("2"), 1);
  EXPECT_EQ(users.Find("02"), -1);
  EXPECT_EQ(users.Find(""), -1);
}

// ---------------------------------------------------------------- devices

std::string TnaKeys(int count) {
  std::string keys;
  for (int i = 1; i <= count; ++i) {
    if (i > 1) keys += ",";
    // Keys are numbered from 1 and the odd ones are enabled. In the loaded vector, which counts
    // from 0, these are the even indexes, hence the `i % 2 == 0` in the test below.
    keys += R"({"enabled":")" + std::string(i % 2 ? "true" : "false") + R"(","label":"K)" + std::to_string(i) + "\"}";
  }
  return "[" + keys + "]";
}

// "version" and "lan" are kept as JSON text and not taken apart. The blank before "build" is gone
// in the result, so the text is written anew from the parsed object, with the members in the order
// they came.
TEST(Bs2Device, LoadsADeviceRowWithItsKeysAndMode) {
  std::string row = R"({"id":"541234567","name":"Entrance BioStation","status":"1",
    "device_type_id":{"id":"10","name":"BioStation 2"},
    "device_group_id":{"id":"1","name":"All Devices"},
    "version":{"firmware":"1.9.0","kernel":"", "build":2},
    "lan":{"ip":"192.168.0.50","port":"51211","enable_dhcp":"false"},
    "tna":{"mode":"2","fixed_code":"3","required":"true","tna_keys":)" + TnaKeys(16) + "}}";
  TDevice device;
  device.Load(Parse(row));
  EXPECT_EQ(device.Id(), "541234567");
  EXPECT_EQ(device.Name(), "Entrance BioStation");
  EXPECT_EQ(device.Status(), 1);
  EXPECT_EQ(device.DeviceType().Id(), "10");
  EXPECT_EQ(device.DeviceType().Name(), "BioStation 2");
  EXPECT_EQ(device.DeviceGroup().Id(), "1");
  EXPECT_EQ(device.DeviceGroup().Name(), "All Devices");
  EXPECT_EQ(device.Version(), R"({"firmware":"1.9.0","kernel":"","build":2})");  // server order kept
  EXPECT_EQ(device.Lan(), R"({"ip":"192.168.0.50","port":"51211","enable_dhcp":"false"})");
  EXPECT_EQ(device.TnaMode(), "2");
  EXPECT_EQ(device.TnaFixedCode(), 3);
  EXPECT_TRUE(device.TnaRequired());
  ASSERT_EQ(device.tnaKeys().size(), 16u);
  for (int i = 0; i < 16; ++i) {
    // The row gives its keys no number. Key() follows from the position in the list, starting at
    // 1.
    EXPECT_EQ(device.tnaKeys()[i]->Key(), i + 1);
    EXPECT_EQ(device.tnaKeys()[i]->Name(), "K" + std::to_string(i + 1));
    EXPECT_EQ(device.tnaKeys()[i]->Enabled(), i % 2 == 0);
  }
}

// Without "version" and "lan" the device holds "{}" and not an empty text, so what it returns is
// still a JSON object. A missing "tna" leaves the mode empty, the code 0 and no keys.
TEST(Bs2Device, OptionalPartsMissing) {
  TDevice device;
  device.Load(Parse(R"({"id":"7","name":"Old reader [OLD]","status":0,"device_type_id":{"id":"2","name":"BioEntry"}})"));
  EXPECT_EQ(device.Version(), "{}");
  EXPECT_EQ(device.Lan(), "{}");
  EXPECT_EQ(device.DeviceGroup().Id(), "");
  EXPECT_EQ(device.TnaMode(), "");
  EXPECT_EQ(device.TnaFixedCode(), 0);
  EXPECT_FALSE(device.TnaRequired());
  EXPECT_TRUE(device.tnaKeys().empty());
}

TEST(Bs2Device, TnaRequiredOnlyForTheTextTrue) {
  struct Case {
    const char* required;
    bool value;
  };
  // This flag is compared with the exact text "true", so "True" and 1 count as false and raise no
  // error. The "enabled" flag of a key is read as a real Boolean instead and fails on an unknown
  // word.
  const std::vector<Case> cases = {{R"("true")", true}, {"true", true}, {R"("True")", false}, {"1", false}, {R"("false")", false}};
  for (const auto& c : cases) {
    TDevice device;
    device.Load(Parse(std::string(R"({"id":"1","name":"n","status":"1","device_type_id":{"id":"1","name":"t"},"tna":{"required":)") +
                      c.required + "}}"));
    EXPECT_EQ(device.TnaRequired(), c.value) << c.required;
  }
}

TEST(Bs2Device, FailuresNameTheMember) {
  // Completes a row with a valid device type, so that each case is broken in one place only and
  // the error can come from nowhere else.
  const std::string type = R"("device_type_id":{"id":"1","name":"t"})";
  struct Case {
    std::string row;
    const char* error;
  };
  // The type is looked up by dotted path, so leaving out the whole object is reported as
  // "device_type_id.id" missing and not as a missing "device_type_id". Members of "tna" are
  // optional, but once present they must have the right kind.
  const std::vector<Case> cases = {
      {R"({"name":"n","status":"1",)" + type + "}", "member \"id\" is missing"},
      {R"({"id":"1","name":"n","status":"online",)" + type + "}", "member \"status\" is not an integer: \"online\""},
      {R"({"id":"1","name":"n","status":"1"})", "member \"device_type_id.id\" is missing"},
      {R"({"id":"1","name":"n","status":"1","device_type_id":{"id":"1"}})", "member \"device_type_id.name\" is missing"},
      {R"({"id":"1","name":"n","status":"1",)" + type + R"(,"tna":"on"})", "member \"tna\" is not a JSON object"},
      {R"({"id":"1","name":"n","status":"1",)" + type + R"(,"tna":{"fixed_code":"x"}})", "member \"tna.fixed_code\" is not an integer"},
      {R"({"id":"1","name":"n","status":"1",)" + type + R"(,"tna":{"tna_keys":{}}})", "member \"tna.tna_keys\" is not an array"},
  };
  for (const auto& c : cases) {
    TDevice device;
    EXPECT_THAT(ErrorOf([&] { device.Load(Parse(c.row)); }), HasSubstr(c.error)) << c.row;
  }
}

// A key joins the device's list before it is filled, and a failure undoes nothing. The second key
// is therefore in the list without a name and the third is never reached. The index in the message
// counts from 0, so [1] is the second key.
TEST(Bs2Device, AKeyThatFailsStaysHalfFilledAndFailsTheLoad) {
  TDevice device;
  std::string row = R"({"id":"1","name":"n","status":"1","device_type_id":{"id":"1","name":"t"},
    "tna":{"tna_keys":[{"enabled":"true","label":"In"},{"enabled":"sometimes","label":"Out"},{"enabled":"true","label":"X"}]}})";
  EXPECT_EQ(ErrorOf([&] { device.Load(Parse(row)); }), "tna.tna_keys[1]: member \"enabled\" is not a Boolean: \"sometimes\"");
  ASSERT_EQ(device.tnaKeys().size(), 2u);
  EXPECT_EQ(device.tnaKeys()[0]->Name(), "In");
  EXPECT_EQ(device.tnaKeys()[1]->Name(), "");

  TDevice noLabel;
  std::string row2 = R"({"id":"1","name":"n","status":"1","device_type_id":{"id":"1","name":"t"},"tna":{"tna_keys":[{"enabled":"true"}]}})";
  EXPECT_EQ(ErrorOf([&] { noLabel.Load(Parse(row2)); }), "tna.tna_keys[0]: member \"label\" is missing");
}

// ---------------------------------------------------------------- events

Json EventRow(const std::string& datetime, const std::string& timezone, const std::string& isDst,
              const std::string& deviceName) {
  Json row = Parse(R"({"id":"8812","server_datetime":"2024-07-01T08:00:02.000Z","hint":"00112233",
    "user_id":{"user_id":"1042","name":"Ann"},"user_group_id":{"id":"7","name":"Warehouse"},
    "event_type_id":{"code":"4867"},"tna_key":"2"})");
  row["datetime"] = datetime;
  row["device_id"] = Json::object({{"id", "541234567"}, {"name", deviceName}});
  // `timezone` is JSON source and is parsed, `isDst` is stored as a plain text. An empty argument
  // leaves the member out altogether, which the fallback tests use.
  if (!timezone.empty()) row["timezone"] = Parse(timezone);
  if (!isDst.empty()) row["is_dst"] = isDst;
  return row;
}

TEST(Bs2Event, DeviceLocalTimeFromTheRowsZone) {
  struct Case {
    const char* datetime;
    const char* timezone;
    const char* isDst;
    const char* local;
  };
  // The offset is the hours plus 30 minutes when "half" is 1, then the sign, then one hour for
  // daylight time. Hour 3 with half and negative gives -03:30, so 08:00 UTC becomes 04:30. Hour 12
  // with half and daylight time gives +13:30, so 08:00 becomes 21:30.
  const std::vector<Case> cases = {
      {"2024-07-01T08:00:00.000Z", R"({"hour":"1","half":"0","negative":"0"})", "1", "2024-07-01T10:00:00.000+02:00"},
      {"2024-07-01T08:00:00.000Z", R"({"hour":"3","half":"1","negative":"1"})", "0", "2024-07-01T04:30:00.000-03:30"},
      {"2024-07-01T08:00:00.000Z", R"({"hour":"5","half":"1","negative":"0"})", "0", "2024-07-01T13:30:00.000+05:30"},
      // the daylight hour is added after the sign: -5 h + 1 h
      {"2024-07-01T08:00:00.000Z", R"({"hour":"5","half":"0","negative":"1"})", "1", "2024-07-01T04:00:00.000-04:00"},
      {"2024-07-01T08:00:00.000Z", R"({"hour":"0","half":"0","negative":"0"})", "0", "2024-07-01T08:00:00.000+00:00"},
      // only exactly "1" is negative
      {"2024-07-01T08:00:00.000Z", R"({"hour":"2","half":"0","negative":"true"})", "0", "2024-07-01T10:00:00.000+02:00"},
      // crossing midnight and a month; the instant may come with its own offset
      {"2024-06-30T23:30:00.250Z", R"({"hour":9,"half":0,"negative":0})", "0", "2024-07-01T08:30:00.250+09:00"},
      {"2024-07-01T10:00:00+02:00", R"({"hour":"1","half":"0","negative":"1"})", "0", "2024-07-01T07:00:00.000-01:00"},
      {"2024-07-01T08:00:00Z", R"({"hour":"12","half":"1","negative":"0"})", "1", "2024-07-01T21:30:00.000+13:30"},
  };
  for (const auto& c : cases) {
    // GetDatetimeZone is static and works on the raw row, so no event has to be loaded first.
    EXPECT_EQ(TMarcatge::GetDatetimeZone(EventRow(c.datetime, c.timezone, c.isDst, "Entrance")), c.local)
        << c.timezone << " dst " << c.isDst;
  }
}

TEST(Bs2Event, ComputersZoneWhenTheDeviceZoneIsUnknownOrOld) {
  // Sets the computer's zone for this test, since the expected texts would otherwise depend on the
  // machine. Madrid is at +02:00 in July and +01:00 in January, so the offset must be the one in
  // force at the time of the event.
  ScopedZone zone("Europe/Madrid");
  // A usable device zone of +05:30. If it were applied by mistake, the result would be 13:30 and
  // not Madrid's 10:00, so a missed fallback cannot go unnoticed.
  const std::string tz = R"({"hour":"5","half":"1","negative":"0"})";
  struct Case {
    Json row;
    const char* why;
  };
  std::vector<Case> cases = {
      {EventRow("2024-07-01T08:00:00.000Z", tz, "0", "Hall [OLD] reader"), "[OLD] in the name"},
      {EventRow("2024-07-01T08:00:00.000Z", "", "0", "Hall"), "no timezone"},
      {EventRow("2024-07-01T08:00:00.000Z", tz, "", "Hall"), "no is_dst"},
      {EventRow("2024-07-01T08:00:00.000Z", R"({"hour":"five","half":"1","negative":"0"})", "0", "Hall"), "hour not an integer"},
      {EventRow("2024-07-01T08:00:00.000Z", R"({"hour":"5","half":"1"})", "0", "Hall"), "no negative"},
      {EventRow("2024-07-01T08:00:00.000Z", R"({"hour":"2147483647","half":"1","negative":"0"})", "1", "Hall"),
       "offset beyond a day"},
  };
  // Without a name it cannot be known whether the device is marked [OLD], so its zone is not used
  // even though it is complete.
  Json noDeviceName = EventRow("2024-07-01T08:00:00.000Z", tz, "0", "Hall");
  noDeviceName["device_id"].erase("name");
  cases.push_back({noDeviceName, "no device name"});
  for (const auto& c : cases) {
    EXPECT_EQ(TMarcatge::GetDatetimeZone(c.row), "2024-07-01T10:00:00.000+02:00") << c.why;
  }
  // winter time of the same computer zone
  EXPECT_EQ(TMarcatge::GetDatetimeZone(EventRow("2024-01-15T08:00:00.000Z", tz, "0", "[OLD]")),
            "2024-01-15T09:00:00.000+01:00");
}

// Newfoundland is at -03:30 in January, so 12:00 UTC becomes 08:30. A negative offset that is not
// a whole number of hours goes wrong easily when hours and minutes are split, for example as
// -04:30.
TEST(Bs2Event, HalfHourComputerZoneInTheFallback) {
  ScopedZone zone("America/St_Johns");
  EXPECT_EQ(TMarcatge::GetDatetimeZone(EventRow("2024-01-15T12:00:00.000Z", "", "0", "Hall")),
            "2024-01-15T08:30:00.000-03:30");
}

TEST(Bs2Event, LoadsAnEventRow) {
  // With the computer at UTC, the +02:00 expected below can only come from the row's own zone and
  // daylight flag.
  ScopedZone zone("UTC");
  TMarcatge event;
  event.Load(EventRow("2024-07-01T08:00:00.000Z", R"({"hour":"1","half":"0","negative":"0"})", "1", "Entrance"));
  EXPECT_EQ(event.Id(), 8812);
  EXPECT_EQ(event.Index(), 0);
  // The two server times are kept as the texts received; only the device-local time is calculated.
  // The row has no door, so that part stays empty, and Index() is still 0 after loading.
  EXPECT_EQ(event.Datetime(), "2024-07-01T08:00:00.000Z");
  EXPECT_EQ(event.ServerDatetime(), "2024-07-01T08:00:02.000Z");
  EXPECT_EQ(event.DatetimeZone(), "2024-07-01T10:00:00.000+02:00");
  EXPECT_EQ(event.TnaKey(), 2);
  EXPECT_EQ(event.Hint(), "00112233");
  EXPECT_EQ(event.User().Id(), "1042");
  EXPECT_EQ(event.User().Name(), "Ann");
  EXPECT_EQ(event.UserGroup().Id(), "7");
  EXPECT_EQ(event.UserGroup().Name(), "Warehouse");
  EXPECT_EQ(event.Device().Id(), "541234567");
  EXPECT_EQ(event.Device().Name(), "Entrance");
  EXPECT_EQ(event.Door().Id(), "");
  EXPECT_EQ(event.EventType().Code(), 0);  // not filled from the row
  EXPECT_EQ(event.TType(), "");
}

// Every unusable key, even an object, becomes 0 and the event still loads. The event's "id" is
// treated strictly, as the test of rows that cannot load shows.
TEST(Bs2Event, TnaKeyFallsBackToZero) {
  struct Case {
    const char* key;  // nullptr: member missing
    std::int32_t value;
  };
  const std::vector<Case> cases = {{R"("5")", 5}, {"7", 7}, {nullptr, 0}, {R"("")", 0}, {R"("in")", 0},
                                   {"null", 0}, {R"({"k":1})", 0}, {"1.5", 0}};
  for (const auto& c : cases) {
    Json row = EventRow("2024-07-01T08:00:00.000Z", "", "", "D");
    // EventRow always adds a key of "2", so it is removed first; otherwise the case without a key
    // would read 2.
    row.erase("tna_key");
    if (c.key) row["tna_key"] = Parse(c.key);
    TMarcatge event;
    event.Load(row);
    EXPECT_EQ(event.TnaKey(), c.value) << (c.key ? c.key : "missing");
  }
}

// The names may be missing but the ids may not once the object is there. "server_datetime" is just
// "s" here and still loads, because it is taken as text and not checked as a date, unlike
// "datetime".
TEST(Bs2Event, NamesOfUserGroupAndDeviceMayBeMissing) {
  Json row = Parse(R"({"id":1,"server_datetime":"s","datetime":"2024-07-01T08:00:00Z","hint":"",
    "user_id":{"user_id":"5"},"user_group_id":{"id":"2"},"device_id":{"id":"9"}})");
  TMarcatge event;
  event.Load(row);
  EXPECT_EQ(event.User().Id(), "5");
  EXPECT_EQ(event.User().Name(), "");
  EXPECT_EQ(event.UserGroup().Name(), "");
  EXPECT_EQ(event.Device().Id(), "9");
  EXPECT_EQ(event.Device().Name(), "");

  // The user, group and device objects may be missing altogether. The event then loads with empty
  // ids.
  Json bare = Parse(R"({"id":2,"server_datetime":"s","datetime":"2024-07-01T08:00:00Z","hint":"h"})");
  TMarcatge system;
  system.Load(bare);
  EXPECT_EQ(system.User().Id(), "");
  EXPECT_EQ(system.Device().Id(), "");
}

TEST(Bs2Event, RowsThatCannotLoad) {
  // Both helpers start from a row that loads and spoil a single member, so the expected error can
  // have only one cause.
  auto without = [](const char* member) {
    Json row = EventRow("2024-07-01T08:00:00.000Z", "", "", "D");
    row.erase(member);
    return row;
  };
  auto with = [](const char* member, const char* value) {
    Json row = EventRow("2024-07-01T08:00:00.000Z", "", "", "D");
    row[member] = Parse(value);
    return row;
  };
  struct Case {
    Json row;
    const char* error;
  };
  // A "user_id" object without its inner id fails, although a row without any "user_id" loads: an
  // object that is present must be usable.
  const std::vector<Case> cases = {
      {without("hint"), "member \"hint\" is missing"},
      {without("id"), "member \"id\" is missing"},
      {without("server_datetime"), "member \"server_datetime\" is missing"},
      {without("datetime"), "member \"datetime\" is missing"},
      {with("id", R"("8a")"), "member \"id\" is not an integer"},
      {with("datetime", R"("yesterday")"), "member \"datetime\" is not an ISO 8601 date-time"},
      {with("user_id", R"({"name":"Ann"})"), "member \"user_id.user_id\" is missing"},
      {with("user_group_id", R"({"name":"G"})"), "member \"user_group_id.id\" is missing"},
      {with("device_id", R"({"name":"D"})"), "member \"device_id.id\" is missing"},
      {with("hint", R"(["a"])"), "member \"hint\" is an array"},
  };
  for (const auto& c : cases) {
    TMarcatge event;
    EXPECT_THAT(ErrorOf([&] { event.Load(c.row); }), HasSubstr(c.error)) << c.row.dump();
  }
  TMarcatge event;
  EXPECT_EQ(ErrorOf([&] { event.Load(Parse(R"("row")")); }), "event is not a JSON object");
}

TEST(Bs2Event, DatetimeBiggerKeepsTheLaterText) {
  struct Case {
    const char* own;
    const char* other;
    const char* result;
  };
  // The comparison is between instants, but the result is one of the two texts, unchanged. When
  // both mean the same instant the other text wins, which is why the fourth row returns the
  // spelling with +00:00. If either text is not a date, or the other is empty, the event's own
  // text is returned as it is, even "garbage".
  const std::vector<Case> cases = {
      {"2024-01-01T10:00:00.000Z", "", "2024-01-01T10:00:00.000Z"},
      {"2024-01-01T10:00:00.001Z", "2024-01-01T10:00:00.000Z", "2024-01-01T10:00:00.001Z"},
      {"2024-01-01T09:59:59.999Z", "2024-01-01T10:00:00.000Z", "2024-01-01T10:00:00.000Z"},
      {"2024-01-01T10:00:00.000Z", "2024-01-01T10:00:00.000+00:00", "2024-01-01T10:00:00.000+00:00"},
      {"2024-01-01T10:00:00Z", "2024-01-01T11:30:00+01:00", "2024-01-01T11:30:00+01:00"},  // 10:30 UTC
      {"2024-01-01T10:00:00Z", "2024-01-01T10:30:00+01:00", "2024-01-01T10:00:00Z"},      // 09:30 UTC
      {"2024-01-01T10:00:00.000Z", "2020-01-01T00:00:00.000+00:00", "2024-01-01T10:00:00.000Z"},
      {"2024-01-01T10:00:00.000Z", "not a date", "2024-01-01T10:00:00.000Z"},
      {"garbage", "2024-01-01T10:00:00.000Z", "garbage"},
  };
  for (const auto& c : cases) {
    TMarcatge event;
    event.SetDatetime(c.own);
    EXPECT_EQ(event.DatetimeBigger(c.other), c.result) << c.own << " vs " << c.other;
  }
}

TEST(Bs2Event, HintBiggerComparesAsNumbers) {
  struct Case {
    const char* own;
    const char* other;
    bool bigger;
  };
  // A comparison as text would put "99" above "100". The 20-digit hints that differ only in the
  // last digit would be equal as doubles, and 22345678901234560000 is more than an unsigned 64-bit
  // integer can hold. Equal hints are not bigger, and a hint that is not a number gives false.
  const std::vector<Case> cases = {
      {"100", "99", true},
      {"99", "100", false},
      {"12345678901234567890", "12345678901234567889", true},
      {"12345678901234567889", "12345678901234567890", false},
      {"22345678901234560000", "12345678901234569999", true},
      {"5", "5", false},
      {"ab", "12", false},
  };
  for (const auto& c : cases) {
    TMarcatge event;
    event.SetHint(c.own);
    EXPECT_EQ(event.HintBigger(c.other), c.bigger) << c.own << " vs " << c.other;
  }
}

TEST(Bs2Event, DatetimeZoneFormatInTheComputersZone) {
  ScopedZone zone("Europe/Madrid");
  TMarcatge event;
  event.SetDatetimeZone("2024-07-01T04:30:05.042-03:30");  // 08:00:05 UTC
  // The stored text is read with its own offset and shown in the computer's zone: 08:00:05 UTC is
  // 10:00:05 in Madrid in summer. The milliseconds are kept.
  EXPECT_EQ(event.DatetimeZoneFormat("yyyy-mm-dd hh:nn:ss.zzz"), "2024-07-01 10:00:05.042");
  // "m" depends on its place: after the day it is the month without a leading zero, after the hour
  // "mm" means minutes. Text in single quotes is copied, so the last "h" is not read as an hour.
  EXPECT_EQ(event.DatetimeZoneFormat("d/m/yy h:mm 'h'"), "1/7/24 10:00 h");
  event.SetDatetimeZone("");
  // An event without a device-local time cannot be formatted, and the error names the empty
  // property.
  EXPECT_THAT(ErrorOf([&] { event.DatetimeZoneFormat("yyyy"); }), HasSubstr("DatetimeZone"));
}

// ---------------------------------------------------------------- groups, formats, types

TEST(Bs2Groups, PlaceInTheTreeOnlyWithDepth) {
  struct Case {
    const char* row;
    const char* id;
    std::int32_t depth;
    const char* parentId;
    const char* parentName;
  };
  // With a depth but no parent id, a group becomes its own parent, so "1" is listed under "1".
  // Code that walks up the tree must stop there or it would never end. In the fifth row the parent
  // has a name but no id, and the name is ignored as well. Without a depth the parent is not read
  // at all and both parent texts stay empty.
  const std::vector<Case> cases = {
      {R"({"id":"1","name":"All Users","depth":"0"})", "1", 0, "1", ""},
      {R"({"id":"1","name":"All Users","depth":"0","parent_id":null})", "1", 0, "1", ""},
      {R"({"id":"12","name":"Warehouse","depth":"2","parent_id":{"id":"4","name":"ACME"}})", "12", 2, "4", "ACME"},
      {R"({"id":12,"name":"W","depth":2,"parent_id":{"id":4}})", "12", 2, "4", ""},
      {R"({"id":"12","name":"W","depth":"1","parent_id":{"name":"ACME"}})", "12", 1, "12", ""},
      {R"({"id":"12","name":"W","parent_id":{"id":"4","name":"ACME"}})", "12", 0, "", ""},
  };
  for (const auto& c : cases) {
    T2UserGroup group;
    group.Load(Parse(c.row));
    EXPECT_EQ(group.Id(), c.id) << c.row;
    EXPECT_EQ(group.Depth(), c.depth) << c.row;
    EXPECT_EQ(group.ParentId(), c.parentId) << c.row;
    EXPECT_EQ(group.ParentName(), c.parentName) << c.row;
  }
  T2UserGroup bad;
  EXPECT_THAT(ErrorOf([&] { bad.Load(Parse(R"({"id":"3","depth":"deep"})")); }),
              HasSubstr("member \"depth\" is not an integer"));
}

// The name is matched exactly, including case and trailing blanks. Groups 4 and 6 share a name and
// the first one listed is found. An unknown name gives an empty id.
TEST(Bs2Groups, LoadedNameIsCutAndFindIdIsExact) {
  T2UserGroups groups;
  for (const char* row : {R"({"id":"4","name":"ACME"})", R"({"id":"5","name":"acme"})", R"({"id":"6","name":"ACME"})"}) {
    groups.userGroup.push_back(std::make_unique<T2UserGroup>());
    groups.userGroup.back()->Load(Parse(row));
  }
  groups.userGroup.push_back(std::make_unique<T2UserGroup>());
  groups.userGroup.back()->Load(Json::object({{"id", "7"}, {"name", Repeat("g", 47) + kEmoji}}));
  EXPECT_EQ(groups.FindId("ACME"), "4");
  EXPECT_EQ(groups.FindId("acme"), "5");
  EXPECT_EQ(groups.FindId("ACME "), "");
  // The loaded name lost its emoji in the cut, so a name from elsewhere must be cut the same way
  // before the lookup, or group 7 would not be found.
  EXPECT_EQ(groups.FindId(KeepFirstUtf16Units(Repeat("g", 47) + kEmoji, kBiostarNameUnits)), "7");

  TUserGroups flat;
  flat.userGroup.push_back(std::make_unique<TIdName>());
  // The "description" is not a member this type reads, and it must not disturb the load. The
  // numeric id 1 is stored as the text "1".
  flat.userGroup.back()->Load(Parse(R"({"id":1,"name":"All Users","description":"x"})"));
  EXPECT_EQ(flat.FindId("All Users"), "1");
  EXPECT_EQ(flat.FindId("all users"), "");
}

// Loading into an object already in use replaces only the members in the row, so old values
// survive beside new ones. The row's "id" goes to Id() and leaves IdId() alone.
TEST(Bs2Groups, IdNameLoadTouchesOnlyWhatIsPresent) {
  TIdName item;
  item.SetIdId("keep");
  item.SetName("old");
  item.Load(Parse(R"({"id":55})"));
  EXPECT_EQ(item.Id(), "55");
  EXPECT_EQ(item.Name(), "old");
  EXPECT_EQ(item.IdId(), "keep");
  EXPECT_THAT(ErrorOf([&] { item.Load(Parse(R"({"name":{"x":1}})")); }), HasSubstr("member \"name\" is an object"));
}

TEST(Bs2Types, EventTypesAndWiegandFormats) {
  TEventType type;
  // The raw string uses the delimiter J because the description ends in a closing bracket followed
  // by a quote, which would end a plain raw string early.
  type.Load(Parse(R"J({"code":"4867","name":"VERIFY_SUCCESS_CARD","description":"1:1 authentication succeeded (Card)",
                      "alterable":"FALSE","enable_alert":1,"extra":{"x":1}})J"));
  EXPECT_EQ(type.Code(), 4867);
  EXPECT_EQ(type.Name(), "VERIFY_SUCCESS_CARD");
  EXPECT_EQ(type.Description(), "1:1 authentication succeeded (Card)");
  // These flags are read as full Booleans, so "FALSE" in capitals and the number 1 both count, and
  // a word like "no" fails. The unknown "extra" object is skipped.
  EXPECT_FALSE(type.Alterable());
  EXPECT_TRUE(type.EnableAlert());
  EXPECT_EQ(type.MessageKey(), "");
  TEventType badType;
  EXPECT_THAT(ErrorOf([&] { badType.Load(Parse(R"({"code":"4867","alterable":"no"})")); }),
              HasSubstr("member \"alterable\" is not a Boolean"));

  TWiegandFormat format;
  format.Load(Parse(R"({"id":"0","name":"26 bit SIA Standard-H10301","length":"26"})"));
  EXPECT_EQ(format.Id(), "0");
  EXPECT_EQ(format.Name(), "26 bit SIA Standard-H10301");
  EXPECT_EQ(format.Description(), "");
  EXPECT_EQ(format.Length(), 26);
  // Uses the format loaded above. A "length" that is not an integer is an error and not a silent
  // 0.
  EXPECT_THAT(ErrorOf([&] { format.Load(Parse(R"({"length":"long"})")); }), HasSubstr("member \"length\""));
}

}  // namespace
