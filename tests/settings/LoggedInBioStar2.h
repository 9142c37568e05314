// A fake BioStar 2 and a client logged in to it, as the settings frame's client is after its
// login.
#pragma once

#include "TDM_BS2API.h"
#include "fakes/FakeBioStar2.h"

namespace guitest {

struct LoggedInBioStar2 {
  static constexpr const char* kLoginId = "admin";
  static constexpr const char* kPassword = "bs2-secret";

  LoggedInBioStar2() {
    TResponse response;
    api.Login(response, fake.BaseUrl(), kLoginId, kPassword, "");
  }

  fakes::FakeBioStar2 fake{kLoginId, kPassword};
  TDM_BS2API api;
};

}  // namespace guitest
