// CSN cards and PINs of the user job against the BioStar 2 fake and a real local store: the cards
// that stay, the normalised CSN, a new user's card, an existing user's CSN card replaced or
// removed by the options (its other cards kept), refusals, and the PIN sent once and remembered
// only after BioStar 2 accepted it.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Parameters.h"
#include "ServiceTestFixture.h"
#include "TAPIRegistry.h"
#include "fakes/FakeBioStar2.h"

namespace {

using fakes::Bs2Card;
using fakes::Bs2User;
using fakes::FakeBioStar2;
using Service = TBS2_TemplateService_Service;

constexpr const char* kLoginId = "admin";
constexpr const char* kPassword = "bs2-secret";
constexpr int kCsn = 0;
constexpr int kWiegand = 1;
constexpr int kQr = 6;

struct CardSpec {
  std::string number;
  int type = kCsn;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class CardsPinTest : public servicetest::ServiceTestFixture {
 protected:
  // Every test starts logged in to the fake, with the local store open and the number 888 already
  // taken by user 99. A test that asks for 888 therefore gets the case of a card held by someone
  // else.
  CardsPinTest() {
    AddUser("99", {{"888", kCsn}});  // holds the number 888
    TResponse response;
    DM_BS2API->Login(response, bs2_.BaseUrl(), kLoginId, kPassword, "");
    ddbb_->connectar((store_.dir() / "DDBB.db").string());
  }

  void AddUser(const std::string& id, const std::vector<CardSpec>& cards, const std::string& pin = "") {
    Bs2User user;
    user.userId = id;
    user.name = "User " + id;
    user.pin = pin;
    for (const CardSpec& card : cards) {
      Bs2Card seeded;
      seeded.cardId = card.number;
      seeded.typeId = card.type;
      // The user refers to its cards by the id the fake gives out, not by the card number, so each
      // card has to be added before the user.
      user.cardIds.push_back(bs2_.AddCard(seeded));
    }
    bs2_.AddUser(std::move(user));
  }

  // Reads the user through the real client, so the service gets the same form of it as in a run
  // and not the fake's own record.
  TUser Current(const std::string& id) {
    TUser user;
    TResponse response;
    DM_BS2API->getUser(response, user, id);
    return user;
  }

  // The card numbers the fake user holds, sorted.
  std::vector<std::string> CardNumbers(const std::string& id) const {
    std::vector<std::string> numbers;
    const auto cards = bs2_.Cards();
    const std::optional<Bs2User> user = bs2_.User(id);
    // The user must exist, as the optional is read without a check. Each of its card ids is then
    // matched against the fake's whole card list to get the number.
    for (const std::string& cardId : user->cardIds) {
      for (const auto& card : cards) {
        if (card.id == cardId) numbers.push_back(card.cardId);
      }
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }

  // These count the requests since the last ClearRequests, so a test clears them after its setup
  // and before the call it looks at.
  std::size_t CardPosts() const { return bs2_.RequestsTo("POST", "cards").size(); }
  std::size_t UserPuts(const std::string& id) const { return bs2_.RequestsTo("PUT", "users/" + id).size(); }

  FakeBioStar2 bs2_{kLoginId, kPassword};
  TAPIRegistry reg_{Parameters::ConfigKey, true};
};

// ---- cards ----

TEST_F(CardsPinTest, UserCardsJsonKeepsTheCardsThatAreNotCsnAndTellsWhetherTheNumberIsHeld) {
  TUser user;
  const auto add = [&](const char* id, const char* number, TCard_Id type) {
    auto card = std::make_unique<TCard>();
    card->SetId(id);
    card->SetCardId(number);
    card->SetTypeId(type);
    user.Cards().push_back(std::move(card));
  };
  add("10", "555", TCard_Id::CardId_CSN);
  add("11", "9001", TCard_Id::CardId_WIEGAND);
  add("12", "777", TCard_Id::CardId_CSN);
  add("13", "9002", TCard_Id::CardId_QR);

  struct Case {
    const char* number;
    bool result;
    const char* list;
  };
  // The result is false when the user already holds the number. The CSN cards 10 and 12 drop out
  // of the list in each case. For "9001", the number of the Wiegand card 11, that card is left out
  // as well and only 13 remains.
  for (const Case& c : {Case{"777", false, R"({"id":"11"},{"id":"13"})"},
                        Case{"", true, R"({"id":"11"},{"id":"13"})"},
                        Case{"123", true, R"({"id":"11"},{"id":"13"})"},
                        Case{"9001", false, R"({"id":"13"})"}}) {
    // The old text must be gone afterwards, which shows that the list is overwritten and not
    // appended to.
    std::string list = "stale";
    EXPECT_EQ(Service::UserCardsJSON(user, c.number, list), c.result) << c.number;
    EXPECT_EQ(list, c.list) << c.number;
  }
}

TEST_F(CardsPinTest, TheCsnTextIsADecimalNumberOrCountsAsEmpty) {
  struct Case {
    const char* text;
    const char* csn;
    bool invalidLine;
  };
  // Leading zeros and a plus sign go away, so "00123" becomes "123". A sign below zero, trailing
  // letters and a twenty-digit number too large for 64 bits all give an empty text and a log line.
  // An empty input gives the same empty text without the line.
  for (const Case& c : {Case{"00123", "123", false}, Case{"+5", "5", false}, Case{"", "", false},
                        Case{"12ab", "", true}, Case{"-5", "", true}, Case{"99999999999999999999", "", true}}) {
    EXPECT_EQ(Service::NormalizedCsnCard("42", c.text), c.csn) << c.text;
    // The log keeps the lines of earlier cases, so the search includes the text of this case.
    EXPECT_EQ(Contains(Log(), std::string("User Id:42 has assigned an invalid Card Id. with number \"") + c.text + "\""),
              c.invalidLine)
        << c.text;
  }
}

TEST_F(CardsPinTest, ANewUserGetsItsCardUnlessBioStar2RefusesIt) {
  struct Case {
    const char* csnText;
    std::size_t posts;
    const char* cardNumber;  // "" when the user gets no card
    const char* line;
  };
  // "888" is posted once and refused, because user 99 holds it. That is logged and leaves the new
  // user without a card, but raises nothing. An empty or invalid text does not reach BioStar 2 at
  // all.
  for (const Case& c : {Case{"00123", 1, "123", "ADD (CARD): User.Id=50 -> New UNIQUE CSN Card: 123"},
                        Case{"888", 1, "",
                             " ->  User Id.:50 -> Can't assign card: \"888\" is assigned or blocked on another User Id."},
                        Case{"", 0, "", nullptr}, Case{"x1", 0, "", "User Id:50 has assigned an invalid Card Id."}}) {
    bs2_.ClearRequests();
    TUser want;
    want.SetUserId("50");
    service_->AssignNewUserCsnCard(want, c.csnText);
    EXPECT_EQ(CardPosts(), c.posts) << c.csnText;
    if (*c.cardNumber == '\0') {
      EXPECT_TRUE(want.Cards().empty()) << c.csnText;
    } else {
      ASSERT_EQ(want.Cards().size(), 1u) << c.csnText;
      EXPECT_EQ(want.Cards()[0]->CardId(), c.cardNumber);
      // The card needs the id BioStar 2 gave it, since later requests name a card by that id.
      EXPECT_FALSE(want.Cards()[0]->Id().empty());
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(Contains(Log(), c.line)) << c.csnText;
    }
  }

  // A server failure, unlike a card that is taken, is raised to the caller, and the user must not
  // be left with a card that was never created.
  bs2_.FailWith("POST", "cards", 500, "");
  TUser want;
  want.SetUserId("51");
  EXPECT_THROW(service_->AssignNewUserCsnCard(want, "4711"), TBS2Error);
  EXPECT_TRUE(want.Cards().empty());
}

TEST_F(CardsPinTest, AnExistingUserHasItsCsnCardReplacedOrRemovedAsTheOptionsSay) {
  struct Case {
    const char* name;
    std::vector<CardSpec> cards;
    const char* csnText;
    bool mapped;
    bool deleteIfEmpty;
    std::size_t posts;
    std::size_t puts;
    std::vector<std::string> numbersAfter;
    const char* line;  // nullptr: none expected
  };
  // The numbers afterwards are sorted as text, so "7001" comes before "777". When the new card is
  // held by another user, the old CSN card 556 still goes and only 7003 stays, hence one POST and
  // one PUT. Removal needs an empty text, a mapped field, the option and a CSN card to remove;
  // with one of them absent nothing is sent. An invalid text such as "12ab" does not count as
  // empty here, so it removes nothing.
  const std::vector<Case> cases = {
      {"holds the card", {{"123"}}, "00123", true, true, 0, 0, {"123"}, nullptr},
      {"replaced, other cards stay", {{"555"}, {"7001", kWiegand}, {"7002", kQr}}, "777", true, false, 1, 1,
       {"7001", "7002", "777"}, " -> New UNIQUE CSN Card: 777  body = \"cards\":[{\"id\":"},
      {"held by another user", {{"556"}, {"7003", kWiegand}}, "888", true, false, 1, 1, {"7003"},
       "Can't assign card: \"888\" is assigned or blocked on another User Id."},
      {"no credential yet", {}, "779", true, false, 1, 1, {"779"}, " -> New UNIQUE CSN Card: 779  body = "},
      {"removed when the field gave no value", {{"557"}, {"7004", kWiegand}}, "", true, true, 0, 1, {"7004"},
       " -> CSNCard=\"\"-->CARD DELETED  body = \"cards\":[{\"id\":"},
      {"kept when the field is not mapped", {{"558"}}, "", false, true, 0, 0, {"558"}, nullptr},
      {"kept with the option off", {{"559"}}, "", true, false, 0, 0, {"559"}, nullptr},
      {"kept when the text is no number", {{"560"}}, "12ab", true, true, 0, 0, {"560"},
       "has assigned an invalid Card Id. with number \"12ab\""},
      {"no card to remove", {{"7005", kQr}}, "", true, true, 0, 0, {"7005"}, nullptr},
  };
  // Each case gets a user of its own, from 20 upwards, so cards left by one case cannot change the
  // next.
  int next = 20;
  for (const Case& c : cases) {
    const std::string id = std::to_string(next++);
    AddUser(id, c.cards);
    bs2_.ClearRequests();
    // The log only grows, so its length before the call marks where the lines of this case begin.
    const std::string logBefore = Log();

    service_->UpdateExistingUserCards(Current(id), c.csnText, c.mapped, c.deleteIfEmpty);

    EXPECT_EQ(CardPosts(), c.posts) << c.name;
    EXPECT_EQ(UserPuts(id), c.puts) << c.name;
    EXPECT_EQ(CardNumbers(id), c.numbersAfter) << c.name;
    const std::string lines = Log().substr(logBefore.size());
    if (c.line != nullptr) {
      EXPECT_TRUE(Contains(lines, c.line)) << c.name << ":\n" << lines;
    }
    // The line about a changed card may appear only when an update was really sent.
    if (c.puts == 0) {
      EXPECT_FALSE(Contains(lines, "MOD (CARD)")) << c.name;
    }
  }
}

TEST_F(CardsPinTest, ARefusedCardsUpdateIsRaisedWithoutItsLine) {
  AddUser("30", {{"561"}});
  // Only the update of the user is refused. The user must keep card 561, and the log must not
  // report a change that did not happen.
  bs2_.FailNotOk("PUT", "users/30", fakes::kCodeInvalidRequest, "Cards refused");
  try {
    service_->UpdateExistingUserCards(Current("30"), "4712", true, false);
    ADD_FAILURE() << "nothing raised";
  } catch (const TBS2Error& e) {
    EXPECT_TRUE(Contains(e.what(), "User.Id=30")) << e.what();
    EXPECT_TRUE(Contains(e.what(), std::string("code ") + fakes::kCodeInvalidRequest + ", Cards refused")) << e.what();
  }
  EXPECT_FALSE(Contains(Log(), "MOD (CARD)"));
  EXPECT_EQ(CardNumbers("30"), std::vector<std::string>{"561"});

  bs2_.ClearFailures();
  // Here the creation of the card fails instead, which has to be raised as well.
  bs2_.FailWith("POST", "cards", 503, "");
  EXPECT_THROW(service_->UpdateExistingUserCards(Current("30"), "4713", true, false), TBS2Error);
}

// ---- PIN ----

class PinTest : public CardsPinTest {
 protected:
  // Not constant, because one test moves on to a second user the store has no pair for.
  std::string user_ = "40";  // the user the runs look at

  // One run of the PIN part of the employee step for the existing user: the decision, the update
  // carrying the PIN, and the pair stored once BioStar 2 accepted it. True when the PIN was sent.
  bool PinRun(const std::string& factorialPin, bool mapped = true) {
    // Read anew in every run, so that a run sees what BioStar 2 answers after the update of the
    // run before.
    const TUser current = Current(user_);
    TUser want;
    want.SetUserId(user_);
    want.SetPin(factorialPin);
    if (!service_->PinUpdateWanted(reg_, current, want, mapped)) return false;
    TResponse response;
    DM_BS2API->putUser(response, want, false, false, false, false, false, false, false, false, false, true);
    // A refused update stores nothing, yet the run still counts as sent. This is what makes the
    // next run send the PIN again.
    if (response.ok) service_->StorePinAfterUpdate(current, want);
    return true;
  }

  // Repeats the run with the same PIN, one result for each, so a test can see after which run the
  // sending stops.
  std::vector<bool> Runs(const std::string& factorialPin, int count) {
    std::vector<bool> sent;
    for (int i = 0; i < count; ++i) sent.push_back(PinRun(factorialPin));
    return sent;
  }
};

TEST_F(PinTest, APinIsSentOnceAfterAnAddAndAgainOnlyWhenFactorialChangesIt) {
  AddUser(user_, {}, "4931");  // as the add left it
  service_->StorePinAfterAdd(user_, "4931");

  // BioStar 2 answers its own form of the PIN, which the add did not know yet: one more send.
  EXPECT_EQ(Runs("4931", 3), (std::vector<bool>{true, false, false}));
  // A new Factorial PIN is sent, and once more to learn BioStar 2's form of it.
  EXPECT_EQ(Runs("8265", 3), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(bs2_.StoredPin(user_), "8265");

  // Neither PIN may show up in the log, whichever run sent it.
  const std::string log = Log();
  EXPECT_FALSE(Contains(log, "4931"));
  EXPECT_FALSE(Contains(log, "8265"));
}

TEST_F(PinTest, ARefusedUpdateLeavesThePinToBeSentAgain) {
  struct Case {
    const char* name;
    bool added;  // the store knows the pair of the add
  };
  for (const Case& c : {Case{"user added by the job", true}, Case{"user the store never saw", false}}) {
    user_ = c.added ? "40" : "41";
    AddUser(user_, {}, "4931");
    if (c.added) service_->StorePinAfterAdd(user_, "4931");

    // The refusal holds for one request only, so the runs after it reach a BioStar 2 that accepts.
    bs2_.FailNotOk("PUT", "users/" + user_, fakes::kCodeInvalidRequest, "PIN refused", 400, 1);
    EXPECT_EQ(Runs("8265", 1), std::vector<bool>{true}) << c.name;
    EXPECT_EQ(bs2_.StoredPin(user_), "4931") << c.name;
    // The decision remembered nothing of the refused attempt: the PIN goes again, then once
    // more to learn BioStar 2's form of it.
    EXPECT_EQ(Runs("8265", 3), (std::vector<bool>{true, true, false})) << c.name;
    EXPECT_EQ(bs2_.StoredPin(user_), "8265") << c.name;
  }
}

TEST_F(PinTest, AnEmptyFactorialPinRemovesTheBioStar2PinOnlyWithTheOption) {
  struct Case {
    const char* name;
    int option;  // -1 missing, 0 off, 1 on, 2 stored as a text
    bool mapped;
    bool sent;
    bool pinError;
  };
  for (const Case& c : {Case{"option on", 1, true, true, false}, Case{"option off", 0, true, false, false},
                        Case{"option missing", -1, true, false, false}, Case{"option a text", 2, true, false, true},
                        Case{"field not mapped", 1, false, false, false}}) {
    // Clears what the previous case left. Option -1 sets nothing afterwards and so tests the
    // missing value.
    TAPIRegistry::DelValue(Parameters::ConfigKey, "CB_delete_biostar_pin_if_factorial_pin_is_empty");
    if (c.option == 0 || c.option == 1) SetBool("CB_delete_biostar_pin_if_factorial_pin_is_empty", c.option == 1);
    // A value of the wrong kind counts as an error: it is logged as a PIN error and the PIN stays.
    if (c.option == 2) SetString("CB_delete_biostar_pin_if_factorial_pin_is_empty", "yes");
    if (!bs2_.User(user_)) AddUser(user_, {}, "4931");
    // Puts the stored pair back to the same start for each case, as an earlier case may have
    // changed it.
    service_->StorePinAfterAdd(user_, "4931");
    const std::string logBefore = Log();

    EXPECT_EQ(PinRun("", c.mapped), c.sent) << c.name;
    EXPECT_EQ(Contains(Log().substr(logBefore.size()), "pin error: "), c.pinError) << c.name;
    EXPECT_EQ(bs2_.StoredPin(user_).value_or(""), c.sent ? "" : "4931") << c.name;
    // The case with the option on has just removed the PIN, and the later cases expect to find
    // 4931.
    if (c.sent) {  // put the PIN back for the next case
      TResponse response;
      DM_BS2API->putUser(response, user_, R"({"User":{"pin":"4931"}})");
    }
  }
}

TEST_F(PinTest, AStoreFailureIsLoggedAndSendsNothing) {
  AddUser(user_, {}, "4931");
  // Without the store the decision cannot be made, so the run must send nothing, even though 8265
  // differs from the user's PIN.
  ddbb_->desconnectar();
  EXPECT_FALSE(PinRun("8265"));
  EXPECT_TRUE(Contains(Log(), "pin error: "));
  service_->StorePinAfterAdd(user_, "8265");  // logged, not raised
  EXPECT_FALSE(Contains(Log(), "8265"));
}

}  // namespace
