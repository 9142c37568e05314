// The settings store as the programs see it: one key below
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services (the settings key Parameters::ConfigKey,
// or the service's own key), and its four value kinds: string, integer, Boolean (an integer,
// 1 or 0, true for any non-zero) and date-time (8-byte little-endian double counting days since
// 1899-12-30 00:00 local time). A value written under one kind is not readable under another.
// Nothing is cached: every read goes to the store.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "registry/RegistryStore.h"

class TAPIRegistry {
 public:
  // Opens the key "\SYSTEM\CurrentControlSet\Services\" + carpeta below Parameters::RegistryRoot,
  // creating it when canCreate. A key that exists is only looked up: opening it takes no write
  // lock, so it never waits for another program's write. Throws std::runtime_error
  // "Error opening \SYSTEM\CurrentControlSet\Services\<carpeta>" when it is missing (and not
  // created), followed by ": " and the store's reason when the store failed (the file cannot be
  // opened, a busy time-out, an SQLite error). An empty carpeta means the identity was not set yet
  // (Parameters::SetAppParameters): std::logic_error.
  TAPIRegistry(const std::string& carpeta, bool canCreate);

  // The key when it exists, opened without creating it and without writing (so it never waits
  // for another program's write); std::nullopt when it is missing. A store that fails throws as
  // the constructor does.
  static std::optional<TAPIRegistry> OpenExisting(const std::string& carpeta);

  const std::string& KeyPath() const { return key_; }

  // Reads of the open key. A missing string reads as ""; every other missing or wrongly-kinded
  // read throws std::runtime_error "\"<name>\" <kind> don't exists." with kind "string",
  // "integer", "boolean" or "datetime".
  std::string ReadString(const std::string& name);
  int ReadInteger(const std::string& name);
  bool ReadBool(const std::string& name);
  std::chrono::system_clock::time_point ReadDateTime(const std::string& name);
  bool ValueExists(const std::string& name);

  // Reads for callers that apply their own default: std::nullopt when the value is missing or
  // stored under another kind, found without raising. A failing store still throws
  // (platform::registry::RegistryError).
  std::optional<std::string> TryReadString(const std::string& name);
  std::optional<int> TryReadInteger(const std::string& name);
  std::optional<bool> TryReadBool(const std::string& name);

  void WriteString(const std::string& name, const std::string& value);
  void WriteInteger(const std::string& name, int value);
  void WriteBool(const std::string& name, bool value);
  void WriteDateTime(const std::string& name, std::chrono::system_clock::time_point value);
  // True when the value existed.
  bool DeleteValue(const std::string& name);
  // Every value of the open key, of any kind, in the order they were first written.
  std::vector<platform::registry::Value> Values();

  // One access each, on a freshly opened key (created when missing).
  static std::string GetString(const std::string& carpeta, const std::string& name);
  static void SetString(const std::string& carpeta, const std::string& name, const std::string& value);
  // Missing or not an integer: "\"<name>\" integer don't exists."
  static int GetInteger(const std::string& carpeta, const std::string& name);
  static void SetInteger(const std::string& carpeta, const std::string& name, int value);
  // False when missing or not a number (but a failure to open the key throws).
  static bool GetBool(const std::string& carpeta, const std::string& name);
  // Missing or unreadable throws; the caller applies its own default.
  static bool GetBoolExcept(const std::string& carpeta, const std::string& name);
  static void SetBool(const std::string& carpeta, const std::string& name, bool value);
  static void DelValue(const std::string& carpeta, const std::string& name);

  // Every backslash doubled, then every double quote preceded by a backslash; nothing else.
  static std::string AddJSONEscapeCodes(const std::string& text);

  // While it lives, this thread's reads of the settings store (through any TAPIRegistry) share
  // one read transaction (platform::registry::RegistryStore::ReadGroup): for the run of reads of
  // one call or of one punch; a request to a peer in between pauses it (GroupPause), so the reads
  // after the answer see the store afresh. Every read still goes to the store; a write is made at
  // once and seen by the reads after it. A store that cannot be opened opens no group,
  // so the reads fail as they would without one.
  class ReadGroup {
   public:
    ReadGroup();
    ReadGroup(const ReadGroup&) = delete;
    ReadGroup& operator=(const ReadGroup&) = delete;

   private:
    std::optional<platform::registry::RegistryStore::ReadGroup> group_;
  };

  // While it lives, this thread's open read groups are set aside
  // (platform::registry::RegistryStore::GroupPause): every client wraps its wait on a peer's answer
  // in one, so a group may span a whole punch and still hold the store only for local work.
  class GroupPause {
   public:
    GroupPause();
    GroupPause(const GroupPause&) = delete;
    GroupPause& operator=(const GroupPause&) = delete;

   private:
    std::optional<platform::registry::RegistryStore::GroupPause> pause_;
  };

 private:
  TAPIRegistry(platform::registry::RegistryStore& store, std::string key);
  std::optional<platform::registry::Value> Find(const std::string& name);

  platform::registry::RegistryStore& store_;
  std::string key_;
};
