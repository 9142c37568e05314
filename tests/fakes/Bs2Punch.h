// A time-and-attendance event for FakeBioStar2::AddEvent: `user` pressed T&A key `key` on
// `device` at `datetime` (UTC, as BioStar sends it), of the default event type.
#pragma once

#include <string>

#include "fakes/FakeBioStar2.h"

namespace fakes {

inline Bs2Event Bs2Punch(const std::string& device, const std::string& user, int key, const std::string& datetime) {
  Bs2Event event;
  event.datetime = datetime;
  event.deviceId = device;
  event.userId = user;
  event.tnaKey = key;
  event.hint = "h";
  return event;
}

}  // namespace fakes
