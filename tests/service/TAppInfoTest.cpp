// The device status values and the remote event export against the BioStar 2 and vendor-cloud
// fakes: the device entry with its seventeen keys, and the export request with a file, without
// events, refused, malformed, with a name that is not a plain file name and with a taken name.
#include "TAppInfo.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BS2_API_CustomTypes.h"
#include "Parameters.h"
#include "ServiceTestFixture.h"
#include "TAPIRegistry.h"
#include "fakes/FakeBioStar2.h"
#include "fakes/FakeVendorCloud.h"
#include "support/TestSupport.h"
#include "sys/Sys.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kLoginId = "admin";
constexpr const char* kPassword = "bs2-secret";
constexpr const char* kCloudUser = "clockvane";
constexpr const char* kCloudPassword = "cloud-secret";

// ordered_json keeps the members in document order, so comparing this list also checks their
// order.
std::vector<std::string> KeysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// ---- device entry ----

class DeviceEntryTest : public servicetest::ServiceTestFixture {
 protected:
  // A device with the given number of keys, numbered from 1. Its name and key labels hold quotes,
  // and the name a backslash, to exercise escaping; version and lan are JSON kept as text.
  static TDevice Device(int keys) {
    TDevice device;
    device.SetId("541");
    device.SetName("Hall \"A\" \\ 1");
    device.SetStatus(1);
    device.DeviceType().SetName("BioStation 2");
    device.SetVersion(R"({"firmware":"1.2.0","product_name":"BS2"})");
    device.SetLan(R"({"ip":"10.0.0.5","port":51211})");
    device.SetTnaMode("2");
    device.SetTnaFixedCode(3);
    device.SetTnaRequired(true);
    for (int i = 1; i <= keys; ++i) {
      auto key = std::make_unique<TTnaKey>();
      key->SetKey(i);
      key->SetName("Key \"" + std::to_string(i) + "\"");
      device.tnaKeys().push_back(std::move(key));
    }
    return device;
  }

  // Opens the settings key anew and reads back the entry stored under the device's index.
  std::string Stored(int k) {
    TAPIRegistry reg(Parameters::ConfigKey, true);
    return reg.ReadString("info_num_devices_" + std::to_string(k));
  }
};

// Mixes mapped, unmapped and badly mapped keys. The device itself has keys 1 to 3, yet the entry
// must list 0 to 16, with the mapping taken from the settings and the labels from the device.
TEST_F(DeviceEntryTest, EntryDescribesTheDeviceAndItsSeventeenKeysInOrder) {
  SetString("541_tnakey_0_url", "io");
  SetString("541_tnakey_1_url", "in");
  SetString("541_tnakey_1_id", "office");
  SetString("541_tnakey_1_leave_type_id", "0");
  SetString("541_tnakey_1_location_id", "12");
  SetInteger("541_tnakey_1_observation", 1);
  SetString("541_tnakey_2_observation", "two");  // not an integer
  SetInteger("541_tnakey_16_observation", 2);
  TAPIRegistry reg(Parameters::ConfigKey, true);
  TAppInfo::GuardaInfoNumDevice(reg, 4, Device(3), true);

  const std::string text = Stored(4);
  // Compact, escaped once, the device's own JSON inserted as JSON.
  const std::string prefix =
            R"({"name":"Hall \"A\" \\ 1","id":"541","ta":1,"status":1,"device_type_name":"BioStation 2",)"
            R"("version":{"firmware":"1.2.0","product_name":"BS2"},"lan":{"ip":"10.0.0.5","port":51211},)"
            R"("tna":{"mode":"2","required":"1","fixed_code":"3","tna_keys":[{"id":"","url":"io",)";
  // Compares the raw text, because parsing would hide extra spaces or double escaping. It also
  // fixes the value types: ta and status are numbers, while required and fixed_code are strings.
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  const Json entry = Json::parse(text);
  EXPECT_THAT(KeysOf(entry),
              ElementsAre("name", "id", "ta", "status", "device_type_name", "version", "lan", "tna"));
  EXPECT_THAT(KeysOf(entry["tna"]), ElementsAre("mode", "required", "fixed_code", "tna_keys"));
  const Json& keys = entry["tna"]["tna_keys"];
  ASSERT_EQ(keys.size(), 17u);
  // Key 0 has no label member, unlike the others, and its unset mapping values come out as empty
  // strings, with observation as "0".
  EXPECT_EQ(keys[0], Json::parse(R"({"id":"","url":"io","observation":"0","leave_type_id":"","location_id":""})"));
  EXPECT_EQ(keys[1], Json::parse(R"({"label":"Key \"1\"","id":"office","url":"in","observation":"1",)"
                                 R"("leave_type_id":"0","location_id":"12"})"));
  EXPECT_THAT(KeysOf(keys[1]), ElementsAre("label", "id", "url", "observation", "leave_type_id", "location_id"));
  // The stored "two" is not an integer, so the observation falls back to "0" instead of failing
  // the whole entry.
  EXPECT_EQ(keys[2]["observation"], "0");
  EXPECT_EQ(keys[3]["label"], "Key \"3\"");
  // Keys beyond the device's three get an empty label but are still present, and key 16 proves
  // that the mapping is read up to the last one.
  for (int i = 4; i <= 16; ++i) EXPECT_EQ(keys[i]["label"], "") << "key " << i;
  EXPECT_EQ(keys[16]["observation"], "2");
}

// The fallbacks for a bare device: an empty version object stays an object, and a lan text that
// does not parse is stored as a JSON string, so the entry as a whole remains valid JSON.
TEST_F(DeviceEntryTest, DeviceWithoutMappingOrKeysHasEmptyElements) {
  TDevice device = Device(0);
  device.SetVersion("{}");
  device.SetLan("not json");
  TAPIRegistry reg(Parameters::ConfigKey, true);
  TAppInfo::GuardaInfoNumDevice(reg, 1, device, false);

  const Json entry = Json::parse(Stored(1));
  EXPECT_EQ(entry["ta"], 0);
  EXPECT_EQ(entry["version"], Json::object());
  EXPECT_EQ(entry["lan"], "not json");
  const Json empty = Json::parse(R"({"label":"","id":"","url":"","observation":"0","leave_type_id":"","location_id":""})");
  // Starts at 1 because key 0 has no label member and would not equal this element.
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(entry["tna"]["tna_keys"][i], empty) << "key " << i;
}

// ---- event export ----

class EventExportTest : public servicetest::ServiceTestFixture {
 protected:
  // Prepares a run that succeeds, which the tests then disturb. The fake writes its exports into
  // the same folder that the event_export_path setting names, so the service finds the file there.
  EventExportTest() {
    SetString("cloud-api-url", cloud_.BaseUrl());
    SetString("cloud-api-username", kCloudUser);
    SetScrambled("cloud-api-password", kCloudPassword);
    // The queued mail request carries this license as its "nif", which QueuedMails() checks.
    comuns_->id_license = "ACME-0001";
    fs::create_directories(exportDir_);
    SetString("event_export_path", exportDir_.string());
    bs2_.SetExportFolder(exportDir_);

    fakes::Bs2Device device;
    device.id = "541";
    device.name = "Entrance";
    bs2_.AddDevice(device);
    fakes::Bs2Event event;
    // Lies inside the range that Request() asks for, 2024-02-29 23:00 to 2024-03-01 23:00 UTC, so
    // a default export has one event.
    event.datetime = "2024-03-01T09:00:00.00Z";
    event.deviceId = "541";
    event.userId = "1";
    event.tnaKey = 1;
    event.hint = "h";
    bs2_.AddEvent(event);

    TResponse response;
    // Export() does not log in itself, so the session is opened here.
    DM_BS2API->Login(response, bs2_.BaseUrl(), kLoginId, kPassword, "");
  }

  // The pending request as it lies in the settings. The device list is a string even when it holds
  // a JSON array, and the times carry the +01:00 offset so that their conversion to UTC can be
  // checked.
  static std::string Request(const std::string& events, const std::string& devices) {
    return Json{{"events", events},
                {"devices", devices},
                {"from", "2024-03-01T00:00:00+01:00"},
                {"to", "2024-03-02T00:00:00+01:00"},
                {"email", "ops@example.com"}}
        .dump();
  }

  // The request still waiting, or an empty string once it was cleared; the tests tell kept from
  // cleared by it.
  std::string Pending() {
    TAPIRegistry reg(Parameters::ConfigKey, true);
    return reg.ReadString("gestio_peticions__EVENTS");
  }

  // Runs the export as the punch job does; the failure text, if any.
  std::optional<std::string> Export(const std::string& events = R"("4867")", const std::string& devices = R"("541")") {
    // The two lists are the punch job's own event types and devices, as quoted, comma-separated
    // text. A normal return gives nullopt, so a test can tell success from a failure with an empty
    // text.
    try {
      TAPIRegistry reg(Parameters::ConfigKey, true);
      TAppInfo::GestionarPeticionsEvents(*appService_, reg, events, devices);
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }

  // The requests text of each queued mail request.
  std::vector<Json> QueuedMails() {
    // Each mail request wraps its content as base64 text of a JSON object, which is unpacked here.
    // License and application name are checked on the way, so each test that reads the mails
    // covers them too.
    std::vector<Json> mails;
    for (const auto& request : cloud_.RequestsTo("/afegir_peticions")) {
      const Json body = Json::parse(request.body);
      EXPECT_EQ(body["nif"], "ACME-0001");
      EXPECT_EQ(body["aplicacio"], "CLOCKVANE");
      mails.push_back(Json::parse(fakes::FakeBase64Decode(body["peticions"].get<std::string>())));
    }
    return mails;
  }

  // Looks at the latest export request and gives a null value when none was sent, so a missing
  // request shows up as a failed comparison.
  Json ExportConditions() {
    const auto exports = bs2_.RequestsTo("POST", "events/export");
    if (exports.empty()) return Json();
    return exports.back().Json()["Query"]["conditions"];
  }

  fakes::FakeBioStar2 bs2_{kLoginId, kPassword};
  fakes::FakeVendorCloud cloud_{kCloudUser, kCloudPassword};
  // The base constructor has already set store_ and serviceDir_, so both paths can be derived from
  // them here.
  fs::path exportDir_ = store_.dir() / "exports";
  fs::path logDir_ = serviceDir_ / "logs";
};

// The whole successful path: the request is read, the export asked for, the file moved, the mail
// queued under an address with the [LOG] prefix, a line logged and the request cleared.
TEST_F(EventExportTest, ExportedFileIsMovedIntoTheLogFolderAndItsMailQueued) {
  SetString("gestio_peticions__EVENTS", Request("all", "all"));
  EXPECT_EQ(Export(), std::nullopt);

  // "all" for both lists leaves the time range as the sole condition. Midnight at +01:00 is 23:00
  // UTC of the day before, hence 29 February, 2024 being a leap year.
  EXPECT_EQ(ExportConditions(),
            Json::parse(R"([{"column":"datetime","operator":3,"values":["2024-02-29T23:00:00.000Z","2024-03-01T23:00:00.000Z"]}])"));
  EXPECT_FALSE(fs::exists(exportDir_ / "event-export-1.csv"));
  EXPECT_THAT(testsupport::ReadFile(logDir_ / "event-export-1.csv"), HasSubstr("Date,Door,Device ID"));
  EXPECT_THAT(QueuedMails(), ElementsAre(Json::parse(R"({"[LOG]ops@example.com":"event-export-1.csv"})")));
  EXPECT_THAT(Log(), HasSubstr(" - Gestió Peticio Events: \"event-export-1.csv\"\r\n"));
  EXPECT_EQ(Pending(), "");
}

// Anything but "all" merely switches the filter on: the requested "4865" and "999" do not reach
// the query, and the lists handed to Export() take their place. The time condition still comes
// first, which is why the checks start at index 1.
TEST_F(EventExportTest, RequestedListsOtherThanAllAreTheOnesOfThePunchJob) {
  SetString("gestio_peticions__EVENTS", Request("4865", R"(["999"])"));
  EXPECT_EQ(Export(R"("4867","4866")", R"("541","542")"), std::nullopt);

  const Json conditions = ExportConditions();
  ASSERT_EQ(conditions.size(), 3u);
  EXPECT_EQ(conditions[1], Json::parse(R"({"column":"device_id","operator":0,"values":["541","542"]})"));
  EXPECT_EQ(conditions[2], Json::parse(R"({"column":"event_type_id","operator":2,"values":["4867","4866"]})"));
}

// Both the plain name and its _1 form are taken, so the search must go on to _2. The older file
// keeps its content, and the mail has to name the file as stored, not as exported.
TEST_F(EventExportTest, TakenNameInTheLogFolderGetsANumber) {
  testsupport::WriteFile(logDir_ / "event-export-1.csv", "older");
  testsupport::WriteFile(logDir_ / "event-export-1_1.csv", "older");
  SetString("gestio_peticions__EVENTS", Request("all", "all"));
  EXPECT_EQ(Export(), std::nullopt);

  EXPECT_EQ(testsupport::ReadFile(logDir_ / "event-export-1.csv"), "older");
  EXPECT_THAT(testsupport::ReadFile(logDir_ / "event-export-1_2.csv"), HasSubstr("Date,Door"));
  EXPECT_THAT(QueuedMails(), ElementsAre(Json::parse(R"({"[LOG]ops@example.com":"event-export-1_2.csv"})")));
  EXPECT_EQ(Pending(), "");
}

// A check that follows links would report the dangling link as absent and take the name as free.
// The entry itself has to count as taken, so the file goes to _1 and the link stays.
TEST_F(EventExportTest, NameTakenByAnEntryThatIsNoFileIsNeverReplaced) {
  fs::create_symlink(store_.dir() / "nowhere", logDir_ / "event-export-1.csv");  // a dangling link
  SetString("gestio_peticions__EVENTS", Request("all", "all"));
  EXPECT_EQ(Export(), std::nullopt);

  EXPECT_TRUE(fs::is_symlink(logDir_ / "event-export-1.csv"));
  EXPECT_THAT(testsupport::ReadFile(logDir_ / "event-export-1_1.csv"), HasSubstr("Date,Door"));
  EXPECT_THAT(QueuedMails(), ElementsAre(Json::parse(R"({"[LOG]ops@example.com":"event-export-1_1.csv"})")));
}

// A rename cannot cross file systems, so the file has to be copied and the source removed. That
// makes content, time, permissions and leftovers worth checking one by one.
TEST_F(EventExportTest, FileFromAnotherFileSystemArrivesWholeWithItsTimeAndLeavesNothingElse) {
  const std::optional<fs::path> other = testsupport::FolderOnAnotherFileSystem(logDir_);
  if (!other) GTEST_SKIP() << "no second file system";
  // Removes the second folder however the test ends. It is declared after the skip, when the
  // optional is known to hold a path.
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{*other};
  // The export folder is on the other file system; BioStar 2 names the file that lies there.
  SetString("event_export_path", other->string());
  // Sends the fake's own output elsewhere, so that it does not overwrite the march.csv written
  // below.
  bs2_.SetExportFolder(store_.dir());
  bs2_.SetNextExportFileName("march.csv");
  const std::string content(300000, 'e');
  testsupport::WriteFile(*other / "march.csv", content);
  // Midnight UTC on 1 March, days before the manual clock, so a file stamped at copying time would
  // not pass.
  const std::chrono::sys_seconds when = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};
  fs::last_write_time(*other / "march.csv", std::chrono::file_clock::from_sys(when));
  SetString("gestio_peticions__EVENTS", Request("all", "all"));
  EXPECT_EQ(Export(), std::nullopt);

  EXPECT_FALSE(fs::exists(*other / "march.csv"));
  EXPECT_EQ(testsupport::ReadFile(logDir_ / "march.csv"), content);
  EXPECT_EQ(platform::sys::FileModificationTime(logDir_ / "march.csv"), when);
  // The mask drops the bits above 0777. What remains is read and write for the owner, read for the
  // group and nothing for others.
  EXPECT_EQ(fs::status(logDir_ / "march.csv").permissions() & fs::perms::all, fs::perms(0640));
  // Apart from the service's log, the exported file must be alone, so a temporary copy left behind
  // fails here.
  for (const auto& entry : fs::directory_iterator(logDir_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "march.csv" || name.starts_with("log_")) << name;
  }
}

// Separates failures that a later run may overcome, which keep the request, from a request that is
// itself malformed, which is cleared because repeating it would give the same error.
TEST_F(EventExportTest, FailuresKeepTheRequestUnlessItCanNeverSucceed) {
  struct Case {
    const char* name;
    std::string request;
    std::function<void()> setUp;
    std::string ownDevices;  // the punch job's selected devices
    bool asksBioStar2;
    std::string failure;  // a part of the text raised
    bool kept;
  };
  const std::string all = Request("all", "all");
  // The first five cases reach BioStar 2 and fail on its answer or on the file afterwards. The
  // sixth stops earlier: a filtered device list with no devices of the punch job's own leaves
  // nothing to ask for, yet the request is kept. The last three fail while the request is being
  // read.
  const std::vector<Case> cases = {
      {"refused by BioStar 2", all,
       [this] { bs2_.FailNotOk("POST", "events/export", "20", "bad query"); }, R"("541")", true,
       "kept for the next run: BioStar 2 refused the export (code 20: bad query)", true},
      {"BioStar 2 failing", all, [this] { bs2_.FailWith("POST", "events/export", 503, ""); },
       R"("541")", true, "HTTPProtocolError:503", true},
      {"a name that is not a plain file name", all,
       [this] { bs2_.SetNextExportFileName("../settings.db"); }, R"("541")", true,
       "is not a plain file name", true},
      {"no export folder", all, [this] { SetString("event_export_path", ""); }, R"("541")", true,
       "the setting \"event_export_path\" is empty", true},
      {"the export file missing", all, [this] { bs2_.SetExportFolder(store_.dir()); },
       R"("541")", true, "does not exist", true},
      {"a device list the punch job has not", Request("all", R"(["541"])"), nullptr, "", false,
       "no devices of the punch job to export", true},
      {"not JSON", "{\"events\":", nullptr, R"("541")", false, "cleared: the request is not a JSON object", false},
      {"a member missing", R"({"events":"all","devices":"all","from":"2024-03-01","to":"2024-03-02"})", nullptr,
       R"("541")", false, "cleared: the request has no text member \"email\"", false},
      {"a time that is not ISO 8601",
       R"({"events":"all","devices":"all","from":"yesterday","to":"2024-03-02","email":"ops@example.com"})", nullptr,
       R"("541")", false, "cleared: the request's \"from\" is not an ISO 8601 time", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetString("gestio_peticions__EVENTS", c.request);
    // Shared settings and fakes are put back before setUp runs, since a case may override them; in
    // the other order its change would be lost.
    SetString("event_export_path", exportDir_.string());
    bs2_.SetExportFolder(exportDir_);
    bs2_.ClearFailures();
    bs2_.ClearRequests();
    if (c.setUp) c.setUp();
    // Counted after setUp and again after the run, so a failed export that leaves even one file in
    // the log folder is noticed.
    const auto logFolderBefore = std::distance(fs::directory_iterator(logDir_), {});

    const std::optional<std::string> failure = Export(R"("4867")", c.ownDevices);

    EXPECT_EQ(!bs2_.RequestsTo("POST", "events/export").empty(), c.asksBioStar2);
    // Must be an ASSERT, as the next lines dereference the optional.
    ASSERT_TRUE(failure.has_value());
    EXPECT_THAT(*failure, HasSubstr("Gestió Peticio Events: \"" + c.request + "\""));
    EXPECT_THAT(*failure, HasSubstr(c.failure));
    EXPECT_TRUE(cloud_.RequestsTo("/afegir_peticions").empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(logDir_), {}), logFolderBefore);
    EXPECT_EQ(Pending(), c.kept ? c.request : "");
  }
  // Seen from the exports folder, "../settings.db" is this path, so the refused name must not have
  // produced a file here.
  EXPECT_FALSE(fs::exists(store_.dir() / "settings.db"));
}

// The range lies in January 2023, while the sole event is from March 2024. An empty export is no
// failure: it is logged with the full request, queues no mail and clears the request, so it is not
// repeated.
TEST_F(EventExportTest, ExportWithoutEventsLogsTheRequestAndClearsIt) {
  const std::string request = Json{{"events", "all"},
                                   {"devices", "all"},
                                   {"from", "2023-01-01T00:00:00Z"},
                                   {"to", "2023-01-02T00:00:00Z"},
                                   {"email", "ops@example.com"}}
                                  .dump();
  SetString("gestio_peticions__EVENTS", request);
  EXPECT_EQ(Export(), std::nullopt);

  EXPECT_THAT(Log(), HasSubstr(" - Gestió Peticio Events: \"" + request + "\" with no events\r\n"));
  EXPECT_TRUE(cloud_.RequestsTo("/afegir_peticions").empty());
  EXPECT_EQ(Pending(), "");
}

// With no request stored, the call returns normally and sends no export.
TEST_F(EventExportTest, NoPendingRequestAsksNothing) {
  EXPECT_EQ(Export(), std::nullopt);
  EXPECT_TRUE(bs2_.RequestsTo("POST", "events/export").empty());
}

}  // namespace
