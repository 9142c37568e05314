/*
 * Checks the cloud client TDM_apiOrrinsetKeepAlive against a fake cloud, looking at both sides of
 * a call: the HTTP request the fake recorded and the value or exception the caller got. A shared
 * fixture writes the settings, points them at the fake and gives the log files and the service log
 * temporary folders. A test then scripts the fake's reply where it needs one, makes the call, and
 * reads back requests, mails, stored settings or log text. Two tables of calls, one for failures
 * and one for successful bodies, run the same checks over many methods, so a new call of the
 * client usually means a new row there.
 */
#include "TDM_apiOrrinsetKeepAlive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TAppServiceLog.h"
#include "TCrypt.h"
#include "fakes/FakeVendorCloud.h"
#include "shared/ScopedZone.h"
#include "support/TestSupport.h"
#include "sys/Clock.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;
using namespace std::chrono_literals;

// Key for both directions of the password setting: the fixture encodes with it and also stores it
// as a setting, so the encoded password and the stored key have to stay a pair.
constexpr const char* kSecurityString = "Kq7Wm2Xp9Rz4Tb6N";
constexpr const char* kUser = "cv-user";
// Holds a colon and a double quote on purpose. Basic authentication joins user and password with a
// colon, so the user name must have none while the password may, and the quote shows that the
// value passes through the settings unharmed.
constexpr const char* kPassword = "s3cr:et\"pw";

// Used by two overloads of KeepAlive, the full heartbeat and the one with just a version, so a
// reply scripted for this path affects both.
constexpr const char* kKeepAlivePath = "/aplicacio_client/keep_alive_i_versio_2";
constexpr const char* kKeepAlivePrefix =
    "ERROR POST-> apiOrrinsetKeepAlive./aplicacio_client/keep_alive_i_versio_2:";
constexpr const char* kGestionarPrefix = "ERROR on \"Gestionar Peticions\"=";
constexpr const char* kSendEmailPrefix = "ERROR POST-> apiOrrinsetKeepAlive.send_email:";
constexpr const char* kUltimaVersioPrefix = "ERROR POST-> apiOrrinsetKeepAlive.ultima_versio:";

// ordered_json keeps members in the order they were parsed, so comparing this list checks the
// order of the members as well as their names.
std::vector<std::string> KeysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

Json BodyOf(const fakes::RecordedRequest& request) { return Json::parse(request.body); }

// Returns the exception's text so that a test can compare it. If nothing is thrown, the test is
// marked as failed but goes on, and the empty text returned makes the comparisons that follow fail
// too. Something not derived from std::exception passes through to the test framework.
std::string FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "the call did not fail";
  return {};
}

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Valid JSON nested far deeper than any reply may be.
std::string DeepArray() { return std::string(100000, '[') + std::string(100000, ']'); }

// Counts characters as the bytes that do not continue one. Continuation bytes have the form
// 10xxxxxx: for "é", stored as C3 A9, C3 & C0 is C0 and counts, while A9 & C0 is 80 and does not,
// giving 1.
std::size_t Utf8Length(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Puts a clock in place for one test and restores the system clock after.
class ScopedClock {
 public:
  // Hands out a pointer to its own member, so the object has to stay in place for as long as the
  // code under test may ask for the time.
  explicit ScopedClock(system_clock::time_point now) : clock_(now) {
    platform::sys::SetCurrentClock(&clock_);
  }
  // The destructor body runs before clock_ is destroyed, so the global pointer is reset while its
  // target still exists.
  ~ScopedClock() { platform::sys::SetCurrentClock(nullptr); }

 private:
  platform::sys::ManualClock clock_;
};

// Member order matters here: C++ destroys members in reverse, so the client goes away before the
// fake cloud it talks to, and both go before the temporary folders and the store.
class VendorCloudClientTest : public ::testing::Test {
 protected:
  // Runs before each test body. Settings written here can still be changed by a test, provided it
  // does so before the client's first call.
  void SetUp() override {
    Parameters::SetAppParameters("CLOCKVANE", Parameters::kAppDescription,
                                 Parameters::kAppVersion, "ClockVane", 0);
    SetConfig("crypt-security-string", kSecurityString);
    SetConfig("cloud-api-url", cloud.BaseUrl());
    SetConfig("cloud-api-username", kUser);
    // Stored encoded, under the same key that was written as a setting above. A test that changes
    // the password must encode it the same way.
    SetConfig("cloud-api-password", TCrypt::EncodePWDEx(kPassword, kSecurityString));
    // The log folder is a child of root and not root itself, which leaves room for files that
    // exist but lie outside it.
    std::filesystem::create_directory(LogFolder());
    // A folder of its own keeps the service log apart from the files that may be mailed, so that
    // counting "ERROR" sees just the messages of this test.
    TAppServiceLog::SetLogFolder(serviceLog.path());
  }

  static void SetConfig(const std::string& name, const std::string& value) {
    TAPIRegistry::SetString(Parameters::ConfigKey, name, value);
  }
  static std::string Config(const std::string& name) {
    return TAPIRegistry::GetString(Parameters::ConfigKey, name);
  }

  // The folder the cloud may ask files from, as the scheduler passes it (with a final "/").
  std::filesystem::path LogFolder() const { return root.path() / "logs"; }
  std::string PathLogs() const { return LogFolder().string() + "/"; }
  void WriteLog(const std::string& name, const std::string& content) const {
    testsupport::WriteFile(LogFolder() / name, content);
  }

  // Everything the service log received.
  std::string ServiceLogText() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(serviceLog.path())) {
      text += testsupport::ReadFile(entry.path());
    }
    return text;
  }

  // Puts the value into the reply exactly as given, without encoding it, so a test can send a
  // number or a text that cannot be decoded. Such a reply is otherwise a success, which means that
  // a failure must come from the handling of "peticions".
  void ReplyWithPeticions(const Json& peticions) {
    Json reply;
    reply["result"] = true;
    reply["peticions"] = peticions;
    cloud.SetReply("/gestionar_peticions", 200, reply.dump());
  }

  // The license is fixed because it comes back in the subject of the mails, as in "LIC-1 (Logfile=
  // ...)".
  std::string Gestionar(const std::string& pathLogs) {
    return client.GestionarPeticions("LIC-1", "CLOCKVANE", pathLogs);
  }

  // Declared first and therefore destroyed last, after the client and the fake cloud.
  testsupport::TempStore store;
  testsupport::TempDir root;
  testsupport::TempDir serviceLog;
  fakes::FakeVendorCloud cloud{kUser, kPassword};
  // Created before the settings exist: they are read at the first call.
  TDM_apiOrrinsetKeepAlive client{{2000ms, 3000ms}};
};

// ---------------------------------------------------------------------------------------------
// Heartbeat

TEST_F(VendorCloudClientTest, HeartbeatBodyMemberByMember) {
  // One hour ahead of UTC in winter, with summer time from the last Sunday of March. 12 March 2024
  // is before that, so 09:15:30.123 UTC has to be sent as 10:15:30.123+01:00.
  ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  ScopedClock clock(sys_days{2024y / March / 12} + 9h + 15min + 30s + 123ms);
  // Has no milliseconds, to show that the fraction is written even when it is zero:
  // 10:16:30.000+01:00.
  auto next = sys_days{2024y / March / 12} + 9h + 16min + 30s;
  // The literal is in pieces because a raw string would keep \xc3\xa9 as eight plain characters.
  // The middle piece turns it into the two UTF-8 bytes of "é".
  std::string report = R"({"computer":"Caf)" "\xc3\xa9" R"( \"Nord\"","path":"C:\\BS2"})";

  // The license contains quotes and a backslash, so a body put together without JSON escaping
  // would not parse or would give another value.
  std::string reply = client.KeepAlive("LIC \"7\"\\", "CLOCKVANE", Parameters::kAppVersion,
                                       "ops@example.com", next, report);

  EXPECT_EQ(reply, R"({"result":true,"status":"OK","message":"alive"})");
  auto requests = cloud.RequestsTo(kKeepAlivePath);
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.Header("Authorization"),
            "Basic " + fakes::FakeBase64Encode(std::string(kUser) + ":" + kPassword));
  EXPECT_EQ(r.Header("Accept"), "application/json, text/plain; q=0.9, text/html;q=0.8,");
  EXPECT_EQ(r.Header("Accept-Charset"), "utf-8, *;q=0.8");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");

  Json body = BodyOf(r);
  // Compares names and order in one go. The extra parentheses keep the commas inside the braces
  // from being taken as separators of macro arguments.
  EXPECT_EQ(KeysOf(body), (std::vector<std::string>{"id_license", "aplicacio", "versio",
                                                    "actual_datetime", "next_datetime", "info",
                                                    "email_contact"}));
  EXPECT_EQ(body["id_license"], "LIC \"7\"\\");
  EXPECT_EQ(body["aplicacio"], "CLOCKVANE");
  EXPECT_EQ(body["versio"], "V.2.8.00 (x64)");
  EXPECT_EQ(body["actual_datetime"], "2024-03-12T10:15:30.123+01:00");
  EXPECT_EQ(body["next_datetime"], "2024-03-12T10:16:30.000+01:00");
  // The report travels as Base64 inside the JSON, and decoding has to return the same bytes,
  // including its own quotes, backslashes and the two-byte character.
  EXPECT_EQ(fakes::FakeBase64Decode(body["info"].get<std::string>()), report);
  EXPECT_EQ(body["email_contact"], "ops@example.com");
}

// With an empty contact the member is left out altogether instead of being sent as an empty text.
TEST_F(VendorCloudClientTest, HeartbeatWithoutContactHasNoEmailContact) {
  client.KeepAlive("LIC-1", "CLOCKVANE", "V.2.8.00", "", system_clock::now(), "{}");

  auto requests = cloud.RequestsTo(kKeepAlivePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(KeysOf(BodyOf(requests[0])),
            (std::vector<std::string>{"id_license", "aplicacio", "versio", "actual_datetime",
                                      "next_datetime", "info"}));
}

// ---------------------------------------------------------------------------------------------
// Requests queued by the vendor

TEST_F(VendorCloudClientTest, LogRequestMailsEveryNamedFileAsTyped) {
  // Covers what a log line may hold: CR LF, which becomes "<br>", and quotes, backslashes and
  // markup, which go into the mail unchanged. "<b>&amp;</b>" is therefore expected as it stands
  // and not escaped again.
  WriteLog("log_20240312.log",
           "10:00:01 - start\r\nsay \"hi\" in C:\\dir\\x\r\n<b>&amp;</b>\r\n");
  // Has no line end, yet its mail still closes the line with "<br>": "<p>only line<br></p>".
  WriteLog("error_20240312.log", "only line");
  Json requests;
  // The text after the tag is the recipient list and is used whole, with its semicolon. The value
  // may be a list of names or, as in the next request, a single name. Two files for the first key
  // and one for the second make three mails.
  requests["[LOG]a@example.com;b@example.com"] = {"log_20240312.log", "error_20240312.log"};
  requests["[LOG]c@example.com"] = "error_20240312.log";
  cloud.QueuePeticions(requests);

  std::string reply = Gestionar(PathLogs());

  // The caller gets the cloud's reply with "peticions" still as text, even though the requests in
  // it have been carried out by then.
  EXPECT_FALSE(Json::parse(reply)["peticions"].get<std::string>().empty());
  auto sent = cloud.RequestsTo("/gestionar_peticions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(BodyOf(sent[0]), (Json{{"id_license", "LIC-1"}, {"aplicacio", "CLOCKVANE"}}));

  auto mails = cloud.Mails();
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_EQ(mails[0].to, "a@example.com;b@example.com");
  EXPECT_EQ(mails[0].subject, "LIC-1 (Logfile= " + PathLogs() + "log_20240312.log)");
  EXPECT_EQ(mails[0].body, "<p>10:00:01 - start<br>say \"hi\" in C:\\dir\\x<br><b>&amp;</b><br></p>");
  EXPECT_EQ(mails[1].to, "a@example.com;b@example.com");
  EXPECT_EQ(mails[1].subject, "LIC-1 (Logfile= " + PathLogs() + "error_20240312.log)");
  EXPECT_EQ(mails[1].body, "<p>only line<br></p>");
  EXPECT_EQ(mails[2].to, "c@example.com");
  EXPECT_EQ(mails[2].body, "<p>only line<br></p>");

  // Handed out once: the next call finds nothing to do.
  Gestionar(PathLogs());
  EXPECT_EQ(cloud.Mails().size(), 3u);
}

TEST_F(VendorCloudClientTest, NamesOutsideTheLogFolderAreRefusedAndTheRestGoesOn) {
  // Really exists, as does sub/inner.log below, so these names are refused for what they look like
  // and not because a file is missing. A missing file would have produced a mail.
  testsupport::WriteFile(root.path() / "secret.log", "secret");
  std::filesystem::create_directory(LogFolder() / "sub");
  WriteLog("sub/inner.log", "inner");
  WriteLog("log_ok.log", "ok");
  // Covers a parent folder, a subfolder with either kind of slash, an absolute path, a drive
  // prefix, the parent itself and an empty name. The backslash and drive forms count even on a
  // platform where they are ordinary characters of a file name.
  const std::vector<std::string> refused = {
      "../secret.log", "sub/inner.log", "sub\\inner.log", (root.path() / "secret.log").string(),
      "C:secret.log",  "..",            "",
  };
  Json names = refused;
  // Placed last, so its mail can go out only if the seven refusals before it did not end the loop.
  names.push_back("log_ok.log");
  cloud.QueuePeticions(Json{{"[LOG]a@example.com", names}});

  Gestionar(PathLogs());

  auto mails = cloud.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "LIC-1 (Logfile= " + PathLogs() + "log_ok.log)");
  std::string log = ServiceLogText();
  // One "ERROR" for each refused name, seven here, which also shows that the accepted file logged
  // none.
  EXPECT_EQ(CountOf(log, "ERROR"), refused.size()) << log;
  EXPECT_NE(log.find("../secret.log"), std::string::npos) << log;
}

TEST_F(VendorCloudClientTest, PlainNamesThatAreNoFileOfTheLogFolderAreSkippedAndTheRestGoesOn) {
  std::filesystem::create_directory(LogFolder() / "archive");
  WriteLog("archive/old.log", "old");
  testsupport::WriteFile(root.path() / "secret.log", "secret");
  // The link's name is a plain one inside the log folder, but its target lies outside. Checking
  // the name alone would let the content of secret.log out by mail.
  std::filesystem::create_symlink(root.path() / "secret.log", LogFolder() / "linked.log");
  WriteLog("log_ok.log", "ok");
  Json requests;
  requests["[LOG]a@example.com"] = {"archive", "linked.log", "log_ok.log"};
  requests["[LOG]b@example.com"] = "archive";
  // Comes after the skipped names, so finding it stored proves that the remaining requests were
  // still reached.
  requests["[EVT]"] = fakes::FakeBase64Encode("kept");
  cloud.QueuePeticions(requests);

  EXPECT_NO_THROW(Gestionar(PathLogs()));

  auto mails = cloud.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to, "a@example.com");
  EXPECT_EQ(mails[0].subject, "LIC-1 (Logfile= " + PathLogs() + "log_ok.log)");
  EXPECT_EQ(Config("gestio_peticions__EVENTS"), "kept");
  std::string log = ServiceLogText();
  // "archive" is asked for by both recipients and "linked.log" by one, which makes 2 + 1 = 3
  // messages. The second recipient gets no mail at all.
  EXPECT_EQ(CountOf(log, "ERROR"), 3u) << log;
  EXPECT_EQ(CountOf(log, "\"archive\""), 2u) << log;
  EXPECT_EQ(CountOf(log, "\"linked.log\""), 1u) << log;
}

// A plain name with no file behind it is answered, not refused: the recipient gets a mail whose
// body names the full path.
TEST_F(VendorCloudClientTest, MissingPlainFileMailsTheNotFoundBody) {
  // The inner pair starts with a text, so nlohmann builds an object with one member from these
  // braces and not an array.
  cloud.QueuePeticions(Json{{"[LOG]a@example.com", "log_19990101.log"}});

  Gestionar(PathLogs());

  auto mails = cloud.Mails();
  ASSERT_EQ(mails.size(), 1u);
  std::string path = PathLogs() + "log_19990101.log";
  EXPECT_EQ(mails[0].subject, "LIC-1 (Logfile= " + path + ")");
  EXPECT_EQ(mails[0].body, "<p>File \"" + path + "\" not found<br></p>");
}

TEST_F(VendorCloudClientTest, EventRequestIsStoredAndTheLastOneWins) {
  std::string eventRequest = R"({"device":"541300","from":"2024-03-12 00:00:00"})";
  Json requests;
  // An object cannot hold the same key twice, so the two event requests differ in the text after
  // the tag. Both write the same setting, and the later one replaces "first".
  requests["[EVT]1"] = fakes::FakeBase64Encode("first");
  requests["[XYZ]a@example.com"] = "log_ok.log";  // not a request of ours: ignored
  requests["[EVT]2"] = fakes::FakeBase64Encode(eventRequest);
  cloud.QueuePeticions(requests);

  Gestionar(PathLogs());

  EXPECT_EQ(Config("gestio_peticions__EVENTS"), eventRequest);
  EXPECT_TRUE(cloud.Mails().empty());
}

// An empty folder stops the whole batch without an error, including the event request, which has
// no use for a folder. The setting then reads as an empty text because nothing has written it.
TEST_F(VendorCloudClientTest, WithoutLogFolderNothingIsCarriedOut) {
  cloud.QueuePeticions(Json{{"[EVT]", fakes::FakeBase64Encode("x")},
                            {"[LOG]a@example.com", "log_19990101.log"}});

  Gestionar("");

  EXPECT_EQ(Config("gestio_peticions__EVENTS"), "");
  EXPECT_TRUE(cloud.Mails().empty());
}

TEST_F(VendorCloudClientTest, MalformedPeticionsFail) {
  // The entries fail at different stages: decoding, parsing, the type of the result, or the value
  // of a single request. In the last one Base64 hides the nesting from the parse of the reply
  // itself, so the depth limit has to hold for the decoded text as well.
  const std::vector<Json> malformed = {
      "@@@@",                                           // not Base64
      fakes::FakeBase64Encode("not json"),              // not JSON
      fakes::FakeBase64Encode("[\"[EVT]\"]"),           // not an object
      5,                                                // not a text
      fakes::FakeBase64Encode(R"({"[EVT]":"***"})"),    // event request not Base64
      fakes::FakeBase64Encode(R"({"[LOG]a@x.com":7})"), // no file name
      fakes::FakeBase64Encode(R"({"[LOG]a@x.com":)" + DeepArray() + "}"),  // nested too deep
  };
  for (const auto& peticions : malformed) {
    ReplyWithPeticions(peticions);
    std::string failure = FailureOf([&] { Gestionar(PathLogs()); });
    // rfind with position 0 can match only at the very start, which makes it a "starts with" test.
    EXPECT_EQ(failure.rfind(kGestionarPrefix, 0), 0u) << peticions.dump().substr(0, 60) << " -> " << failure;
    // Longer than the prefix alone, so some reason has to follow it.
    EXPECT_GT(failure.size(), std::string(kGestionarPrefix).size()) << peticions.dump().substr(0, 60);
  }
  EXPECT_TRUE(cloud.Mails().empty());
}

// Requests are handled one after the other, with no check of the whole batch beforehand and no
// undoing. The number in the third entry is found only when its turn comes, after the setting has
// been written and the first mail sent.
TEST_F(VendorCloudClientTest, RequestsDoneBeforeAFailureStayDone) {
  WriteLog("log_ok.log", "ok");
  Json requests;
  requests["[EVT]"] = fakes::FakeBase64Encode("kept");
  requests["[LOG]a@example.com"] = "log_ok.log";
  requests["[LOG]b@example.com"] = 42;
  cloud.QueuePeticions(requests);

  std::string failure = FailureOf([&] { Gestionar(PathLogs()); });

  EXPECT_EQ(failure.rfind(std::string(kGestionarPrefix) + "LOG: ", 0), 0u) << failure;
  EXPECT_EQ(Config("gestio_peticions__EVENTS"), "kept");
  ASSERT_EQ(cloud.Mails().size(), 1u);
  EXPECT_EQ(cloud.Mails()[0].to, "a@example.com");
}

// Each layer puts its own text in front of the inner one: the batch, the kind of request, the log
// mailing and finally the mail call with the cloud's "KO: relay down". The fake records a request
// even when it refuses it, which gives the exact body to expect at the end.
TEST_F(VendorCloudClientTest, RefusedLogMailGivesTheNestedFailureText) {
  WriteLog("log_ok.log", "line");
  cloud.SetRefusal("/send_email", "KO", "relay down");
  cloud.QueuePeticions(Json{{"[LOG]a@example.com", "log_ok.log"}});

  std::string failure = FailureOf([&] { Gestionar(PathLogs()); });

  // These are HTTP requests, so mails[0].body is the complete JSON that was posted and not the
  // body text of the mail.
  auto mails = cloud.RequestsTo("/send_email");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(failure, std::string(kGestionarPrefix) +
                         "LOG: ERROR on \"Get Log File and Send eMail\"=" + kSendEmailPrefix +
                         "KO: relay down\r\n" + cloud.BaseUrl() + "/send_email\r\n" + mails[0].body);
}

// ---------------------------------------------------------------------------------------------
// Mail relay

TEST_F(VendorCloudClientTest, SendEmailDeliversSubjectAndBodyAsTyped) {
  std::string subject = "Punch of \"Ana\" \\ O'Neil";
  std::string body = "<p>line 1<br>C:\\path \"q\"\ttab<br></p>";
  // Any value other than an empty text will do: it shows that a successful call leaves the error
  // argument alone.
  std::string error = "untouched";

  EXPECT_TRUE(client.SendEmail("a@example.com;b@example.com", subject, body, error));

  EXPECT_EQ(error, "untouched");
  auto requests = cloud.RequestsTo("/send_email");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(KeysOf(BodyOf(requests[0])), (std::vector<std::string>{"to", "subject", "body"}));
  auto mails = cloud.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to, "a@example.com;b@example.com");
  EXPECT_EQ(mails[0].subject, subject);
  EXPECT_EQ(mails[0].body, body);
}

// The failure text repeats the posted body, so 3000 characters of mail body push it over the
// limit. They take 6000 bytes, which tells a limit in characters from one in bytes.
TEST_F(VendorCloudClientTest, FailedMailTextIsCutToTwoThousandCharacters) {
  cloud.SetRefusal("/send_email", "KO", "relay down");
  std::string body;
  for (int i = 0; i < 3000; ++i) body += "\xc3\xa9";  // "é", two bytes each
  std::string error;

  std::string failure = FailureOf([&] { client.SendEmail("a@example.com", "s", body, error); });

  std::string start = std::string(kSendEmailPrefix) + "KO: relay down\r\n" + cloud.BaseUrl() +
                      "/send_email\r\n{\"to\":\"a@example.com\"";
  EXPECT_EQ(failure.rfind(start, 0), 0u) << failure.substr(0, 300);
  EXPECT_EQ(Utf8Length(failure), 2000u);
  // dump() throws on invalid UTF-8, so it would notice a two-byte character cut in half.
  EXPECT_NO_THROW(Json(failure).dump()) << "the cut split a character";
}

// ---------------------------------------------------------------------------------------------
// Failures of every call

struct CallCase {
  const char* name;
  const char* subPath;
  const char* prefix;
  std::function<void(TDM_apiOrrinsetKeepAlive&)> call;
};

// The calls take the client as an argument, so a test can run them with other timeouts.
// VariableRead and VariableWrite have no row because their failures carry a fixed text without the
// inner reason that is checked here.
std::vector<CallCase> AllCalls() {
  return {
      {"KeepAlive", kKeepAlivePath, kKeepAlivePrefix,
       [](TDM_apiOrrinsetKeepAlive& c) {
         c.KeepAlive("LIC-1", "CLOCKVANE", "V.2.8.00", "", system_clock::now(), "{}");
       }},
      {"GestionarPeticions", "/gestionar_peticions", kGestionarPrefix,
       [](TDM_apiOrrinsetKeepAlive& c) { c.GestionarPeticions("LIC-1", "CLOCKVANE", "/tmp/"); }},
      {"AfegirPeticions", "/afegir_peticions", "ERROR on \"Afegir Peticions\"=",
       [](TDM_apiOrrinsetKeepAlive& c) { c.AfegirPeticions("", "CLOCKVANE", "{}", "LIC-1"); }},
      {"SendEmail", "/send_email", kSendEmailPrefix,
       [](TDM_apiOrrinsetKeepAlive& c) {
         std::string error;
         c.SendEmail("a@example.com", "s", "b", error);
       }},
      {"UltimaVersio", "/ultima_versio", kUltimaVersioPrefix,
       [](TDM_apiOrrinsetKeepAlive& c) {
         std::string version, notes;
         c.UltimaVersio("CLOCKVANE", version, notes);
       }},
      {"KeepAlive (plain)", "/aplicacio_client/keep_alive",
       "ERROR POST-> apiOrrinsetKeepAlive./aplicacio_client/keep_alive:",
       [](TDM_apiOrrinsetKeepAlive& c) { c.KeepAlive("LIC-1", "CLOCKVANE", system_clock::now()); }},
      {"KeepAlive (version only)", kKeepAlivePath, kKeepAlivePrefix,
       [](TDM_apiOrrinsetKeepAlive& c) { c.KeepAlive("LIC-1", "CLOCKVANE", "V.2.8.00", system_clock::now()); }},
      {"KeepAliveAplicacio", "/aplicacio_client/upgrade_info",
       "ERROR POST-> apiOrrinsetKeepAlive./aplicacio_client/upgrade_info:",
       [](TDM_apiOrrinsetKeepAlive& c) { c.KeepAliveAplicacio("LIC-1", "CLOCKVANE", "{}"); }},
      {"SendEmail (installation)", "/send_email_to_aplicacio_client",
       "ERROR POST-> apiOrrinsetKeepAlive.send_email_to_aplicacio:",
       [](TDM_apiOrrinsetKeepAlive& c) {
         std::string error;
         c.SendEmail("LIC-1", "CLOCKVANE", "s", "b", error);
       }},
      {"SocketConnected", "/socket_connected", "ERROR POST-> apiOrrinsetKeepAlive.socket_connected:",
       [](TDM_apiOrrinsetKeepAlive& c) { c.SocketConnected("LIC-1", "CLOCKVANE"); }},
  };
}

// The mail's failure text continues after the inner text with CR LF, the URL and the body.
std::string InnerPart(const CallCase& c, const std::string& failure) {
  // Expects the prefix to be there already: substr throws when the text is shorter than it, so the
  // callers assert the prefix first.
  std::string rest = failure.substr(std::string(c.prefix).size());
  // Compares the complete path, so the mail to the installation, whose path merely begins the same
  // way, keeps its whole text. If there is no CR LF, find gives npos and nothing is cut.
  if (std::string(c.subPath) == "/send_email") rest = rest.substr(0, rest.find("\r\n"));
  return rest;
}

TEST_F(VendorCloudClientTest, RefusalsAndErrorStatusesGiveThePrefixedTexts) {
  for (const auto& c : AllCalls()) {
    SCOPED_TRACE(c.name);
    // A refusal is a readable reply with a status and a message, joined as "E42: refused by the
    // cloud". For the error status 500 further down, the reply's raw text is reported instead.
    cloud.SetRefusal(c.subPath, "E42", "refused by the cloud");
    std::string failure = FailureOf([&] { c.call(client); });
    ASSERT_EQ(failure.rfind(c.prefix, 0), 0u) << failure;
    EXPECT_EQ(InnerPart(c, failure), "E42: refused by the cloud");

    cloud.SetReply(c.subPath, 500, R"({"error":"boom"})");
    failure = FailureOf([&] { c.call(client); });
    ASSERT_EQ(failure.rfind(c.prefix, 0), 0u) << failure;
    EXPECT_EQ(InnerPart(c, failure), R"(HTTPProtocolError = {"error":"boom"})");
    // Removes the scripted reply, so that a later row using the same path starts from the fake's
    // normal behaviour.
    cloud.ClearScript(c.subPath);
  }
}

TEST_F(VendorCloudClientTest, UnreadableRepliesFailWithAClearText) {
  // Pairs a reply with a fragment its failure text must contain. The nested reply is used with
  // "result" false and true, because the depth is reported before the result counts. The last one
  // is valid JSON after 65 MiB of blanks, 68157440 bytes against a limit of 67108864, so only its
  // size can be at fault. Where "result" is a text, status and message are missing and just the
  // separator between them is looked for.
  const std::vector<std::pair<std::string, std::string>> replies = {
      {R"({"result":true,"status":"OK)", "not JSON"},
      {R"(["result",true])", "not a JSON object"},
      {R"({"status":"OK","message":"no result"})", "\"result\""},
      {R"({"result":"true"})", ": "},  // a text is not true
      {R"({"result":false,"status":)" + DeepArray() + "}", "the JSON text nests deeper than 256 levels"},
      {R"({"result":true,"rows":)" + DeepArray() + "}", "the JSON text nests deeper than 256 levels"},
      {std::string(65u * 1024u * 1024u, ' ') + R"({"result":true})", "larger than 67108864 bytes"},
  };
  TDM_apiOrrinsetKeepAlive patient{{2000ms, 10000ms}};  // a large reply may take a while on a busy machine
  for (const auto& c : AllCalls()) {
    for (const auto& [reply, expected] : replies) {
      SCOPED_TRACE(std::string(c.name) + " " + reply.substr(0, 40));
      cloud.SetReply(c.subPath, 200, reply);
      std::string failure = FailureOf([&] { c.call(patient); });
      // Has to stop the test here, since InnerPart cuts the prefix off without checking it.
      ASSERT_EQ(failure.rfind(c.prefix, 0), 0u) << failure;
      EXPECT_NE(InnerPart(c, failure).find(expected), std::string::npos) << failure;
    }
    cloud.ClearScript(c.subPath);
  }
}

TEST_F(VendorCloudClientTest, WrongPasswordIsRefusedByTheCloud) {
  // Takes effect because the client has made no call yet and so has not read its settings.
  SetConfig("cloud-api-password", TCrypt::EncodePWDEx("wrong", kSecurityString));

  std::string failure = FailureOf([&] {
    client.KeepAlive("LIC-1", "CLOCKVANE", "V.2.8.00", "", system_clock::now(), "{}");
  });

  EXPECT_EQ(failure, std::string(kKeepAlivePrefix) +
                         R"(HTTPProtocolError = {"result":false,"status":"401","message":"Unauthorized"})");
}

TEST_F(VendorCloudClientTest, CloudThatNeverAnswersTimesOut) {
  // Both limits are far below the ten seconds the fake waits. The bound of three seconds leaves
  // room for a slow machine and would still catch a client that waits for the reply.
  TDM_apiOrrinsetKeepAlive impatient({500ms, 300ms});
  cloud.SetDelay(kKeepAlivePath, 10s);

  // A steady clock, so an adjustment of the system time cannot distort the measured duration.
  auto started = steady_clock::now();
  std::string failure = FailureOf([&] {
    impatient.KeepAlive("LIC-1", "CLOCKVANE", "V.2.8.00", "", system_clock::now(), "{}");
  });

  EXPECT_LT(steady_clock::now() - started, 3s);
  EXPECT_EQ(failure.rfind(kKeepAlivePrefix, 0), 0u) << failure;
  EXPECT_GT(failure.size(), std::string(kKeepAlivePrefix).size()) << failure;
}

TEST_F(VendorCloudClientTest, MissingCloudSettingIsAClearErrorOfTheCall) {
  for (const std::string name : {"cloud-api-url", "cloud-api-username", "cloud-api-password"}) {
    SCOPED_TRACE(name);
    // Kept in its stored form, which for the password is the encoded one, so it can be put back as
    // it is.
    std::string value = Config(name);
    TAPIRegistry::DelValue(Parameters::ConfigKey, name);
    // A new client for each setting, because one that has already made a successful call may no
    // longer look at the settings.
    TDM_apiOrrinsetKeepAlive fresh({2000ms, 3000ms});
    std::size_t received = cloud.Requests().size();

    std::string failure = FailureOf([&] {
      fresh.KeepAlive("LIC-1", "CLOCKVANE", "V.2.8.00", "", system_clock::now(), "{}");
    });

    EXPECT_EQ(failure.rfind(kKeepAlivePrefix, 0), 0u) << failure;
    EXPECT_NE(failure.find(name), std::string::npos) << failure;
    // The call must fail before anything is sent, so the number of requests stays the same. After
    // the setting is back, exactly one more arrives, which shows that a failed read is not
    // remembered.
    EXPECT_EQ(cloud.Requests().size(), received);
    // Once provided, the same client goes ahead.
    SetConfig(name, value);
    EXPECT_NO_THROW(
        fresh.KeepAlive("LIC-1", "CLOCKVANE", "V.2.8.00", "", system_clock::now(), "{}"));
    EXPECT_EQ(cloud.Requests().size(), received + 1);
  }
}

// ---------------------------------------------------------------------------------------------
// The installation's own calls: plain heartbeats, upgrade information, variables, mails to its
// contact, socket state

struct InstallationCallCase {
  const char* name;
  const char* subPath;
  std::function<std::string(TDM_apiOrrinsetKeepAlive&)> call;  // the call's result as text
  Json body;                                                    // every member, in order
  std::string result;
};

TEST_F(VendorCloudClientTest, InstallationCallsPostTheirBodiesAndGiveTheirResults) {
  ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  ScopedClock clock(sys_days{2024y / March / 12} + 9h + 15min + 30s + 123ms);
  const auto next = sys_days{2024y / March / 12} + 9h + 16min + 30s;
  const std::string license = "LIC \"7\"\\";
  // Mixes a two-byte character, quotes, backslashes, CR LF and markup, and is used as report,
  // variable value and mail text, so each of these ways has to carry it unchanged.
  const std::string text = "Caf\xc3\xa9 \"Nord\" C:\\BS2\r\n<br>";
  // Has to be set before the loop, because the read of "turn" expects this value to be known to
  // the cloud.
  cloud.SetVariable("turn", text);
  auto identity = [&] { return Json{{"id_license", license}, {"aplicacio", "CLOCKVANE"}}; };
  // Takes the body by value and appends to the copy, so the identity members stay in front and the
  // others follow in the order written. That order matters in the comparison of the dumps.
  auto with = [&](Json body, const Json& more) {
    for (const auto& [key, value] : more.items()) body[key] = value;
    return body;
  };

  // The calls refer to the local variables above instead of copying them, so the table must not
  // outlive this test body. In the version-only heartbeat "info" is sent even though it is empty,
  // while "email_contact" is absent.
  const std::vector<InstallationCallCase> cases = {
      {"KeepAlive (plain)", "/aplicacio_client/keep_alive",
       [&](TDM_apiOrrinsetKeepAlive& c) { return c.KeepAlive(license, "CLOCKVANE", next); },
       with(identity(), {{"next_datetime", "2024-03-12T10:16:30.000+01:00"}}),
       R"({"result":true,"status":"OK","message":"alive"})"},
      {"KeepAlive (version only)", kKeepAlivePath,
       [&](TDM_apiOrrinsetKeepAlive& c) { return c.KeepAlive(license, "CLOCKVANE", "V.2.8.00", next); },
       with(identity(), {{"versio", "V.2.8.00 (x64)"},
                         {"actual_datetime", "2024-03-12T10:15:30.123+01:00"},
                         {"next_datetime", "2024-03-12T10:16:30.000+01:00"},
                         {"info", ""}}),
       R"({"result":true,"status":"OK","message":"alive"})"},
      {"KeepAliveAplicacio", "/aplicacio_client/upgrade_info",
       [&](TDM_apiOrrinsetKeepAlive& c) { return c.KeepAliveAplicacio(license, "CLOCKVANE", text); },
       with(identity(), {{"info", fakes::FakeBase64Encode(text)}}), R"({"result":true})"},
      {"VariableWrite", "/aplicacio_client/variable_write",
       [&](TDM_apiOrrinsetKeepAlive& c) { return c.VariableWrite(license, "CLOCKVANE", "mode \"x\"", text); },
       with(identity(), {{"variable", "mode \"x\""}, {"valor", text}}), R"({"result":true})"},
      {"VariableRead", "/aplicacio_client/variable_read",
       [&](TDM_apiOrrinsetKeepAlive& c) {
         std::string value = "before";
         std::string reply = c.VariableRead(license, "CLOCKVANE", "turn", value);
         return reply + " -> " + value;
       },
       with(identity(), {{"variable", "turn"}}),
       Json{{"result", true}, {"valor", text}}.dump() + " -> " + text},
      {"SendEmail (installation)", "/send_email_to_aplicacio_client",
       [&](TDM_apiOrrinsetKeepAlive& c) {
         std::string error = "untouched";
         bool sent = c.SendEmail(license, "CLOCKVANE", "Subject \"q\" \\", text, error);
         return std::string(sent ? "true " : "false ") + error;
       },
       with(identity(), {{"subject", "Subject \"q\" \\"}, {"body", text}}), "true untouched"},
      {"SocketConnected", "/socket_connected",
       [&](TDM_apiOrrinsetKeepAlive& c) { return std::string(c.SocketConnected(license, "CLOCKVANE") ? "true" : "false"); },
       identity(), "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(client), c.result);
    // Read after the call, and the last entry is taken, since that is the request just made.
    auto requests = cloud.RequestsTo(c.subPath);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().Header("Content-Type"), "application/json");
    // Comparing the dumps checks the order of the members too, and that there are none beyond
    // those expected.
    EXPECT_EQ(BodyOf(requests.back()).dump(), c.body.dump());
  }
  EXPECT_EQ(cloud.Variable("mode \"x\""), text);
  auto mails = cloud.InstallationMails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].id_license, license);
  EXPECT_EQ(mails[0].subject, "Subject \"q\" \\");
  EXPECT_EQ(mails[0].body, text);
}

// A fallback is used when the variable is unknown, is not a number or does not fit, but only if
// the fallback is itself a number. With "five" or an empty text the read fails.
TEST_F(VendorCloudClientTest, IntegerVariableReadFallsBackOnlyWhenToldWhatTo) {
  struct Case {
    std::optional<std::string> stored;  // nothing: the cloud does not know the variable
    std::string resultatSiError;
    std::optional<int> value;  // nothing: the read fails
    bool answered;             // the cloud's reply is the result
  };
  const Case cases[] = {
      {"17", "", 17, true},
      {"-17", "5", -17, true},
      {std::nullopt, "5", 5, false},
      {std::nullopt, "-5", -5, false},
      {"seventeen", "3", 3, false},
      {"99999999999", "3", 3, false},  // beyond a 32-bit integer
      {std::nullopt, "", std::nullopt, false},
      {"seventeen", "", std::nullopt, false},
      {std::nullopt, "five", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(unknown)") + " / \"" + c.resultatSiError + "\"");
    // Drops the refusal of an earlier row, which would otherwise hide the variable stored for this
    // one.
    cloud.ClearScript("/aplicacio_client/variable_read");
    if (c.stored) {
      cloud.SetVariable("limit", *c.stored);
    } else {
      cloud.SetRefusal("/aplicacio_client/variable_read", "NOT_FOUND", "Unknown variable");
    }
    // Differs from every value in the table, so an argument left untouched by a failed read can be
    // recognised.
    int value = 1234;
    if (!c.value) {
      EXPECT_EQ(FailureOf([&] { client.VariableRead("LIC-1", "CLOCKVANE", "limit", value, c.resultatSiError); }),
                "ERROR on reading Variable \"limit\"");
      EXPECT_EQ(value, 1234);
      continue;
    }
    std::string reply = client.VariableRead("LIC-1", "CLOCKVANE", "limit", value, c.resultatSiError);
    EXPECT_EQ(value, *c.value);
    // The reply is empty whenever the fallback was used, even if the cloud did answer: "seventeen"
    // with "3" gives the value 3 and an empty reply. That is how a caller can tell the two apart.
    EXPECT_EQ(reply.empty(), !c.answered) << reply;
  }
}

// Unlike the other calls, these give one fixed text for a refusal, an error status and an
// unreadable reply, without the cloud's own words.
TEST_F(VendorCloudClientTest, VariableFailuresNameOnlyTheVariable) {
  const std::vector<std::pair<int, std::string>> replies = {
      {200, R"({"result":false,"status":"E42","message":"refused"})"},
      {500, R"({"error":"boom"})"},
      {200, R"({"result":true,"status":"OK)"},
      {200, R"({"result":true})"},  // a read without "valor"
  };
  for (const auto& [status, reply] : replies) {
    SCOPED_TRACE(reply);
    cloud.SetReply("/aplicacio_client/variable_read", status, reply);
    std::string value = "before";
    EXPECT_EQ(FailureOf([&] { client.VariableRead("LIC-1", "CLOCKVANE", "turn", value); }),
              "ERROR on reading Variable \"turn\"");
    // The output argument keeps its old value when the read fails.
    EXPECT_EQ(value, "before");
    if (reply == R"({"result":true})") continue;  // a write needs nothing back
    cloud.SetReply("/aplicacio_client/variable_write", status, reply);
    EXPECT_EQ(FailureOf([&] { client.VariableWrite("LIC-1", "CLOCKVANE", "turn", "day"); }),
              "ERROR on writing Variable \"turn\"");
  }
}

// A socket that is not connected reaches the caller as an exception and not as the result false,
// so callers have to catch it.
TEST_F(VendorCloudClientTest, SocketNotConnectedIsTheCloudsRefusal) {
  cloud.SetSocketConnected(false);

  EXPECT_EQ(FailureOf([&] { client.SocketConnected("LIC-1", "CLOCKVANE"); }),
            "ERROR POST-> apiOrrinsetKeepAlive.socket_connected:KO: Socket not connected");
}

// ---------------------------------------------------------------------------------------------
// Queuing a request, latest version

TEST_F(VendorCloudClientTest, AfegirPeticionsNamesTheClientOrElseTheNif) {
  struct Case {
    std::string idClient;
    std::vector<std::string> keys;
    std::string identity;
  };
  const Case cases[] = {
      {"C-9", {"id_client", "aplicacio", "peticions"}, "C-9"},
      {"", {"nif", "aplicacio", "peticions"}, "B-12345678"},
  };
  std::string peticions = R"({"[EVT]":"e30=","note":"say \"hi\""})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idClient);
    std::string sent = client.AfegirPeticions(c.idClient, "CLOCKVANE", peticions, "B-12345678");

    auto requests = cloud.RequestsTo("/afegir_peticions");
    ASSERT_FALSE(requests.empty());
    // The result is the body that was posted, not the cloud's reply.
    EXPECT_EQ(sent, requests.back().body);
    Json body = BodyOf(requests.back());
    EXPECT_EQ(KeysOf(body), c.keys);
    // The identity is the first name of the row's list, so the same line serves both cases.
    EXPECT_EQ(body[c.keys[0]], c.identity);
    EXPECT_EQ(body["aplicacio"], "CLOCKVANE");
    EXPECT_EQ(fakes::FakeBase64Decode(body["peticions"].get<std::string>()), peticions);
  }
}

TEST_F(VendorCloudClientTest, UltimaVersioGivesTheSettingAndTheReleaseNotes) {
  // The test gives the version to the settings and the release notes to the fake cloud, so the two
  // output arguments are told apart by where their values were put.
  SetConfig("version", "V.2.9.00");
  cloud.SetReleaseNotes("<p>New: \"unify\"</p>");
  std::string version, notes;

  EXPECT_TRUE(client.UltimaVersio("CLOCKVANE", version, notes));

  EXPECT_EQ(version, "V.2.9.00");
  EXPECT_EQ(notes, "<p>New: \"unify\"</p>");
  auto requests = cloud.RequestsTo("/ultima_versio");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(BodyOf(requests[0]), (Json{{"aplicacio", "CLOCKVANE"}}));
}

// An empty list and a missing one are both failures, although the reply itself says that the call
// succeeded.
TEST_F(VendorCloudClientTest, UltimaVersioWithoutRowsFails) {
  for (const std::string reply : {R"({"result":true,"rows":[]})", R"({"result":true})"}) {
    SCOPED_TRACE(reply);
    cloud.SetReply("/ultima_versio", 200, reply);
    std::string version = "before", notes = "before";

    std::string failure = FailureOf([&] { client.UltimaVersio("CLOCKVANE", version, notes); });

    EXPECT_EQ(failure.rfind(kUltimaVersioPrefix, 0), 0u) << failure;
    EXPECT_GT(failure.size(), std::string(kUltimaVersioPrefix).size());
  }
}

}  // namespace
