/*
 * Turns .reg file content into changes to a RegistryStore and writes one stored key back out as
 * .reg text. On import the bytes become UTF-8 text, RegTextParser turns its lines into a list of
 * operations, and Apply carries these out in file order. The parser's methods share the line
 * position and the current key, and a hex list may move that position over several lines. Export
 * goes the other way, picking a quoted, dword or hex form for each value. Failures surface as
 * RegistryError: the parser puts the line number in front and ImportRegFile the path.
 */
#include "registry/RegFile.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform::registry {
namespace {

const std::string kHeader = "Windows Registry Editor Version 5.00";
// Accepted on import as an equal of kHeader and parsed by the same rules; export writes only
// kHeader.
const std::string kOldHeader = "REGEDIT4";
const std::string kCrLf = "\r\n";
constexpr std::size_t kHexLineWidth = 80;  // regedit wraps hex data before this column

// ---- text encodings ----

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Joins bytes low byte first, so 41 00 gives 0x0041. The size check also keeps bytes[i + 1] inside
// the buffer.
std::vector<char16_t> Utf16LeUnits(const std::uint8_t* bytes, std::size_t size) {
  if (size % 2 != 0) throw RegistryError("UTF-16 text with an odd number of bytes");
  std::vector<char16_t> units;
  units.reserve(size / 2);
  for (std::size_t i = 0; i < size; i += 2) units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return units;
}

std::string Utf16ToUtf8(const std::vector<char16_t>& units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Each half of a surrogate pair carries 10 bits. For D83D DE00: 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600. The extra ++i steps over the second half, which would otherwise be taken
      // as unpaired.
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      throw RegistryError("UTF-16 text with an unpaired surrogate");
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

// Invalid UTF-8 sequences become U+FFFD.
std::vector<char16_t> Utf8ToUtf16(const std::string& text) {
  std::vector<char16_t> units;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the number of continuation bytes; -1 marks a byte that cannot
    // start a sequence. 0xE2 >> 4 is 0xE, so two more bytes must follow.
    int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
    char32_t cp = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
    // Checked before the loop below reads ahead, so a sequence cut off by the end of the text is
    // invalid and is not read past the end.
    bool valid = extra >= 0 && i + extra < text.size();
    for (int k = 1; valid && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (!valid || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      units.push_back(0xFFFD);
      // Only one byte is skipped, so decoding picks up again at the next possible lead byte. A
      // cut-off E2 82 therefore gives two U+FFFD.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // The reverse of the pairing in Utf16ToUtf8: 0x1F600 less 0x10000 is 0xF600, which splits
      // into 0x3D and 0x200 and gives D83D DE00.
      units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return units;
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The file as UTF-8 text without a byte-order mark.
std::string DecodeRegText(const std::string& fileBytes) {
  // The byte-order mark alone decides the encoding. Without one the bytes are passed on unchanged
  // as UTF-8, with no check that they are valid.
  if (StartsWith(fileBytes, "\xFF\xFE")) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(fileBytes.data());
    return Utf16ToUtf8(Utf16LeUnits(bytes + 2, fileBytes.size() - 2));
  }
  if (StartsWith(fileBytes, "\xFE\xFF")) throw RegistryError("UTF-16 big-endian .reg files are not supported");
  if (StartsWith(fileBytes, "\xEF\xBB\xBF")) return fileBytes.substr(3);
  return fileBytes;
}

// ---- parsing ----

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // With <= instead of <, a text ending in a line break yields a last empty line, and an empty
  // text yields one empty line, so the result has at least one element.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// `pos` must not exceed text.size(), because the unsigned subtraction would wrap around. The casts
// to unsigned char are needed since std::tolower is undefined for negative values.
bool StartsWithIgnoringCase(const std::string& text, std::size_t pos, const std::string& prefix) {
  if (text.size() - pos < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[pos + i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// Being noreturn, it can end a function that returns a value, as in ReadQuoted and ReadData.
[[noreturn]] void FailAt(std::size_t lineNumber, const std::string& what) {
  throw RegistryError("line " + std::to_string(lineNumber) + ": " + what);
}

// One parsed step, kept apart from the store. For CreateKey and DeleteKey `value` stays
// default-constructed and Apply ignores it.
struct Operation {
  enum class Type { CreateKey, DeleteKey, Write, DeleteValue } type;
  std::string key;
  Value value;  // Write: the value; DeleteValue: its name
};

// Reads one .reg text into the operations it stands for, in file order; nothing is applied until
// the whole text has been read, so a malformed file changes nothing.
class RegTextParser {
 public:
  explicit RegTextParser(const std::string& text) : lines_(SplitLines(text)) {}

  std::vector<Operation> Parse() {
    ReadHeader();
    // index_ stands on the line being read. ReadHexBytes leaves it on the last continuation line,
    // so this ++index_ moves to the first line not yet used.
    for (; index_ < lines_.size(); ++index_) {
      const std::string line = Trim(lines_[index_]);
      // A semicolon starts a comment only as the first non-blank character of a line; later in a
      // line it is part of the data.
      if (line.empty() || line.front() == ';') continue;
      if (line.front() == '[') {
        ReadSection(line);
      } else {
        ReadValueLine(line);
      }
    }
    // Moves the list out, so a parser object serves for one Parse call.
    return std::move(operations_);
  }

 private:
  std::size_t LineNumber() const { return index_ + 1; }

  void ReadHeader() {
    while (index_ < lines_.size() && Trim(lines_[index_]).empty()) ++index_;
    // Reached when every line is blank, which includes an empty file.
    if (index_ == lines_.size()) FailAt(1, "empty file: expected \"" + kHeader + "\"");
    const std::string first = Trim(lines_[index_]);
    if (first != kHeader && first != kOldHeader)
      FailAt(LineNumber(), "not a registry file: expected \"" + kHeader + "\"");
    ++index_;
  }

  void ReadSection(const std::string& line) {
    if (line.back() != ']') FailAt(LineNumber(), "missing \"]\" at the end of the key name");
    // The line starts with "[" and ends with "]", so it has at least two characters and size() - 2
    // cannot wrap; "[]" gives an empty name.
    std::string name = line.substr(1, line.size() - 2);
    const bool remove = !name.empty() && name.front() == '-';
    // The minus sign must go before NormalizeKeyPath sees the name, as it marks deletion and is
    // not part of the path.
    if (remove) name.erase(0, 1);
    try {
      currentKey_ = NormalizeKeyPath(name);
    } catch (const RegistryError& e) {
      // NormalizeKeyPath knows nothing of lines, so its error is thrown again with the line number
      // in front.
      FailAt(LineNumber(), e.what());
    }
    currentKeyDeleted_ = remove;
    operations_.push_back({remove ? Operation::Type::DeleteKey : Operation::Type::CreateKey, currentKey_, {}});
  }

  void ReadValueLine(const std::string& line) {
    if (currentKey_.empty()) FailAt(LineNumber(), "value outside of a [KEY] section");
    if (currentKeyDeleted_) FailAt(LineNumber(), "value under the deleted key [-" + currentKey_ + "]");
    std::size_t pos = 0;
    std::string name;
    if (line.front() == '@') {
      // "@" leaves `name` empty, which is how the default value is represented; ValueLine turns an
      // empty name back into "@".
      pos = 1;
    } else if (line.front() == '"') {
      name = ReadQuoted(line, pos);
    } else {
      FailAt(LineNumber(), "expected a quoted value name or @");
    }
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    if (pos >= line.size() || line[pos] != '=') FailAt(LineNumber(), "expected \"=\" after the value name");
    ++pos;
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    const std::string data = line.substr(pos);
    // Only a bare minus deletes. A quoted "-" still has its quotes here and is written as ordinary
    // text.
    if (data == "-") {
      operations_.push_back({Operation::Type::DeleteValue, currentKey_, Value::String(name, "")});
      return;
    }
    operations_.push_back({Operation::Type::Write, currentKey_, ReadData(name, data)});
  }

  // A double-quoted text starting at `pos` with regedit's escapes \" and \\ (any other backslash
  // stands for itself); `pos` ends after the closing quote.
  std::string ReadQuoted(const std::string& line, std::size_t& pos) {
    std::string text;
    for (std::size_t i = pos + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        // The pre-increment skips the backslash and appends the character after it, so an escaped
        // quote does not end the text. In the source text, a\\b becomes a\b, while a\n stays as it
        // is.
        text += line[++i];
      } else if (line[i] == '"') {
        pos = i + 1;
        return text;
      } else {
        text += line[i];
      }
    }
    FailAt(LineNumber(), "missing closing quote");
  }

  Value ReadData(const std::string& name, const std::string& data) {
    if (!data.empty() && data.front() == '"') {
      std::size_t pos = 0;
      std::string text = ReadQuoted(data, pos);
      if (!Trim(data.substr(pos)).empty()) FailAt(LineNumber(), "unexpected text after the closing quote");
      return Value::String(name, std::move(text));
    }
    // The prefix tests differ at the fourth character, ":" or "(", so their order does not matter.
    // 6 and 4 are the prefix lengths.
    if (StartsWithIgnoringCase(data, 0, "dword:")) return Value::Dword(name, ReadDword(Trim(data.substr(6))));
    if (StartsWithIgnoringCase(data, 0, "hex:")) return Value::Binary(name, ReadHexBytes(data.substr(4)));
    if (StartsWithIgnoringCase(data, 0, "hex(")) return ReadTypedHex(name, data);
    FailAt(LineNumber(), "cannot read the value data \"" + data + "\"");
  }

  std::int32_t ReadDword(const std::string& digits) {
    // Checking first means std::stoul meets no sign, "0x" or stray text, and eight digits fit in
    // 32 bits, so it cannot throw.
    if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      FailAt(LineNumber(), "dword: needs 1 to 8 hexadecimal digits, found \"" + digits + "\"");
    // Keeps the bit pattern: ffffffff is stored as -1 and 80000000 as the lowest 32-bit integer.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16)));
  }

  // hex(1) is text as UTF-16LE, hex(3) binary, hex(4) a little-endian dword.
  Value ReadTypedHex(const std::string& name, const std::string& data) {
    const std::size_t close = data.find("):");
    const std::string type = close == std::string::npos ? std::string() : data.substr(4, close - 4);
    // Covers both a missing "):" and empty parentheses.
    if (type.empty()) FailAt(LineNumber(), "cannot read the value data \"" + data + "\"");
    // Saved before ReadHexBytes moves index_, so later errors name the line where the value
    // starts.
    const std::size_t lineNumber = LineNumber();
    std::vector<std::uint8_t> bytes = ReadHexBytes(data.substr(close + 2));
    if (type == "3") return Value::Binary(name, std::move(bytes));
    if (type == "4") {
      if (bytes.size() != 4) FailAt(lineNumber, "hex(4): needs exactly 4 bytes");
      // The first byte is the lowest: 10,27,00,00 gives 0x2710, or 10000. The top byte is shifted
      // as unsigned because it may reach the sign bit of an int.
      return Value::Dword(name, static_cast<std::int32_t>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
                                                          (static_cast<std::uint32_t>(bytes[3]) << 24)));
    }
    if (type == "1") {
      try {
        // Trailing zero units are dropped below, so the terminator is not part of the text; an
        // empty list gives an empty string.
        std::vector<char16_t> units = Utf16LeUnits(bytes.data(), bytes.size());
        while (!units.empty() && units.back() == 0) units.pop_back();
        return Value::String(name, Utf16ToUtf8(units));
      } catch (const RegistryError& e) {
        FailAt(lineNumber, std::string("hex(1): ") + e.what());
      }
    }
    FailAt(lineNumber, "values of kind hex(" + type + ") are not supported; use \"text\", dword: or hex:");
  }

  // A comma-separated list of bytes; a trailing "\" continues it on the next line.
  std::vector<std::uint8_t> ReadHexBytes(std::string list) {
    const std::size_t firstLine = LineNumber();
    list = Trim(list);
    while (!list.empty() && list.back() == '\\') {
      list.pop_back();
      if (index_ + 1 >= lines_.size()) FailAt(firstLine, "hex data continues past the end of the file");
      // Joins the continuation straight onto the list and advances the parser. The joined text may
      // itself end in a backslash, so the loop goes on.
      list += Trim(lines_[++index_]);
    }
    std::vector<std::uint8_t> bytes;
    std::stringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
      item = Trim(item);
      // An empty last item is tolerated, but one in the middle, as in 01,,02, is an error. An
      // empty list gives no bytes and is valid.
      if (item.empty() && items.eof()) break;  // a trailing comma
      if (item.empty() || item.size() > 2 || item.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        FailAt(firstLine, "invalid hex byte \"" + item + "\"");
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(item, nullptr, 16)));
    }
    return bytes;
  }

  std::vector<std::string> lines_;
  std::size_t index_ = 0;
  // Normalized path of the latest section; empty until the first one, which is how ReadValueLine
  // detects a value without a key.
  std::string currentKey_;
  bool currentKeyDeleted_ = false;
  std::vector<Operation> operations_;
};

// Order matters: a file that deletes a key and then creates it again ends with a fresh key only if
// the steps run as listed.
void Apply(RegistryStore& store, const Operation& operation) {
  switch (operation.type) {
    case Operation::Type::CreateKey: store.CreateKey(operation.key); break;
    case Operation::Type::DeleteKey: store.DeleteKey(operation.key); break;
    case Operation::Type::Write: store.Write(operation.key, operation.value); break;
    case Operation::Type::DeleteValue: store.DeleteValue(operation.key, operation.value.name); break;
  }
}

// ---- writing ----

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Escapes exactly the two characters that ReadQuoted unescapes, so quoted text reads back
    // unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Line breaks and other control characters cannot stand inside a quoted .reg string.
bool NeedsHexText(const std::string& text) {
  for (char c : text) {
    // The cast keeps UTF-8 bytes from 0x80 up from counting as control characters where char is
    // signed. A tab may stay in quoted text.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return true;
  }
  return false;
}

std::string HexData(const std::string& prefix, const std::vector<std::uint8_t>& bytes) {
  std::string out, line = prefix;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char piece[4];
    std::snprintf(piece, sizeof piece, i + 1 < bytes.size() ? "%02x," : "%02x", bytes[i]);
    // The 1 reserves room for the backslash. With the 8-character prefix "A"=hex: the first line
    // takes 23 bytes, since a 24th would need 77 + 3 + 1 = 81 columns. The size() > 2 test stops
    // an indent-only line from being wrapped again.
    if (line.size() + std::string(piece).size() + 1 > kHexLineWidth && line.size() > 2) {
      out += line + "\\" + kCrLf;
      line = "  ";
    }
    line += piece;
  }
  return out + line;
}

std::string ValueLine(const Value& value) {
  const std::string prefix = (value.name.empty() ? std::string("@") : Quoted(value.name)) + "=";
  switch (value.kind) {
    case ValueKind::String: {
      if (!NeedsHexText(value.text)) return prefix + Quoted(value.text);
      std::vector<std::uint8_t> bytes;
      // Written low byte first, as hex(1) is read. A text of a, line feed, b gives
      // 61,00,0a,00,62,00 and then the 00,00 terminator added below.
      for (char16_t unit : Utf8ToUtf16(value.text)) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
      }
      bytes.insert(bytes.end(), {0, 0});
      return HexData(prefix + "hex(1):", bytes);
    }
    case ValueKind::Dword: {
      char digits[9];
      // Going through uint32_t prints negative numbers as their bit pattern, so -1 becomes
      // ffffffff; eight digits and the final null fill the buffer.
      std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(static_cast<std::uint32_t>(value.number)));
      return prefix + "dword:" + digits;
    }
    case ValueKind::Binary: return HexData(prefix + "hex:", value.bytes);
  }
  return prefix;
}

}  // namespace

void ImportRegText(RegistryStore& store, const std::string& fileBytes) {
  // Parse finishes before the loop starts and returns the list by value, so the operations outlive
  // the temporary parser.
  for (const Operation& operation : RegTextParser(DecodeRegText(fileBytes)).Parse()) Apply(store, operation);
}

void ImportRegFile(RegistryStore& store, const std::string& path) {
  // Binary mode keeps the bytes exact, which the byte-order mark and UTF-16 decoding depend on.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RegistryError("Cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Tests for a real read error only. An empty file passes here and is reported by the parser as
  // empty.
  if (in.bad()) throw RegistryError("Cannot read " + path);
  try {
    ImportRegText(store, bytes.str());
  } catch (const RegistryError& e) {
    throw RegistryError(path + ": " + e.what());
  }
}

std::string ExportRegText(RegistryStore& store, const std::string& key) {
  const auto stored = store.StoredKeyPath(key);
  if (!stored) throw RegistryError("The key " + NormalizeKeyPath(key) + " does not exist");
  // Uses the path as the store returned it, not as the caller typed it. The result is UTF-8
  // without a byte-order mark, which DecodeRegText accepts.
  std::string out = kHeader + kCrLf + kCrLf + "[" + *stored + "]" + kCrLf;
  // Only this key's own values are written; its subkeys are not visited.
  for (const Value& value : store.Values(key)) out += ValueLine(value) + kCrLf;
  return out + kCrLf;
}

}  // namespace platform::registry
