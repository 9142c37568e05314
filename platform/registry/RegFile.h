// Windows .reg files ("Windows Registry Editor Version 5.00"): reading them into a store and
// writing a key out. Import reads UTF-8 (with or without BOM) and UTF-16LE with a BOM; export
// writes UTF-8. Strings use regedit's escapes (\" and \\); dword:ffffffe2 reads as -30;
// hex:01,02 (with "\" line continuations) is binary; "name"=- deletes; [-KEY] deletes a key;
// "@" is the default value, stored under the empty name. "REGEDIT4" is accepted as header;
// hex(1) (UTF-16LE text), hex(3) and hex(4) are read as string, binary and dword, and other
// hex(n) kinds are refused. Export writes a text with line breaks or other control characters
// as hex(1), so every string survives an export and import.
#pragma once

#include <string>

#include "registry/RegistryStore.h"

namespace platform::registry {

// Applies a .reg text to the store. Throws RegistryError naming the line of a malformed entry
// ("line 4: ..."); the whole text is read first, so a malformed file changes nothing.
void ImportRegText(RegistryStore& store, const std::string& fileBytes);
void ImportRegFile(RegistryStore& store, const std::string& path);

// The .reg text of one key and its values (no sub-keys), CR LF line ends; RegistryError when the
// key is missing.
std::string ExportRegText(RegistryStore& store, const std::string& key);

}  // namespace platform::registry
