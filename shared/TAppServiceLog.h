// The day's log and error files: "log_yyyymmdd.log" and "error_yyyymmdd.log" in the log folder.
// Each call appends one entry "yyyy-mm-dd hh:nn:ss - text" with CR LF line ends (any line break
// inside the text becomes CR LF, so a text ending in CR LF leaves an empty line). UTF-8 without a
// byte-order mark. The folder is created (0750) when missing; files are created 0640.
// The service points it at <service folder>/logs/, the settings program at a logs/ folder beside
// itself.
#pragma once

#include <filesystem>
#include <string>

class TAppServiceLog {
 public:
  static void SetLogFolder(const std::filesystem::path& folder);
  static const std::filesystem::path& LogFolder();

  // Throw std::runtime_error when the folder is not set or the file cannot be written.
  static void GuardarLog(const std::string& s);
  static void GuardarError(const std::string& s);
};
