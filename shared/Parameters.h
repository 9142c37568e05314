// The program's identity, set once by SetAppParameters before any settings access and read by
// the rest of the program.
#pragma once

#include <string>

namespace Parameters {

inline constexpr const char* kAppCode = "CLOCKVANE";
inline constexpr const char* kAppVersion = "V.2.8.00";
// The short title naming the two connected services, shared by both programs.
inline constexpr const char* kAppDescription = "BioStar 2 - Factorial HR";
inline constexpr const char* kRegistryRoot = "HKEY_LOCAL_MACHINE";

extern std::string AppCode;
extern std::string AppDescription;
extern std::string AppVersion;
extern std::string AppCaption;
extern int AutoUpgradeCheck;
extern std::string ServiceName;         // "BS2_" + AppCode + "_Service"
extern std::string ServiceDisplayName;  // "ORRINSET-BS2 - " + AppDescription
extern std::string AppName;             // "BS2_" + AppCode
extern std::string ConfigKey;           // "BS2_" + AppCode + "_CONF"
extern std::string RegistryRoot;        // HKEY_LOCAL_MACHINE
extern bool AppShowServicePanel;

// Stores the five given values and derives the others. Opens nothing; cannot fail.
void SetAppParameters(const std::string& code, const std::string& description,
                      const std::string& version, const std::string& caption, int flag);

}  // namespace Parameters
