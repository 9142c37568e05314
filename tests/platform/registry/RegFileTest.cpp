/*
 * Checks .reg import and export against a RegistryStore held in a temporary folder. Import cases
 * hand text or a file to the importer and then read the store back, while export cases fill the
 * store and look at the text that comes out. One shared sample is imported under several
 * encodings, headers and line endings, with a single helper judging the outcome. The last case
 * joins both directions: exported text must import as the same values in the same order.
 */
#include "registry/RegFile.h"

#include <gtest/gtest.h>

#include <climits>

#include "support/TestSupport.h"

namespace reg = platform::registry;

namespace {

// Uses the full root name, while the last key of the sample starts with HKLM, so both root
// spellings pass through the import.
const std::string kConf = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_CONF";

// A .reg file as regedit writes it, with every construct the import knows.
const std::string kSample =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; settings provided with the installation\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_CONF]\r\n"
    "\"event_export_path\"=\"C:\\\\exports\\\\\"\r\n"
    "\"help\"=\"[{\\\"title\\\":\\\"Añó €\\\"}]\"\r\n"
    "\"added_seconds_between_equal_clocks\"=dword:ffffffe2\r\n"
    "\"ten\"=dword:0000000a\r\n"
    "\"next\"=hex:00,00,00,00,\\\r\n"
    "  00,e0,e5,40\r\n"
    "@=\"default\"\r\n"
    "\r\n"
    "[HKLM\\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_Service]\r\n"
    "\"ImagePath\"=\"/opt/clockvane/bin/BS2_CLOCKVANE\"\r\n";

void ExpectSampleImported(reg::RegistryStore& store) {
  EXPECT_EQ("C:\\exports\\", store.Read(kConf, "event_export_path")->text);
  EXPECT_EQ("[{\"title\":\"Añó €\"}]", store.Read(kConf, "help")->text);
  // The file holds the dword as unsigned hex and the store gives it back signed: ffffffe2 is
  // 4294967266, and 4294967266 - 4294967296 = -30.
  EXPECT_EQ(-30, store.Read(kConf, "added_seconds_between_equal_clocks")->number);
  EXPECT_EQ(reg::ValueKind::Dword, store.Read(kConf, "ten")->kind);
  EXPECT_EQ(10, store.Read(kConf, "ten")->number);
  // The sample splits these eight bytes over two lines with a backslash, so the line break and the
  // indent after it must add nothing to the data.
  EXPECT_EQ((std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0xe0, 0xe5, 0x40}), store.Read(kConf, "next")->bytes);
  EXPECT_EQ("default", store.Read(kConf, "")->text);
  EXPECT_EQ("/opt/clockvane/bin/BS2_CLOCKVANE",
            store.Read("HKLM\\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_Service", "ImagePath")->text);
}

// UTF-16LE with a byte-order mark, as regedit exports; `text` is UTF-8 (BMP and one pair).
std::string Utf16LeWithBom(const std::string& text) {
  std::string out = "\xFF\xFE";
  // Appends one 16-bit unit low byte first, so 0x20AC goes out as AC 20.
  auto unit = [&out](char32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  for (std::size_t i = 0; i < text.size();) {
    // Read as unsigned, because where char is signed a byte such as 0xE2 would be negative and
    // pass the test for ASCII below.
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t cp;
    int length;
    // The lead byte gives the sequence length and its own payload bits. The input is taken to be
    // valid UTF-8; nothing here checks it.
    if (c < 0x80) {
      cp = c, length = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F, length = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F, length = 3;
    } else {
      cp = c & 0x07, length = 4;
    }
    // Each following byte adds six bits. For the euro sign, E2 82 AC: 2, then 2 * 64 + 2 = 130,
    // then 130 * 64 + 44 = 8364, which is 0x20AC.
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    // Code points above the BMP need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its top
    // bits 0x3D give D83D and its low ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

class RegFileTest : public ::testing::Test {
 protected:
  // Must stay above store_: members are built in order of declaration, and the store's path comes
  // from this folder.
  testsupport::TempDir dir_;
  reg::RegistryStore store_{(dir_.path() / "registry.db").string()};
};

TEST_F(RegFileTest, ImportsUtf8WithOrWithoutByteOrderMarkAndTheOlderHeader) {
  std::string oldHeader = kSample;
  // Replaces only the text before the first CR, so the line end after the header stays.
  oldHeader.replace(0, oldHeader.find('\r'), "REGEDIT4");
  std::string lfOnly;
  for (char c : kSample)
    if (c != '\r') lfOnly += c;
  const std::pair<const char*, std::string> files[] = {
      {"without BOM", kSample},
      {"with BOM", "\xEF\xBB\xBF" + kSample},
      {"REGEDIT4", oldHeader},
      {"LF line ends", lfOnly},
  };
  for (const auto& [label, bytes] : files) {
    SCOPED_TRACE(label);
    // Empties the whole root before each variant. Otherwise values left by the previous one would
    // satisfy the checks even if this import did nothing.
    store_.DeleteKey("HKLM");
    reg::ImportRegText(store_, bytes);
    ExpectSampleImported(store_);
  }
}

TEST_F(RegFileTest, ImportsUtf16LeWithByteOrderMark) {
  // The extra key holds a character that takes a surrogate pair, which the shared sample lacks.
  const std::string text = kSample + "[HKLM\\Other]\r\n\"smile\"=\"😀 ok\"\r\n";
  reg::ImportRegText(store_, Utf16LeWithBom(text));
  ExpectSampleImported(store_);
  EXPECT_EQ("😀 ok", store_.Read("HKLM\\Other", "smile")->text);
}

TEST_F(RegFileTest, ImportsFromAFileAndNamesTheFileInErrors) {
  const auto path = dir_.path() / "defaults.reg";
  testsupport::WriteFile(path, Utf16LeWithBom(kSample));
  reg::ImportRegFile(store_, path.string());
  ExpectSampleImported(store_);

  try {
    reg::ImportRegFile(store_, (dir_.path() / "missing.reg").string());
    FAIL() << "a missing file imported";
  } catch (const reg::RegistryError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.reg"), std::string::npos) << e.what();
  }
  testsupport::WriteFile(path, "Windows Registry Editor Version 5.00\r\n\r\n[HKLM\\x]\r\n\"a\"=dword:zz\r\n");
  try {
    reg::ImportRegFile(store_, path.string());
    FAIL() << "a malformed file imported";
  } catch (const reg::RegistryError& e) {
    EXPECT_NE(std::string(e.what()).find("defaults.reg: line 4"), std::string::npos) << e.what();
  }
}

TEST_F(RegFileTest, DeletesValuesAndKeysMarkedWithAMinus) {
  store_.Write(kConf, reg::Value::String("old", "x"));
  store_.Write(kConf, reg::Value::String("kept", "y"));
  store_.Write("HKLM\\Gone\\Below", reg::Value::Dword("n", 1));
  // Value names match without regard to case, so "OLD" removes "old". Deleting a value that is not
  // there is no error, a minus before the key path removes the keys below as well, and a header
  // with no values still creates its key.
  reg::ImportRegText(store_,
                     "Windows Registry Editor Version 5.00\r\n\r\n"
                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_CONF]\r\n"
                     "\"OLD\"=-\r\n"
                     "\"never-there\"=-\r\n"
                     "[-HKEY_LOCAL_MACHINE\\Gone]\r\n"
                     "[HKLM\\EmptyKey]\r\n");
  EXPECT_FALSE(store_.Read(kConf, "old").has_value());
  EXPECT_EQ("y", store_.Read(kConf, "kept")->text);
  EXPECT_FALSE(store_.KeyExists("HKLM\\Gone"));
  EXPECT_FALSE(store_.KeyExists("HKLM\\Gone\\Below"));
  EXPECT_TRUE(store_.KeyExists("HKLM\\EmptyKey"));
}

TEST_F(RegFileTest, MalformedEntriesFailNamingTheLineAndChangeNothing) {
  const std::string head = "Windows Registry Editor Version 5.00\r\n\r\n[HKLM\\Target]\r\n\"first\"=\"ok\"\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"REGEDIT5\r\n[HKLM\\Target]\r\n", "line 1"},
      {"", "line 1"},
      {head + "\"name\"=\"unterminated\r\n", "line 5"},
      {head + "\"name\"=\"text\" trailing\r\n", "line 5"},
      {head + "\"name\"=dword:xyz\r\n", "line 5"},
      {head + "\"name\"=dword:123456789\r\n", "line 5"},
      {head + "\"name\"=hex:01,0g\r\n", "line 5"},
      {head + "\"name\"=hex:01,\\\r\n  02,\\", "line 5"},  // continues past the end
      {head + "\"name\"=hex(7):61,00,00,00\r\n", "line 5"},
      {head + "\"name\"=hex(2):61,00,00,00\r\n", "line 5"},
      {head + "name=\"x\"\r\n", "line 5"},
      {head + "\"name\" \"x\"\r\n", "line 5"},
      {head + "\"name\"=something\r\n", "line 5"},
      {head + "[SOFTWARE\\NoRoot]\r\n", "line 5"},
      {head + "[HKLM\\Open\r\n", "line 5"},
      {"Windows Registry Editor Version 5.00\r\n\"orphan\"=\"x\"\r\n", "line 2"},
  };
  for (const auto& [text, where] : cases) {
    SCOPED_TRACE(text);
    try {
      reg::ImportRegText(store_, text);
      ADD_FAILURE() << "imported";
    } catch (const reg::RegistryError& e) {
      // Position 0 means that the message begins with the line. Text has no file name to put in
      // front, unlike a file import.
      EXPECT_EQ(0u, std::string(e.what()).find(where)) << e.what();
    }
    // Checked after each case, because the store is shared by the whole loop and one partial
    // import would spoil the later rounds.
    EXPECT_FALSE(store_.KeyExists("HKLM\\Target"));
  }
}

TEST_F(RegFileTest, ImportReadsTypedHexStringsAndDwords) {
  // The typed string is UTF-16LE: 41,00 is A, 0a,00 a line feed, 42,00 B, and the closing 00,00 is
  // dropped. The typed dword has its low byte first, so e2,ff,ff,ff is ffffffe2, or -30.
  reg::ImportRegText(store_,
                     "Windows Registry Editor Version 5.00\r\n\r\n[HKLM\\Typed]\r\n"
                     "\"sz\"=hex(1):41,00,0a,00,42,00,00,00\r\n"
                     "\"dw\"=hex(4):e2,ff,ff,ff\r\n"
                     "\"bin\"=hex(3):01,02\r\n"
                     "\"none\"=hex:\r\n");
  EXPECT_EQ("A\nB", store_.Read("HKLM\\Typed", "sz")->text);
  EXPECT_EQ(-30, store_.Read("HKLM\\Typed", "dw")->number);
  EXPECT_EQ((std::vector<std::uint8_t>{1, 2}), store_.Read("HKLM\\Typed", "bin")->bytes);
  // An empty hex list is a binary value of no bytes, not a missing value.
  EXPECT_EQ(reg::ValueKind::Binary, store_.Read("HKLM\\Typed", "none")->kind);
  EXPECT_TRUE(store_.Read("HKLM\\Typed", "none")->bytes.empty());
}

TEST_F(RegFileTest, ExportWritesRegeditTextWithCrLf) {
  store_.Write("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Conf", reg::Value::String("path", "C:\\a \"b\""));
  // Cuts the last part off kConf and adds CONF, which names the same key in another case. The
  // export must still show a single section, under the first spelling.
  store_.Write(kConf.substr(0, kConf.rfind('\\')) + "\\CONF", reg::Value::Dword("n", -30));
  store_.Write("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Conf", reg::Value::Binary("b", {0x01, 0xab}));
  store_.Write("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Conf", reg::Value::String("", "d"));
  store_.Write("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Conf\\Sub", reg::Value::String("not", "exported"));

  EXPECT_EQ(
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Conf]\r\n"
      "\"path\"=\"C:\\\\a \\\"b\\\"\"\r\n"
      "\"n\"=dword:ffffffe2\r\n"
      "\"b\"=hex:01,ab\r\n"
      "@=\"d\"\r\n"
      "\r\n",
      reg::ExportRegText(store_, "hklm\\system\\currentcontrolset\\services\\conf"));
  EXPECT_THROW(reg::ExportRegText(store_, "HKLM\\Missing"), reg::RegistryError);
}

TEST_F(RegFileTest, LongBinaryIsWrappedWithContinuationLines) {
  // Sixty bytes at three characters each need about 180 characters, so the value cannot fit on one
  // line of 80.
  store_.Write(kConf, reg::Value::Binary("long", std::vector<std::uint8_t>(60, 0xab)));
  const std::string text = reg::ExportRegText(store_, kConf);
  std::size_t lines = 0;
  // Walks the lines of this value, stepping over CR and LF, until the blank line that closes the
  // section.
  for (std::size_t start = text.find("\"long\""), end; start < text.size(); start = end + 2) {
    end = text.find("\r\n", start);
    const std::string line = text.substr(start, end - start);
    if (line.empty()) break;
    EXPECT_LE(line.size(), 80u) << line;
    ++lines;
  }
  EXPECT_GT(lines, 1u);
  EXPECT_NE(text.find(",\\\r\n  ab,"), std::string::npos) << text;
}

TEST_F(RegFileTest, ExportThenImportGivesBackEveryValue) {
  const std::vector<reg::Value> values = {
      reg::Value::String("quotes", "a \"b\" \\c\\ \\\"d"),
      reg::Value::String("lines", "first\r\nsecond\n"),
      reg::Value::String("utf8", "Añó € 😀"),
      reg::Value::String("empty", ""),
      reg::Value::String("", "default value"),
      reg::Value::Dword("min", INT32_MIN),
      reg::Value::Dword("max", INT32_MAX),
      reg::Value::Binary("long", std::vector<std::uint8_t>(100, 0x5a)),
      reg::Value::Binary("none", {}),
      reg::Value::String("name \"with\" \\ quotes", "x"),
  };
  for (const auto& value : values) store_.Write(kConf, value);
  const std::string text = reg::ExportRegText(store_, kConf);
  // Removes the originals, so that what is read back can only come from the text.
  store_.DeleteKey(kConf);

  reg::ImportRegText(store_, text);
  const auto back = store_.Values(kConf);
  // Stops here on a count mismatch, since the loop below indexes both lists by the same position.
  ASSERT_EQ(values.size(), back.size()) << text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i].name);
    EXPECT_EQ(values[i].name, back[i].name);
    EXPECT_EQ(values[i].kind, back[i].kind);
    EXPECT_EQ(values[i].text, back[i].text);
    EXPECT_EQ(values[i].number, back[i].number);
    EXPECT_EQ(values[i].bytes, back[i].bytes);
  }
}

}  // namespace
