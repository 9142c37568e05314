// The Factorial REST client, one per program, addressed by account number. Its calls and
// token handling are added with the Factorial client.
#pragma once

class TDM_apiFACTORIAL {
 public:
  TDM_apiFACTORIAL() = default;
  // Prepares the client once for the run (its proxy settings). Nothing to prepare yet.
  void OAuth2() {}
};

extern TDM_apiFACTORIAL* DM_apiFACTORIAL;
