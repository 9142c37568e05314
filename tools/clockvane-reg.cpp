// clockvane-reg: query, add, delete, import and export values of the settings store.
// Exit status: 0 success, 1 a missing key or value or a failure of the store, 2 a usage error.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "registry/RegFile.h"
#include "registry/RegistryStore.h"

namespace {

namespace reg = platform::registry;

const char* const kUsage =
    "usage: clockvane-reg [--store PATH] COMMAND ARGS...\n"
    "  query KEY [NAME]          print NAME<TAB>KIND<TAB>DATA for each value of KEY, or for NAME only\n"
    "  add KEY NAME KIND DATA    write a value; KIND is REG_SZ, REG_DWORD or REG_BINARY\n"
    "  delete KEY [NAME]         delete the value NAME, or KEY with its values and sub-keys\n"
    "  import FILE               apply a .reg file (UTF-8, or UTF-16LE with a byte-order mark)\n"
    "  export KEY [FILE]         write KEY as a .reg file (to standard output without FILE)\n"
    "KEY is a full path (HKLM\\... or HKEY_LOCAL_MACHINE\\...) or a name of a key directly below\n"
    "HKLM\\SYSTEM\\CurrentControlSet\\Services. REG_DWORD data is decimal or 0x hexadecimal;\n"
    "REG_BINARY data is hexadecimal, with or without separators (\"01,ab\", \"01 ab\", \"01ab\").\n"
    "The store is --store PATH, else $CLOCKVANE_REGISTRY, else /var/lib/clockvane/registry.db.\n";

// Written without a trailing backslash because ResolveKey adds the separator itself.
const std::string kServicesKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services";

// Wrong arguments: exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A key or value that does not exist: exit status 1.
class NotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An unset storePath means the option was not given. That is different from an empty path, which
// the parser refuses.
struct CommandLine {
  std::optional<std::string> storePath;
  bool help = false;
  std::vector<std::string> args;  // the command and its arguments
};

// Options are read only up to the first word that is not one. From there on each word goes to args
// untouched, so "add Foo Count REG_DWORD -5" keeps "-5" as data instead of failing as an unknown
// option. A "--" ends the options early, and a lone "-" counts as an ordinary word.
CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    // The prefix is 8 characters long, so "--store=/tmp/a.db" leaves "/tmp/a.db". When the option
    // is repeated, the last path wins.
    if (arg.rfind("--store=", 0) == 0) {
      line.storePath = arg.substr(8);
    } else if (arg == "--store") {
      if (i + 1 >= argc) throw UsageError("--store needs a PATH");
      line.storePath = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg.rfind("-", 0) == 0 && arg.size() > 1) {
      throw UsageError("unknown option " + arg);
    } else {
      break;
    }
  }
  for (; i < argc; ++i) line.args.emplace_back(argv[i]);
  // One check covers both spellings: "--store=" and "--store" followed by an empty word each leave
  // an empty path here.
  if (line.storePath && line.storePath->empty()) throw UsageError("--store needs a PATH");
  return line;
}

// The bounds include the command word itself, since args[0] is the command. Limits of 2 and 3
// therefore mean one required argument and one optional one.
void ExpectArgCount(const std::vector<std::string>& args, std::size_t least, std::size_t most, const char* form) {
  if (args.size() < least || args.size() > most) throw UsageError(std::string("usage: clockvane-reg ") + form);
}

// A bare name such as "Foo" becomes HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Foo
// before it is normalized, while a path with a root prefix is normalized as given. An empty
// argument or one of backslashes only is refused first, because it would add no name to the
// Services path and "delete" could then aim at that key itself.
std::string ResolveKey(const std::string& arg) {
  if (arg.find_first_not_of('\\') == std::string::npos) throw UsageError("KEY is empty");
  return reg::NormalizeKeyPath(reg::HasRootPrefix(arg) ? arg : kServicesKey + "\\" + arg);
}

// Returns -1 for a character that is not a hex digit, which ParseBinary relies on to reject input.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal (-2147483648 to 4294967295, the upper half wrapping to negative as a dword does) or
// 0x followed by 1 to 8 hexadecimal digits. Empty data is 0.
std::int32_t ParseDword(const std::string& data) {
  if (data.empty()) return 0;
  // The size test leaves a bare "0x" to the decimal branch, where the "x" is rejected.
  const bool hex = data.size() > 2 && data[0] == '0' && (data[1] == 'x' || data[1] == 'X');
  const std::string digits = hex ? data.substr(2) : data;
  // The digits are checked by hand because strtoll would also accept leading spaces and a plus
  // sign. In the decimal form a minus is allowed only in first place, and a minus alone is
  // refused.
  const bool digitsOk = hex ? digits.size() <= 8 && digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos
                            : digits.find_first_not_of("0123456789", digits[0] == '-' ? 1 : 0) == std::string::npos &&
                                  digits != "-";
  if (digitsOk) {
    // strtoll sets errno when the number overflows but does not clear it on success, so a value
    // left from an earlier call would look like a failure.
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(digits.c_str(), &end, hex ? 16 : 10);
    // The cast through uint32 does the wrapping: 4294967295 and 0xFFFFFFFF both become -1, and
    // 2147483648 becomes -2147483648.
    if (errno == 0 && *end == '\0' && number >= INT32_MIN && number <= static_cast<long long>(UINT32_MAX))
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(number));
  }
  throw UsageError("invalid REG_DWORD data \"" + data + "\": expected a decimal number or 0x followed by hex digits");
}

// Hexadecimal digit pairs; ",", spaces, tabs, ":" and "-" between them are ignored.
std::vector<std::uint8_t> ParseBinary(const std::string& data) {
  // Separators are removed before the digits are paired, so "01,ab" and "0 1ab" both give the
  // bytes 0x01 and 0xAB.
  std::string digits;
  for (char c : data) {
    if (c == ',' || c == ' ' || c == '\t' || c == ':' || c == '-') continue;
    if (HexDigit(c) < 0) throw UsageError("invalid REG_BINARY data \"" + data + "\": \"" + c + "\" is not a hex digit");
    digits += c;
  }
  // The loop below reads digits[i + 1], so an odd count has to be stopped here. Empty data passes
  // and gives an empty value.
  if (digits.size() % 2 != 0) throw UsageError("invalid REG_BINARY data \"" + data + "\": odd number of hex digits");
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(HexDigit(digits[i]) * 16 + HexDigit(digits[i + 1])));
  return bytes;
}

// Numbers and bytes are printed in a form that "add" takes back: a dword is signed decimal, so one
// stored from 0xFFFFFFFF shows as -1, and binary is lower-case hex without separators. Strings are
// written as they are, with no escaping of tabs or line ends.
std::string FormatData(const reg::Value& value) {
  switch (value.kind) {
    case reg::ValueKind::String: return value.text;
    case reg::ValueKind::Dword: return std::to_string(value.number);
    case reg::ValueKind::Binary: {
      static const char* const kDigits = "0123456789abcdef";
      std::string hex;
      for (std::uint8_t byte : value.bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xF];
      }
      return hex;
    }
  }
  return {};
}

void PrintValue(const reg::Value& value) {
  std::cout << value.name << '\t' << reg::KindName(value.kind) << '\t' << FormatData(value) << '\n';
}

// The store is opened only once the arguments have been checked.
class StoreOpener {
 public:
  explicit StoreOpener(std::optional<std::string> path) : path_(std::move(path)) {}
  // The first call builds the store and later calls return the same one. The reference stays valid
  // as long as this object lives.
  reg::RegistryStore& Get() {
    // The default path is looked up only when none was given on the command line.
    if (!store_) store_ = std::make_unique<reg::RegistryStore>(path_ ? *path_ : reg::DefaultStorePath());
    return *store_;
  }

 private:
  std::optional<std::string> path_;
  std::unique_ptr<reg::RegistryStore> store_;
};

// Lets callers tell a missing key from one without values: "query" on an existing but empty key
// prints nothing and still succeeds.
void RequireKey(reg::RegistryStore& store, const std::string& key) {
  if (!store.KeyExists(key)) throw NotFound("the key " + key + " does not exist");
}

void Query(const std::vector<std::string>& args, StoreOpener& opener) {
  ExpectArgCount(args, 2, 3, "query KEY [NAME]");
  const std::string key = ResolveKey(args[1]);
  reg::RegistryStore& store = opener.Get();
  RequireKey(store, key);
  // The number of words decides, not their content, so an empty NAME is still looked up as a value
  // name.
  if (args.size() == 2) {
    for (const reg::Value& value : store.Values(key)) PrintValue(value);
    return;
  }
  auto value = store.Read(key, args[2]);
  if (!value) throw NotFound("the value \"" + args[2] + "\" does not exist in " + key);
  PrintValue(*value);
}

// Unlike the other commands that take a KEY, this one does not require the key to exist
// beforehand. KIND and DATA are parsed before the store is opened, so bad data cannot touch it.
void Add(const std::vector<std::string>& args, StoreOpener& opener) {
  ExpectArgCount(args, 5, 5, "add KEY NAME KIND DATA");
  const std::string key = ResolveKey(args[1]);
  const std::string& name = args[2];
  reg::ValueKind kind;
  // An unknown kind is a mistake in the arguments, so the store's exception is turned into a usage
  // error to give exit status 2 instead of 1.
  try {
    kind = reg::KindFromName(args[3]);
  } catch (const reg::RegistryError& e) {
    throw UsageError(e.what());
  }
  const std::string& data = args[4];
  // Only the parser of the chosen branch runs, so string data is never checked as a number or as
  // hex.
  reg::Value value = kind == reg::ValueKind::String  ? reg::Value::String(name, data)
                     : kind == reg::ValueKind::Dword ? reg::Value::Dword(name, ParseDword(data))
                                                     : reg::Value::Binary(name, ParseBinary(data));
  opener.Get().Write(key, value);
}

void Delete(const std::vector<std::string>& args, StoreOpener& opener) {
  ExpectArgCount(args, 2, 3, "delete KEY [NAME]");
  const std::string key = ResolveKey(args[1]);
  reg::RegistryStore& store = opener.Get();
  RequireKey(store, key);
  // An empty NAME still asks for a single value; the whole key goes only when the word is absent.
  if (args.size() == 2) {
    store.DeleteKey(key);
  } else if (!store.DeleteValue(key, args[2])) {
    throw NotFound("the value \"" + args[2] + "\" does not exist in " + key);
  }
}

// The store is opened before ImportRegFile is entered, so a store that cannot be opened is
// reported ahead of any problem with FILE.
void Import(const std::vector<std::string>& args, StoreOpener& opener) {
  ExpectArgCount(args, 2, 2, "import FILE");
  reg::ImportRegFile(opener.Get(), args[1]);
}

void Export(const std::vector<std::string>& args, StoreOpener& opener) {
  ExpectArgCount(args, 2, 3, "export KEY [FILE]");
  const std::string key = ResolveKey(args[1]);
  reg::RegistryStore& store = opener.Get();
  RequireKey(store, key);
  // The whole text is built before the file is opened, so a failing export does not truncate an
  // existing file.
  const std::string text = reg::ExportRegText(store, key);
  if (args.size() == 2) {
    std::cout << text << std::flush;
    return;
  }
  std::ofstream out(args[2], std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffered text, and a write error may show only then, so the stream is
  // tested afterwards. The same test catches a file that could not be opened.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + args[2] + ": " + std::strerror(errno));
}

// Command names are matched exactly, including case.
void Run(const std::vector<std::string>& args, StoreOpener& opener) {
  if (args.empty()) throw UsageError("no command given");
  const std::string& command = args[0];
  if (command == "query") return Query(args, opener);
  if (command == "add") return Add(args, opener);
  if (command == "delete") return Delete(args, opener);
  if (command == "import") return Import(args, opener);
  if (command == "export") return Export(args, opener);
  throw UsageError("unknown command \"" + command + "\"");
}

}  // namespace

// UsageError and NotFound derive from std::exception, so their handlers must come before the
// general one. Help is answered before Run, which would otherwise complain about a missing
// command.
int main(int argc, char** argv) {
  try {
    CommandLine line = ParseCommandLine(argc, argv);
    if (line.help) {
      std::cout << kUsage;
      return 0;
    }
    StoreOpener opener(line.storePath);
    Run(line.args, opener);
    return 0;
  } catch (const UsageError& e) {
    std::cerr << "clockvane-reg: " << e.what() << "\n" << "Run \"clockvane-reg --help\" for usage.\n";
    return 2;
  } catch (const NotFound& e) {
    std::cerr << "clockvane-reg: ERROR: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "clockvane-reg: ERROR: " << e.what() << "\n";
    return 1;
  }
}
