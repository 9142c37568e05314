// The BioStar 2 REST client, one per program. Its calls (login, users, groups, cards, events,
// devices) are added with the BioStar 2 client.
#pragma once

class TDM_BS2API {
 public:
  TDM_BS2API() = default;
};

extern TDM_BS2API* DM_BS2API;
