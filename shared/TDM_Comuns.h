// The common module: the installation identifier sent with every vendor-cloud call, and the
// status report sent with the heartbeat.
#pragma once

#include <string>

class TDM_Comuns {
 public:
  TDM_Comuns();

  std::string id_license;

  // The status report as compact JSON; reads the settings key each time (without creating it) and
  // never throws (any failure, a missing key included, gives {"error":"<text>"}). Counts that are
  // not whole numbers count 0; stored entries that are not JSON objects are left out.
  std::string Info() const;

  // "out" for "in", "in" for "out"; any other text throws
  // "Error: TNAKey \"<text>\" invalid in DM_Comuns.ChangeTnaKey".
  static std::string ChangeTnaKey(const std::string& tnaKey);
};

extern TDM_Comuns* DM_Comuns;
