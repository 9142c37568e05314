/*
 * Fills process-wide globals with the program's identity in one call; until it runs, the derived
 * service and key names are empty strings, which the settings code refuses as a key name.
 */
#include "Parameters.h"

namespace Parameters {

std::string AppCode;
std::string AppDescription;
std::string AppVersion;
std::string AppCaption;
int AutoUpgradeCheck = 0;
std::string ServiceName;
std::string ServiceDisplayName;
std::string AppName;
std::string ConfigKey;
std::string RegistryRoot = kRegistryRoot;
bool AppShowServicePanel = false;

void SetAppParameters(const std::string& code, const std::string& description,
                      const std::string& version, const std::string& caption, int flag) {
  AppCode = code;
  AppDescription = description;
  AppVersion = version;
  AppCaption = caption;
  AutoUpgradeCheck = flag;
  // Code CLOCKVANE gives BS2_CLOCKVANE_Service here and BS2_CLOCKVANE_CONF as the settings key.
  ServiceName = "BS2_" + AppCode + "_Service";
  ServiceDisplayName = "ORRINSET-BS2 - " + AppDescription;
  AppName = "BS2_" + AppCode;
  ConfigKey = "BS2_" + AppCode + "_CONF";
  RegistryRoot = kRegistryRoot;
  AppShowServicePanel = true;
}

}  // namespace Parameters
