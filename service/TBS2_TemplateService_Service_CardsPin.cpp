// The CSN card and the PIN of the users of the user job: a new user's card, the replacement or
// removal of an existing user's CSN cards (its other cards stay), and the PIN decision with the
// last PIN pair kept in the local store.
#include "TBS2_TemplateService_Service.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BS2_API2_CustomTypes.h"
#include "BS2_API_CustomTypes.h"
#include "TAPIRegistry.h"
#include "TAppService.h"
#include "TDM_BS2API.h"
#include "TdmDDBB.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint8_t kCardTypeKind = 1;
constexpr const char* kNoWiegandFormat = "";

void Log(const std::string& text) { TAppService::GuardarLog(text); }

// The ids of the user's cards that stay when its CSN cards go; false when the user holds a card
// numbered `cardNumber`.
bool KeptCardIds(const TUser& user, const std::string& cardNumber, std::vector<std::string>& ids) {
  bool result = true;
  for (const auto& card : user.Cards()) {
    if (card->CardId() == cardNumber) {
      result = false;
    } else if (card->TypeId() != TCard_Id::CardId_CSN) {
      ids.push_back(card->Id());
    }
  }
  return result;
}

Json CardsArray(const std::vector<std::string>& ids) {
  Json cards = Json::array();
  for (const std::string& id : ids) cards.push_back(Json{{"id", id}});
  return cards;
}

// The cards member as it appears in the body and the log: "cards":[{"id":..},..].
std::string CardsMemberText(const Json& cards) { return "\"cards\":" + cards.dump(); }

// Creates the CSN card in BioStar 2: its id, or empty (after the "Can't assign card" line) when
// BioStar 2 does not create it.
std::string CreateCsnCard(const std::string& userId, const std::string& csn) {
  TResponse response;
  std::string newCardId;
  DM_BS2API->postCard(response, newCardId, TCard_Id::CardId_CSN, kCardTypeKind, csn, kNoWiegandFormat);
  if (newCardId.empty()) {
    Log(" ->  User Id.:" + userId + " -> Can't assign card: \"" + csn + "\" is assigned or blocked on another User Id.");
  }
  return newCardId;
}

// Replaces the user's cards by `cards`; a refusal is raised.
void SendCards(const std::string& userId, const Json& cards) {
  const Json body = {{"User", {{"cards", cards}}}};
  TResponse response;
  DM_BS2API->putUser(response, userId, body.dump());
  if (!response.ok) {
    throw TBS2Error("MOD (CARD): User.Id=" + userId + " refused by BioStar 2: code " + response.code + ", " +
                        response.message,
                    false);
  }
}

// CB_delete_biostar_pin_if_factorial_pin_is_empty; missing reads false, another kind fails.
bool DeletePinWhenFactorialPinEmpty(TAPIRegistry& reg) {
  constexpr const char* kOption = "CB_delete_biostar_pin_if_factorial_pin_is_empty";
  return reg.ValueExists(kOption) && reg.ReadBool(kOption);
}

}  // namespace

bool TBS2_TemplateService_Service::UserCardsJSON(const TUser& user, const std::string& cardNumber,
                                                 std::string& list) {
  std::vector<std::string> ids;
  const bool result = KeptCardIds(user, cardNumber, ids);
  list.clear();
  for (const std::string& id : ids) {
    if (!list.empty()) list += ",";
    list += Json{{"id", id}}.dump();
  }
  return result;
}

std::string TBS2_TemplateService_Service::NormalizedCsnCard(const std::string& userId, const std::string& csnText) {
  if (csnText.empty()) return "";
  std::int64_t number = 0;
  try {
    number = bs2json::Integer64OfText(csnText, "CSN");
  } catch (const std::runtime_error&) {
    number = -1;
  }
  if (number < 0) {
    Log("User Id:" + userId + " has assigned an invalid Card Id. with number \"" + csnText + "\"");
    return "";
  }
  return std::to_string(number);
}

void TBS2_TemplateService_Service::AssignNewUserCsnCard(TUser& want, const std::string& csnText) {
  const std::string csn = NormalizedCsnCard(want.UserId(), csnText);
  if (csn.empty()) return;
  const std::string newCardId = CreateCsnCard(want.UserId(), csn);
  if (newCardId.empty()) return;
  auto card = std::make_unique<TCard>();
  card->SetId(newCardId);
  card->SetCardId(csn);
  card->SetTypeId(TCard_Id::CardId_CSN);
  want.Cards().push_back(std::move(card));
  Log("ADD (CARD): User.Id=" + want.UserId() + " -> New UNIQUE CSN Card: " + csn);
}

void TBS2_TemplateService_Service::UpdateExistingUserCards(const TUser& current, const std::string& csnText,
                                                           bool csnMapped, bool deleteIfEmpty) {
  const std::string& userId = current.UserId();
  if (deleteIfEmpty && csnMapped && csnText.empty() && current.CardCount() >= 1) {
    std::vector<std::string> kept;
    KeptCardIds(current, "", kept);
    const Json cards = CardsArray(kept);
    SendCards(userId, cards);
    Log("MOD (CARD): User.Id=" + userId + " -> CSNCard=\"\"-->CARD DELETED  body = " + CardsMemberText(cards));
    return;
  }
  const std::string csn = NormalizedCsnCard(userId, csnText);
  if (csn.empty()) return;
  std::vector<std::string> kept;
  const bool hasCredential = current.CardCount() + current.QrCount() + current.MobileCount() != 0;
  if (hasCredential && !KeptCardIds(current, csn, kept)) return;
  std::vector<std::string> ids;
  const std::string newCardId = CreateCsnCard(userId, csn);
  if (!newCardId.empty()) ids.push_back(newCardId);
  ids.insert(ids.end(), kept.begin(), kept.end());
  const Json cards = CardsArray(ids);
  SendCards(userId, cards);
  Log("MOD (CARD): User.Id=" + userId + " -> New UNIQUE CSN Card: " + csn + "  body = " + CardsMemberText(cards));
}

bool TBS2_TemplateService_Service::PinUpdateWanted(TAPIRegistry& reg, const TUser& current, const TUser& want,
                                                   bool pinMapped) {
  if (!pinMapped) return false;
  try {
    if (want.Pin().empty() && !DeletePinWhenFactorialPinEmpty(reg)) return false;
    return !dmDDBB->IsEqualUserPin(current.UserId(), want.Pin(), current.Pin());
  } catch (const std::exception& e) {
    Log(std::string("pin error: ") + e.what());
    return false;
  }
}

void TBS2_TemplateService_Service::StorePinAfterUpdate(const TUser& current, const TUser& want) {
  try {
    dmDDBB->StoreUserPinAfterUpdate(current.UserId(), want.Pin(), current.Pin());
  } catch (const std::exception& e) {
    Log(std::string("pin error: ") + e.what());
  }
}

void TBS2_TemplateService_Service::StorePinAfterAdd(const std::string& userId, const std::string& factorialPin) {
  try {
    dmDDBB->Insert_UserPin(userId, factorialPin, "");
  } catch (const std::exception& e) {
    Log(e.what());
  }
}
