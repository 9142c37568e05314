// The BioStar 2 client against the fake BioStar 2: user groups, cards, devices and HTTPS.
#include "TDM_BS2API.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "shared/TDM_BS2APITestFixture.h"

namespace {

using namespace bs2test;

// ---------------------------------------------------------------------------------------------
// User groups

class BS2GroupTest : public BS2ClientTest {
 protected:
  // Group ids of the chain All Users > Top > Middle > Bottom (depths 1 to 3).
  void SeedChain() {
    // The id is left empty and the one returned becomes the parent of the next group, so the chain
    // has to be added from the top down. Id "1" is All Users.
    top = fake.AddUserGroup({"", "Top", "1", std::nullopt});
    middle = fake.AddUserGroup({"", "Middle", top, std::nullopt});
    bottom = fake.AddUserGroup({"", "Bottom", middle, std::nullopt});
    LogIn();
  }

  // Empty until SeedChain has run, as the fake gives out the ids.
  std::string top, middle, bottom;
};

// The root is its own parent at depth 0, so code that climbs by parent id must not wait for an
// empty parent. The four groups are All Users and the three of the chain.
TEST_F(BS2GroupTest, AllGroupsLoadWithTheirPlaceInTheTree) {
  SeedChain();
  T2UserGroups groups;
  api.BS2_getUserGroups(response, groups);

  EXPECT_EQ(OnlyRequest().target, "/api/user_groups");
  EXPECT_TRUE(response.ok);
  ASSERT_EQ(groups.userGroup.size(), 4u);
  EXPECT_EQ(groups.FindId("Middle"), middle);
  // Groups are picked by id, so the order of the reply does not matter here.
  for (const auto& group : groups.userGroup) {
    if (group->Id() == "1") {
      EXPECT_EQ(group->Depth(), 0);
      EXPECT_EQ(group->ParentId(), "1");
    }
    if (group->Id() == bottom) {
      EXPECT_EQ(group->Depth(), 3);
      EXPECT_EQ(group->ParentId(), middle);
      EXPECT_EQ(group->ParentName(), "Middle");
    }
  }
}

// An empty JSON object as the search body asks for all groups. The second half sends a row whose
// id is an object: loading raises, and the list keeps the good group plus the one that was being
// loaded. After a failure, the last entry may therefore be incomplete.
TEST_F(BS2GroupTest, GroupSearchListsEveryGroupByIdAndName) {
  SeedChain();
  TUserGroups groups;
  api.getUserGroups(response, groups);

  auto request = OnlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v2/user_groups/search");
  EXPECT_EQ(request.body, "{}");
  EXPECT_TRUE(response.ok);
  std::vector<std::string> rows;
  for (const auto& group : groups.userGroup) rows.push_back(group->Id() + " " + group->Name());
  EXPECT_EQ(rows, (std::vector<std::string>{"1 All Users", top + " Top", middle + " Middle", bottom + " Bottom"}));
  EXPECT_EQ(groups.FindId("Bottom"), bottom);

  fake.FailWith("POST", "v2/user_groups/search", 200,
                R"({"UserGroupCollection":{"rows":[{"id":1,"name":"A"},{"id":{"x":1}}]},"Response":{"code":"0"}})");
  TUserGroups partial;
  response.ok = true;
  EXPECT_NE(FailureOf([&] { api.getUserGroups(response, partial); }).text.find("BioStar 2 POST v2/user_groups/search"),
            std::string::npos);
  EXPECT_EQ(partial.userGroup.size(), 2u) << "a group is appended before it is loaded";
  EXPECT_EQ(partial.userGroup[0]->Name(), "A");
}

// Each step searches for one group and compares its depth with the wanted one: equal ends the walk
// with that group, greater goes on to the parent, smaller ends it as not found. From Bottom to
// depth 1 that takes three searches, for depths 3, 2 and 1. Top at depth 1 is already above depth
// 2, so one search settles it.
TEST_F(BS2GroupTest, DepthWalkClimbsTheParentChainOneSearchPerGroup) {
  SeedChain();
  struct Case {
    const char* name;
    std::string from;
    int wanted;
    bool found;
    std::string foundId;
    std::string foundName;
    std::vector<std::string> searched;
  };
  const std::vector<Case> cases = {
      {"own depth", bottom, 3, true, bottom, "Bottom", {bottom}},
      {"grandparent", bottom, 1, true, top, "Top", {bottom, middle, top}},
      {"deeper than the group", top, 2, false, "0", "", {top}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearRequests();
    // Both outputs start with values that must be overwritten. When nothing is found they come
    // back as 0 and an empty name.
    std::int32_t id = -1;
    std::string name = "stale";
    EXPECT_EQ(api.getUserGroupDepth(std::stoi(c.from), c.wanted, id, name), c.found);
    EXPECT_EQ(std::to_string(id), c.foundId);
    EXPECT_EQ(name, c.foundName);
    std::vector<std::string> bodies;
    for (const auto& request : fake.RequestsTo("POST", "v2/user_groups/search")) bodies.push_back(request.body);
    std::vector<std::string> expected;
    for (const auto& group : c.searched) expected.push_back(R"({"user_group_id_list":[")" + group + R"("]})");
    EXPECT_EQ(bodies, expected);
  }
}

// The texts are compared whole, so any change of wording has to be made here too. Each reply is
// given to every search of its case, and the wanted depth of 1 makes a group at depth 2 or 3 climb
// on.
TEST_F(BS2GroupTest, DepthWalkFailuresCarryTheirTexts) {
  LogIn();
  // The total stays 1 however many rows follow, so the outcome depends on the rows themselves.
  auto rows = [](const std::string& rowsJson) {
    return R"({"UserGroupCollection":{"total":1,"rows":)" + rowsJson + R"(},"Response":{"code":"0"}})";
  };
  struct Case {
    const char* name;
    std::string reply;
    std::string text;
  };
  // In the cycle, 2000 leads to 2001 and 2001 back to 2000, which was already visited. Both rows
  // come with each reply, so the walk has to pick the row of the group it asked for, and a reply
  // with only other groups is an error. Ids and depths may be numbers or numeric text: "3" is read
  // as depth 3, while "deep" counts as no depth.
  const std::vector<Case> cases = {
      {"cycle",
       rows(R"([{"id":2000,"depth":3,"parent_id":{"id":2001}},{"id":2001,"depth":2,"parent_id":{"id":2000}}])"),
       "getUserGroupDepth: cicle detectat al grup 2000 (origen 2000)"},
      {"not JSON", "<html>", "getUserGroupDepth: resposta no JSON per al grup 2000"},
      {"no rows", rows("[]"), "getUserGroupDepth: grup 2000 no trobat a Biostar"},
      {"rows not an array", rows(R"({"id":2000})"), "getUserGroupDepth: grup 2000 no trobat a Biostar"},
      {"only other groups", rows(R"([{"id":2001,"depth":1}])"), "getUserGroupDepth: grup 2000 no present a la resposta"},
      {"no depth", rows(R"([{"id":"2000","name":"X"}])"), "getUserGroupDepth: grup 2000 sense \"depth\""},
      {"depth not a number", rows(R"([{"id":"2000","depth":"deep"}])"), "getUserGroupDepth: grup 2000 sense \"depth\""},
      {"no parent", rows(R"([{"id":"2000","depth":"3"}])"),
       "getUserGroupDepth: grup 2000 (depth=3) sense \"parent_id\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.FailWith("POST", "v2/user_groups/search", 200, c.reply);
    std::int32_t id = -1;
    std::string name;
    EXPECT_EQ(FailureOf([&] { api.getUserGroupDepth(2000, 1, id, name); }).text, c.text);
    fake.ClearFailures();
  }
}

// The walk starts at depth 40 and wants depth 1, which would take 40 searches. The 32nd reads the
// group at depth 9, and the limit is raised before a 33rd is sent.
TEST_F(BS2GroupTest, DepthWalkStopsAfterThirtyTwoGroups) {
  std::string parent = "1";
  // Each new group becomes the parent of the next, so after the loop this holds the id of the
  // deepest one.
  for (int level = 1; level <= 40; ++level) parent = fake.AddUserGroup({"", "L" + std::to_string(level), parent, std::nullopt});
  LogIn();

  std::int32_t id = -1;
  std::string name;
  EXPECT_EQ(FailureOf([&] { api.getUserGroupDepth(std::stoi(parent), 1, id, name); }).text,
            "getUserGroupDepth: superat el màxim de 32 nivells (origen " + parent + ")");
  EXPECT_EQ(fake.RequestsTo("POST", "v2/user_groups/search").size(), 32u);
}

// The name has 47 + 2 + 11 = 60 UTF-16 units. A cut at exactly 48 would keep half of the emoji's
// surrogate pair, so the whole emoji goes and 47 letters remain.
TEST_F(BS2GroupTest, AddUserGroupsSendsTheParentAsANumberAndAtMost48Units) {
  LogIn();
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units, the 48th and 49th
  const std::string name = std::string(47, 'a') + emoji + std::string(11, 'b');

  api.addUserGroups(response, name, "1");

  auto request = OnlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/user_groups");
  EXPECT_EQ(request.body, R"({"UserGroup":{"parent_id":{"id":1},"name":")" + std::string(47, 'a') + R"("}})");
  EXPECT_TRUE(response.ok) << response.message;

  fake.ClearRequests();
  // The parent id must be a decimal integer because it is written as a JSON number. Other text
  // raises before a request is sent.
  EXPECT_NE(FailureOf([&] { api.addUserGroups(response, "X", "1 OR 1"); }).text.find("is not a decimal integer"),
            std::string::npos);
  EXPECT_TRUE(fake.Requests().empty());
}

// ---------------------------------------------------------------------------------------------
// Cards

TEST_F(BS2ClientTest, PostCardSendsOneCsnCardAndReturnsItsRecordId) {
  LogIn();
  std::string newCardId = "stale";
  // The call gives two results: the reply's text as its return value and the new record's id in
  // newCardId. That id is the server's own and differs in meaning from the card number 998877.
  std::string text = api.postCard(response, newCardId, TCard_Id::CardId_CSN, 1, "998877", "");

  auto request = OnlyRequest();
  EXPECT_EQ(request.target, "/api/cards");
  EXPECT_EQ(request.body,
            R"({"CardCollection":{"rows":[{"card_type":{"id":"0","type":"1"},"card_id":"998877",)"
            R"("display_card_id":"998877","idDel":false,"wiegand_format_id":{"id":""}}]}})");
  EXPECT_TRUE(response.ok);
  ASSERT_EQ(fake.Cards().size(), 1u);
  EXPECT_EQ(newCardId, fake.Cards()[0].id);
  EXPECT_EQ(Json::parse(text)["CardCollection"]["rows"][0]["id"], newCardId);
}

// Card 555 already exists, and the fake can answer a duplicate in two ways. Either way the caller
// gets an empty id and response.ok false, with the reply's text still returned and no exception.
TEST_F(BS2ClientTest, ACardThatCannotBeCreatedGivesNoId) {
  fakes::Bs2Card blocked;
  blocked.cardId = "555";
  blocked.blocked = true;
  fake.AddCard(blocked);
  LogIn();
  struct Case {
    const char* name;
    fakes::DuplicateCardReply reply;
  };
  for (const Case& c : {Case{"refused", fakes::DuplicateCardReply::kNotOk},
                        Case{"empty collection", fakes::DuplicateCardReply::kEmptyCollection}}) {
    SCOPED_TRACE(c.name);
    fake.SetDuplicateCardReply(c.reply);
    std::string newCardId = "stale";
    std::string text = api.postCard(response, newCardId, TCard_Id::CardId_CSN, 1, "555", "");
    EXPECT_EQ(newCardId, "");
    EXPECT_FALSE(response.ok);
    EXPECT_TRUE(Json::parse(text).contains("Response"));
  }

  // An OK reply that lacks the total is different: the outcome cannot be read from it, so the call
  // raises and names the missing field.
  fake.FailWith("POST", "cards", 200, R"({"CardCollection":{"rows":[]},"Response":{"code":"0"}})");
  std::string newCardId;
  EXPECT_NE(FailureOf([&] { api.postCard(response, newCardId, TCard_Id::CardId_CSN, 1, "556", ""); })
                .text.find("CardCollection.total"),
            std::string::npos);
}

// The offset counts cards, not pages: offset 1 with limit 2 gives 102 and 103. The total is that
// of all cards on the server, 3, not the size of the page.
TEST_F(BS2ClientTest, CardPagesAreAskedByOffsetAndLimitAndTellTheTotal) {
  for (const char* number : {"101", "102", "103"}) {
    fakes::Bs2Card card;
    card.cardId = number;
    fake.AddCard(card);
  }
  LogIn();
  std::int32_t total = -1;
  Json reply = api.getCards(response, total, 1, 2);

  EXPECT_EQ(OnlyRequest().target, "/api/cards?offset=1&limit=2");
  EXPECT_TRUE(response.ok);
  EXPECT_EQ(total, 3);
  ASSERT_EQ(reply["CardCollection"]["rows"].size(), 2u);
  EXPECT_EQ(reply["CardCollection"]["rows"][0]["card_id"], "102");

  fake.FailNotOk("GET", "cards", "20", "bad");
  // A refused request must not leave an old total behind, since a caller paging by it would go on.
  // It is set to 0.
  total = -1;
  api.getCards(response, total, 0, 2);
  EXPECT_FALSE(response.ok);
  EXPECT_EQ(total, 0);
}

// A fake holding `count` cards numbered 9000, 9001, ...; the one numbered 9420 (when there) is
// blocked and held by user 7 "Ann Lee".
void SeedCards(fakes::FakeBioStar2& server, int count) {
  std::string held;
  for (int i = 0; i < count; ++i) {
    fakes::Bs2Card card;
    card.cardId = std::to_string(9000 + i);
    // Index 420 lies on the third page of 200 cards, at offsets 400 to 599.
    card.blocked = i == 420;
    const std::string id = server.AddCard(card);
    if (i == 420) held = id;
  }
  fakes::Bs2User holder;
  holder.userId = "7";
  holder.name = "Ann Lee";
  // The user refers to the card by its record id, known only once the card is added, so the cards
  // come first. With 420 cards or fewer there is no such card and the user holds none.
  if (!held.empty()) holder.cardIds = {held};
  server.AddUser(holder);
}

// The offsets of the card pages asked for (each of 200 cards).
std::vector<std::string> PageOffsets(const fakes::FakeBioStar2& server) {
  std::vector<std::string> offsets;
  for (const auto& request : server.RequestsTo("GET", "cards")) {
    // Checked in passing, since the offsets mean pages of 200 only with this limit.
    EXPECT_EQ(request.Param("limit"), "200");
    // A request without an offset shows up as "?" and fails the caller's comparison.
    offsets.push_back(request.Param("offset").value_or("?"));
  }
  return offsets;
}

// The search stops at the page that holds the card, or when the next offset reaches the total.
// With 450 cards the offset 600 is past the end after three pages. With exactly 400 the next
// offset equals the total, so no third, empty page is asked for.
TEST_F(BS2ClientTest, CardIsSoughtPageByPageUntilFoundOrPastTheTotal) {
  struct Case {
    const char* name;
    int cards;
    std::string wanted;
    std::vector<std::string> offsets;
    bool found;
  };
  const std::vector<Case> cases = {
      {"found on the third page", 450, "9420", {"0", "200", "400"}, true},
      {"found on the first page", 450, "9003", {"0"}, true},
      {"missing among 450", 450, "12", {"0", "200", "400"}, false},
      {"missing among exactly 400", 400, "12", {"0", "200"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own number of cards, so it gets a server of its own.
    fakes::FakeBioStar2 server{kLoginId, kPassword};
    SeedCards(server, c.cards);
    // LogIn would go to the fixture's fake, so the client is logged in to this server directly,
    // and the login's own requests are then cleared by hand.
    api.Login(response, server.BaseUrl(), kLoginId, kPassword, "");
    server.ClearRequests();

    TCard card;
    Json row = api.getCard(response, card, c.wanted);

    EXPECT_EQ(PageOffsets(server), c.offsets);
    // A card that is not found also gives response.ok false, with an empty row, although each page
    // was answered well.
    EXPECT_EQ(response.ok, c.found);
    EXPECT_EQ(row.empty(), !c.found);
    if (c.found) {
      EXPECT_EQ(row["card_id"], c.wanted);
      EXPECT_EQ(card.CardId(), c.wanted);
      EXPECT_EQ(card.Id(), row["id"].get<std::string>());
    }
  }
}

TEST_F(BS2ClientTest, AFoundCardCarriesItsStateAndHolder) {
  SeedCards(fake, 450);
  LogIn();
  TCard card;
  api.getCard(response, card, "9420");
  ASSERT_TRUE(response.ok);
  EXPECT_EQ(card.DisplayCardId(), "9420");
  EXPECT_EQ(card.Status(), 1);
  EXPECT_TRUE(card.IsBlocked());
  EXPECT_TRUE(card.IsAssigned());
  EXPECT_FALSE(card.MobileCard());
  EXPECT_EQ(card.UserId(), "7");
  EXPECT_EQ(card.UserName(), "Ann Lee");

  fake.ClearRequests();
  fake.FailNotOk("GET", "cards", "20", "bad");
  TCard untouched;
  EXPECT_TRUE(api.getCard(response, untouched, "9420").empty());
  EXPECT_FALSE(response.ok);
  // The first refused page ends the search: no further offsets are tried and the card passed in
  // stays as it was.
  EXPECT_EQ(PageOffsets(fake), (std::vector<std::string>{"0"}));
  EXPECT_EQ(untouched.CardId(), "");
}

TEST_F(BS2ClientTest, WiegandFormatsLoadFromTheirCollection) {
  LogIn();
  TWiegandFormats formats;
  api.getWiegandFormats(response, formats);

  auto request = OnlyRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/cards/wiegand_formats");
  EXPECT_TRUE(response.ok);
  // The fake has these two formats from the start, so the test adds none.
  ASSERT_EQ(formats.wiegandFormat.size(), 2u);
  EXPECT_EQ(formats.wiegandFormat[1]->Id(), "2");
  EXPECT_EQ(formats.wiegandFormat[1]->Name(), "37 bit standard");
  EXPECT_EQ(formats.wiegandFormat[1]->Description(), "37 bit with facility code");
  EXPECT_EQ(formats.wiegandFormat[1]->Length(), 37);
}

// ---------------------------------------------------------------------------------------------
// Devices

class BS2DeviceTest : public BS2ClientTest {
 protected:
  // Adds one device with attendance keys and one without, then logs in. Tests of this class
  // therefore start with a session and no recorded requests, and must not add a login of their own
  // before OnlyRequest.
  void SetUp() override {
    BS2ClientTest::SetUp();
    fakes::Bs2Device entrance;
    entrance.id = "541";
    entrance.name = "Entrance";
    // A key's number is its position counted from 1, so "Back" is key 4. The disabled "Break"
    // still takes up number 3.
    entrance.tnaKeys = {{true, "In"}, {true, "Out"}, {false, "Break"}, {true, "Back"}};
    entrance.version = Json{{"firmware", "1.2"}};
    fake.AddDevice(entrance);
    fakes::Bs2Device gate;
    gate.id = "542";
    gate.name = "Gate";
    gate.hasTna = false;
    fake.AddDevice(gate);
    LogIn();
  }
};

TEST_F(BS2DeviceTest, DeviceListLoadsEveryDeviceWithItsKeys) {
  TDevices devices;
  api.getDevicesList(response, devices);

  EXPECT_EQ(OnlyRequest().target, "/api/devices");
  EXPECT_TRUE(response.ok);
  ASSERT_EQ(devices.device.size(), 2u);
  const TDevice& entrance = *devices.device[0];
  EXPECT_EQ(entrance.Id(), "541");
  // The version arrives as a JSON object and is kept as its compact text.
  EXPECT_EQ(entrance.Version(), R"({"firmware":"1.2"})");
  ASSERT_EQ(entrance.tnaKeys().size(), 4u);
  // Disabled keys are loaded too, so index 3 holds key 4. Dropping them would shift the later
  // entries.
  EXPECT_EQ(entrance.tnaKeys()[3]->Key(), 4);
  EXPECT_EQ(entrance.tnaKeys()[3]->Name(), "Back");
  EXPECT_FALSE(entrance.tnaKeys()[2]->Enabled());
  // A device without attendance settings loads with an empty key list instead of failing.
  EXPECT_TRUE(devices.device[1]->tnaKeys().empty());
}

// A refused reply gives an empty result and no exception. In an OK reply the total decides: "0"
// means the rows are not read, even though one is there, and a missing total raises. A row that
// lacks a required field makes the whole list fail, unlike the event search, which skips such
// rows.
TEST_F(BS2DeviceTest, DeviceListAndDeviceReadOnlyAnOkReply) {
  struct Case {
    const char* name;
    int status;
    std::string reply;
    bool emptyResult;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"not ok", 400, R"({"Response":{"code":"202","message":"none"}})", true, false},
      {"total 0", 200, R"({"DeviceCollection":{"total":"0","rows":[{"id":"1"}]},"Response":{"code":"0"}})", false, false},
      {"no total", 200, R"({"DeviceCollection":{"rows":[]},"Response":{"code":"0"}})", false, true},
      {"device lacking its type", 200,
       R"({"DeviceCollection":{"total":"1","rows":[{"id":"9","name":"X","status":"1"}]},"Response":{"code":"0"}})", false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.FailWith("GET", "devices", c.status, c.reply);
    TDevices devices;
    if (c.fails) {
      Failure failure = FailureOf([&] { api.getDevicesList(response, devices); });
      // 22 is the length of the expected prefix.
      EXPECT_EQ(failure.text.substr(0, 22), "BioStar 2 GET devices:") << failure.text;
    } else {
      // With total 0 the reply itself is still returned, so a result that is not empty does not
      // mean that devices were loaded.
      EXPECT_EQ(api.getDevicesList(response, devices).empty(), c.emptyResult);
      EXPECT_TRUE(devices.device.empty());
    }
    fake.ClearFailures();
  }

  // The single device follows the same rule: a refused reply returns an empty result and leaves
  // the device at its defaults.
  fake.FailNotOk("GET", "devices/541/config", "202", "none");
  TDevice device;
  EXPECT_TRUE(api.getDevice(response, device, "541").empty());
  EXPECT_EQ(device.Status(), 0);
  EXPECT_TRUE(device.tnaKeys().empty());
}

// Reading uses the config address under the device, writing the device's own address. The body is
// sent exactly as passed in, so the caller is responsible for its form.
TEST_F(BS2DeviceTest, OneDeviceIsReadFromItsConfigAndChangedWithTheBodyAsBuilt) {
  TDevice device;
  api.getDevice(response, device, "541");
  EXPECT_EQ(OnlyRequest().target, "/api/devices/541/config");
  EXPECT_EQ(device.Name(), "Entrance");
  EXPECT_EQ(device.tnaKeys().size(), 4u);

  fake.ClearRequests();
  const std::string body =
      R"({"Device":{"tna":{"mode":"2","fixed_code":1,"required":false,"tna_keys":[{"label":"Entrada"}]}}})";
  api.putDevice(response, "541", body);
  auto put = OnlyRequest();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/api/devices/541");
  EXPECT_EQ(put.body, body);
  EXPECT_TRUE(response.ok) << response.message;
  EXPECT_EQ(fake.Device("541")->tnaKeys[0].label, "Entrada");

  fake.ClearRequests();
  // The id is percent-encoded into one path segment. Unencoded, the slash in "5 4/1" would split
  // it in two and address something else. The 404 is raised as an error, not reported through
  // response.ok.
  EXPECT_EQ(FailureOf([&] { api.getDevice(response, device, "5 4/1"); }).text, "HTTPProtocolError:404");
  EXPECT_EQ(OnlyRequest().target, "/api/devices/5%204%2F1/config");
}

// ---------------------------------------------------------------------------------------------
// HTTPS

TEST_F(BS2ClientTest, AServerWithItsOwnCertificateIsTrustedOnlyThroughTheCaFileSetting) {
  fakes::FakeBioStar2 secure{kLoginId, kPassword, /*https=*/true};
  ASSERT_EQ(secure.BaseUrl().rfind("https://", 0), 0u);

  Failure refused = FailureOf([&] { api.Login(response, secure.BaseUrl(), kLoginId, kPassword, ""); });
  EXPECT_TRUE(refused.passing);
  EXPECT_TRUE(secure.Requests().empty());

  SetSetting("bs2-api-ca-file", fakes::FakeBioStar2::TestCertificate());
  api.Login(response, secure.BaseUrl(), kLoginId, kPassword, "");
  EXPECT_TRUE(response.ok);
  TUser usr;
  // Later requests must accept the certificate as well, not just the login.
  api.getUser(response, usr, "1");
  EXPECT_EQ(usr.Name(), "Administrator");
}

// With bs2-api-pinned-key set, the server's public key alone decides: a self-signed certificate
// that names another host passes with its own pin only, whatever CA file is named. A value that
// is not a pin fails the login before anything is sent.
TEST_F(BS2ClientTest, APinnedKeyAloneDecidesWhetherTheServerIsTrusted) {
  using fakes::FakeBioStar2;
  FakeBioStar2 elsewhere{kLoginId, kPassword, /*https=*/true, 0, FakeBioStar2::OtherHostCertificate(),
                         FakeBioStar2::OtherHostKey()};
  // The pin is worked out from the public key inside the certificate.
  const std::string ownPin = FakeBioStar2::PublicKeyPin(FakeBioStar2::OtherHostCertificate());
  const std::string otherPin = FakeBioStar2::PublicKeyPin(FakeBioStar2::TestCertificate());
  // If both certificates had the same key, the case with another key's pin would prove nothing.
  ASSERT_NE(ownPin, otherPin);
  struct Case {
    const char* name;
    std::string caFile;
    std::string pin;
    bool accepted;
  };
  // Naming the certificate as CA file does not help without a pin, because the host name still
  // does not match. With its own pin the server is accepted even when the CA file names a
  // different certificate.
  const std::vector<Case> cases = {
      {"no pin", "", "", false},
      {"no pin, its certificate as the CA file", FakeBioStar2::OtherHostCertificate(), "", false},
      {"the pin of another key", FakeBioStar2::OtherHostCertificate(), otherPin, false},
      {"its own pin", "", ownPin, true},
      {"its own pin and another CA file", FakeBioStar2::TestCertificate(), ownPin, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings last from one case to the next, so both are written each time. An empty value
    // counts as not set.
    SetSetting("bs2-api-ca-file", c.caFile);
    SetSetting("bs2-api-pinned-key", c.pin);
    elsewhere.ClearRequests();
    if (!c.accepted) {
      // A server refused for its certificate or key gives a passing failure, unlike the malformed
      // pin at the end of this test.
      EXPECT_TRUE(FailureOf([&] { api.Login(response, elsewhere.BaseUrl(), kLoginId, kPassword, ""); }).passing);
      EXPECT_TRUE(elsewhere.Requests().empty());
      continue;
    }
    api.Login(response, elsewhere.BaseUrl(), kLoginId, kPassword, "");
    EXPECT_TRUE(response.ok);
    TUser usr;
    api.getUser(response, usr, "1");
    EXPECT_EQ(usr.Name(), "Administrator");
  }

  // The bad value is found before connecting and gives a failure that is not passing.
  SetSetting("bs2-api-pinned-key", FakeBioStar2::OtherHostCertificate());  // a path, not a pin
  elsewhere.ClearRequests();
  const Failure notAPin = FailureOf([&] { api.Login(response, elsewhere.BaseUrl(), kLoginId, kPassword, ""); });
  EXPECT_EQ(notAPin.text, "BioStar 2 POST login: the pinned public key is not \"sha256//<base64>\"");
  EXPECT_FALSE(notAPin.passing);
  EXPECT_TRUE(elsewhere.Requests().empty());
}

}  // namespace
