// clockvane-sc: create, delete, start, stop and query the services registered in the settings
// store, with the words of the Windows service tool:
//
//   clockvane-sc [--store PATH] create NAME binPath= PATH [start= auto|demand|disabled] [DisplayName= TEXT]
//   clockvane-sc [--store PATH] delete|start|stop|query NAME
//
// Each "option=" may be its own word followed by the value, or carry the value in the same word.
// The store is CLOCKVANE_REGISTRY (or --store PATH). Exit status: 0 done, 1 failed, 2 bad usage.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "registry/RegistryStore.h"
#include "service/ServiceControl.h"
#include "service/ServiceRegistration.h"

namespace {

using platform::service::ServiceControl;
using platform::service::ServiceState;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Carries bad arguments up to main, which adds the usage text and returns kUsage.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const char* const kUsageText =
    "usage: clockvane-sc [--store PATH] create NAME binPath= PATH [start= auto|demand|disabled] [DisplayName= TEXT]\n"
    "       clockvane-sc [--store PATH] delete|start|stop|query NAME\n";

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct CommandLine {
  std::optional<std::string> store;
  std::string command;  // lower case
  std::string name;
  // Kept unparsed, because only "create" accepts options and the other commands refuse any word
  // here.
  std::vector<std::string> options;  // the words after NAME
};

// The --store option is picked out wherever it stands, even after NAME, and the remaining words
// keep their order. As a result "--store" cannot itself be used as an option value in a word of
// its own.
CommandLine Parse(int argc, char** argv) {
  CommandLine line;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--store") {
      if (++i >= argc) throw UsageError("--store needs a path");
      line.store = argv[i];
    } else if (word.rfind("--store=", 0) == 0) {
      line.store = word.substr(8);
    } else {
      words.push_back(word);
    }
  }
  // Guarantees that both words read below exist and that begin() + 2 is a valid position.
  if (words.size() < 2) throw UsageError("a command and a service name are needed");
  line.command = Lower(words[0]);
  line.name = words[1];
  line.options.assign(words.begin() + 2, words.end());
  return line;
}

// "binPath= PATH" or "binPath=PATH" pairs, keyed by the lower-case option name.
std::map<std::string, std::string> ParseOptions(const std::vector<std::string>& words) {
  // A repeated option overwrites the earlier one, so the last value counts.
  std::map<std::string, std::string> options;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Only the first "=" splits the word, so "binPath=/opt/a --x=1" keeps "/opt/a --x=1" as its
    // value.
    std::string::size_type equals = word.find('=');
    if (equals == std::string::npos || equals == 0) throw UsageError("unexpected word \"" + word + "\"");
    std::string key = Lower(word.substr(0, equals));
    std::string value = word.substr(equals + 1);
    // The next word is taken whole, whatever it looks like. In "binPath= start= auto" the path
    // becomes "start=", and "auto" is then rejected as an unexpected word.
    if (value.empty()) {
      if (i + 1 >= words.size()) throw UsageError(word + " needs a value");
      value = words[++i];
    }
    options[key] = value;
  }
  return options;
}

// Case is ignored in the comparison, while the error quotes the word as typed.
int StartType(const std::string& word) {
  std::string value = Lower(word);
  if (value == "auto") return platform::service::kStartAutomatic;
  if (value == "demand") return platform::service::kStartManual;
  if (value == "disabled") return platform::service::kStartDisabled;
  throw UsageError("start= must be auto, demand or disabled, not \"" + word + "\"");
}

void PrintState(ServiceState state) {
  std::printf("STATE : %d %s\n", static_cast<int>(state), platform::service::StateName(state).c_str());
}

// All options are checked before the control object is called, so a usage error registers nothing.
// Without DisplayName= the service name serves as the display name.
int Create(ServiceControl& control, const CommandLine& line) {
  std::map<std::string, std::string> options = ParseOptions(line.options);
  std::string binPath;
  std::string displayName = line.name;
  int startType = platform::service::kStartManual;  // the default of the Windows tool
  for (const auto& [key, value] : options) {
    // Keys are compared in lower case because ParseOptions stores them that way.
    if (key == "binpath") {
      binPath = value;
    } else if (key == "start") {
      startType = StartType(value);
    } else if (key == "displayname") {
      displayName = value;
    } else {
      throw UsageError("unknown option " + key + "=");
    }
  }
  // Catches both a missing binPath= and one given with an empty value.
  if (binPath.empty()) throw UsageError("create needs binPath= PATH");
  control.Create(line.name, binPath, displayName, startType);
  std::printf("[SC] CreateService SUCCESS\n");
  return 0;
}

// Runs before the command word is checked, so an unknown command with extra words gets this
// message and not "unknown command".
void NoOptions(const CommandLine& line) {
  if (!line.options.empty()) throw UsageError(line.command + " takes only the service name");
}

// Failures leave as exceptions, so each normal return gives 0.
int Execute(ServiceControl& control, const CommandLine& line) {
  if (line.command == "create") return Create(control, line);
  NoOptions(line);
  if (line.command == "delete") {
    control.Delete(line.name);
    std::printf("[SC] DeleteService SUCCESS\n");
  } else if (line.command == "start") {
    control.Start(line.name);
    // The state is asked for again after the request, so the line shows what the control object
    // reports and not an assumed result.
    PrintState(control.State(line.name));
  } else if (line.command == "stop") {
    control.Stop(line.name);
    PrintState(control.State(line.name));
  } else if (line.command == "query") {
    PrintState(control.State(line.name));
  } else {
    throw UsageError("unknown command \"" + line.command + "\"");
  }
  return 0;
}

}  // namespace

// The words are split before the store is opened, but options and the command name are checked
// later, inside Execute. The store is declared before the control object built on it, so it is
// also destroyed after it.
int main(int argc, char** argv) {
  try {
    CommandLine line = Parse(argc, argv);
    platform::registry::RegistryStore store(line.store ? *line.store : platform::registry::DefaultStorePath());
    ServiceControl control(store);
    return Execute(control, line);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "clockvane-sc: %s\n%s", e.what(), kUsageText);
    return kUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "clockvane-sc: %s\n", e.what());
    return kFailed;
  }
}
