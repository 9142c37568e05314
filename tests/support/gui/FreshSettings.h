// What most settings-program tests start from: the program's identity set, a fresh temporary
// settings store and fresh dialog doubles, for the lifetime of the object (one per test function).
#pragma once

#include "Parameters.h"
#include "support/TestSupport.h"
#include "support/gui/ScriptedDialogs.h"

namespace guitest {

class FreshSettings {
 public:
  FreshSettings() {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion,
                                 "Settings", 1);
  }
  testsupport::TempStore store;
  InstalledDoubles doubles;
  ScriptedDialogs& dialogs() { return doubles.dialogs(); }
};

}  // namespace guitest
