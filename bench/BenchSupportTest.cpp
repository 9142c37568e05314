// The benchmarks' instrument: the replay of logged requests to a twin fake, the limit's SQLite
// file and its device pages, and the service's process with its commands.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "KeepAliveReplay.h"
#include "LimitStore.h"
#include "RequestLog.h"
#include "ServiceProcess.h"
#include "TdmDDBB.h"
#include "fakes/FakeBioStar2.h"
#include "http/HttpClient.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// The headers of a record that the client sent, lower-case names, sorted; without those that
// differ from one connection or one session to another.
std::vector<std::pair<std::string, std::string>> SentHeaders(const fakes::RecordedRequest& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (auto [name, value] : request.headers) {
    // The parameter is an unsigned char because std::tolower is undefined for negative values,
    // which a plain char may hold.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Host names the port of one fake and the session id comes from one login, so both differ
    // between the fakes. A name with an underscore, such as REMOTE_ADDR, is an entry the server
    // adds to its record.
    if (name == "host" || name == "bs-session-id" || name.find('_') != std::string::npos) continue;
    headers.emplace_back(name, value);
  }
  // Sorted, two lists are equal whatever order the headers were recorded in.
  std::sort(headers.begin(), headers.end());
  return headers;
}

// Logs in to the fake and sends a read, a change and a search the way the service's client does.
void SendAsTheService(const fakes::FakeBioStar2& bs2) {
  const platform::http::HttpClient client;
  const auto call = [&](const std::string& method, const std::string& path, const std::string& body,
                        const std::string& session) {
    platform::http::Request request;
    request.method = method;
    request.url = bs2.BaseUrl() + path;
    request.headers = {{"Content-Type", "application/json"}};
    // The login passes an empty session, so it goes out without the header; the calls after it
    // carry the id.
    if (!session.empty()) request.headers.emplace_back("bs-session-id", session);
    request.body = body;
    return client.Send(request);
  };
  const auto login = call("POST", "login", R"({"User":{"login_id":"admin","password":"pw"}})", "");
  const std::string session = login.Header("bs-session-id");
  call("GET", "users/1", "", session);
  call("PUT", "users/1", R"({"User":{"name":"Renamed"}})", session);
  call("POST", "v2/users/search", R"({"search_text":"Ren"})", session);
}

// The requests the service's client sent to one fake, and a twin of that fake.
class KeepAliveReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Watching starts before the first request, so the log holds the login too; a replay without
    // it would have no session of the twin's to put in place of the logged one.
    log_.Watch(served_);
    SendAsTheService(served_);
  }

  bench::RequestLog log_;
  fakes::FakeBioStar2 served_{"admin", "pw"};
  // It has the same credentials as served_, so the logged login body is accepted here as well.
  fakes::FakeBioStar2 twin_{"admin", "pw"};
};

// Twice over, so that one connection carries more requests than a server's usual cap of five.
TEST_F(KeepAliveReplayTest, SendsTheLoggedRequestsToTheTwinOverOneConnectionWithTheTwinsSession) {
  // The four are the login, the GET, the PUT and the search, at indexes 0 to 3.
  const auto once = log_.Take();
  ASSERT_EQ(once.size(), 4u);
  auto logged = once;
  // The copy puts a second login at index 4, in the middle of the replay, so the session has to
  // change on the way.
  logged.insert(logged.end(), once.begin(), once.end());

  const auto outcome = bench::Replay(logged, {{bench::Peer::kBioStar2, twin_.Port()}});

  EXPECT_EQ(outcome.requests, 8u);
  EXPECT_EQ(outcome.connections, 1u);
  EXPECT_EQ(outcome.differing, 0u) << "the twin's session let every call in";
  EXPECT_EQ(twin_.User("1")->name, "Renamed");
  const auto sent = served_.Requests();
  const auto again = twin_.Requests();
  ASSERT_EQ(again.size(), 2 * sent.size());
  // The twin has 8 records against 4, so the index wraps: its request 5 is compared with the
  // original request 1.
  for (std::size_t i = 0; i < again.size(); ++i) {
    const auto& original = sent[i % sent.size()];
    EXPECT_EQ(again[i].method, original.method) << i;
    EXPECT_EQ(again[i].target, original.target) << i;
    EXPECT_EQ(again[i].body, original.body) << i;
    EXPECT_EQ(SentHeaders(again[i]), SentHeaders(original)) << i;
  }
  // Index 1 is the GET after the first login and index 5 the GET after the second. SentHeaders
  // leaves the session id out, so these two checks are what shows that it was replaced.
  EXPECT_NE(again[1].Header("bs-session-id"), sent[1].Header("bs-session-id"));
  EXPECT_NE(again[5].Header("bs-session-id"), again[1].Header("bs-session-id")) << "the second login's session";
}

TEST_F(KeepAliveReplayTest, CountsTheAnswersWhoseStatusDiffersFromTheLoggedOne) {
  // The log holds one PUT, which now gets 503 in place of its logged status; the other three
  // requests are answered as before, hence a count of 1.
  twin_.FailWith("PUT", "users/*", 503, "");

  const auto outcome = bench::Replay(log_.Take(), {{bench::Peer::kBioStar2, twin_.Port()}});

  EXPECT_EQ(outcome.differing, 1u);
}

bench::QueueRows RowsOfDevices(const std::vector<std::string>& devices) {
  bench::QueueRows queue;
  queue.columns = {"user_id", "device_id"};
  std::int64_t rowid = 0;
  // Rows are numbered from 1 and share one user id, so the device is the only value that varies
  // between them.
  for (const auto& device : devices) queue.rows.push_back({++rowid, {std::string("7"), device}});
  return queue;
}

// The sample has runs of 3, 2 and 1 rows. SIZE_MAX leaves them whole, while a page size of 2 cuts
// the first into 2 and 1, giving {2, 1, 2, 1}. The last 541 starts a page of its own although that
// device came earlier. Four rows at size 2 give {2, 2}, with no empty page at the end.
TEST(DevicePages, RunsOfOneDeviceCutAtThePageSize) {
  struct Case {
    std::vector<std::string> devices;
    std::size_t pageSize;
    std::vector<std::size_t> pages;
  };
  const Case cases[] = {
      {{}, 3, {}},
      {{"541", "541", "541", "542", "542", "541"}, SIZE_MAX, {3, 2, 1}},
      {{"541", "541", "541", "542", "542", "541"}, 2, {2, 1, 2, 1}},
      {{"541", "541", "541", "541"}, 2, {2, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bench::DevicePages(RowsOfDevices(c.devices), c.pageSize), c.pages) << c.devices.size() << " rows";
  }
}

// A service store with five queued punches of two devices.
class LimitStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.connectar(file_.string());
    for (int i = 0; i < 5; ++i) {
      // The users are "10" to "14", at seconds 00 to 04; the first three punches are of device 541
      // and the last two of 542. The tests below rely on these rows being numbered 1 to 5.
      store_.FitxatgeAgrupatDeviceInsert("1" + std::to_string(i), "Name", "a@b.c", "1",
                                         "2024-03-01T08:00:0" + std::to_string(i) + ".00Z", "1", "2000",
                                         i < 3 ? "541" : "542", 0);
    }
  }

  static std::vector<std::string> Texts(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    std::vector<std::string> texts;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // The first column must not be NULL here, since a std::string cannot be built from a null
      // pointer; the schema query filters such rows out.
      texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return texts;
  }
  static std::vector<std::int64_t> Rowids(const bench::QueueRows& queue) {
    std::vector<std::int64_t> rowids;
    for (const auto& row : queue.rows) rowids.push_back(row.rowid);
    return rowids;
  }

  // Declared first because the two paths below are built from it. Members are destroyed in reverse
  // order, so the store is gone before the directory is.
  testsupport::TempDir dir_;
  fs::path file_ = dir_.path() / TdmDDBB::kFileName;
  fs::path limitFile_ = dir_.path() / "DDBB-limit.db";
  TdmDDBB store_;
};

TEST_F(LimitStoreTest, TheFreshFileHasTheServicesSchemaJournalAndRows) {
  const bench::QueueRows queue = bench::ReadQueue(file_);
  ASSERT_EQ(queue.rows.size(), 5u);

  bench::LimitStore limit(file_);
  // The pages are {3, 2}, so the rows go in as two transactions. Row numbers are not kept, which
  // is why the comparison below is of values.
  limit.Insert(queue, bench::DevicePages(queue, SIZE_MAX), false);

  // Ordering by name makes the lists comparable even if the two files created their objects in a
  // different order.
  const std::string schema = "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name";
  EXPECT_EQ(Texts(limitFile_, schema), Texts(file_, schema));
  // WAL mode is stored in the database file, so a new connection reports it.
  EXPECT_EQ(Texts(limitFile_, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  const bench::QueueRows copied = bench::ReadQueue(limitFile_);
  ASSERT_EQ(copied.rows.size(), queue.rows.size());
  EXPECT_EQ(copied.columns, queue.columns);
  for (std::size_t i = 0; i < queue.rows.size(); ++i) EXPECT_EQ(copied.rows[i].values, queue.rows[i].values) << i;
}

TEST_F(LimitStoreTest, DeletingTheRowsGoneLeavesWhatTheServiceLeft) {
  const bench::QueueRows before = bench::ReadQueue(file_);
  // Users "11" and "13" were inserted second and fourth, so rows 2 and 4 go.
  store_.FitxatgeAgrupatDeviceDeleteFirst("11", "1", "2024-03-01T08:00:01.00Z", 0);
  store_.FitxatgeAgrupatDeviceDeleteFirst("13", "1", "2024-03-01T08:00:03.00Z", 0);
  const bench::QueueRows after = bench::ReadQueue(file_);
  const auto gone = bench::RowsGone(before, after);
  EXPECT_EQ(gone, (std::vector<std::int64_t>{2, 4}));

  bench::LimitStore limit(file_);
  // One group of the full size makes a single transaction. The row numbers must be kept, because
  // `gone` names rows by their numbers in the service's file.
  limit.Insert(before, {before.rows.size()}, true);
  limit.DeleteEach(gone);

  EXPECT_EQ(Rowids(bench::ReadQueue(limitFile_)), Rowids(after));
}

TEST(ServiceProcess, AnswersCommandsAndReportsItsFailure) {
  bench::ServiceProcess good([](bench::Channel& channel) {
    const std::string name = channel.Receive();
    bench::ServeCommands(channel, {{"greet", [name] { return "hello " + name; }}});
  });
  // The child takes its first message as the name before it serves commands, so this Send has to
  // come before the first Ask.
  good.Send("road");
  EXPECT_EQ(good.Ask("greet"), "hello road");
  EXPECT_EQ(good.Ask("greet"), "hello road");
  EXPECT_TRUE(good.Finish());

  // With an empty command table the request cannot be served: the asking side sees an exception,
  // and Finish reports the child's failure.
  bench::ServiceProcess failing([](bench::Channel& channel) { bench::ServeCommands(channel, {}); });
  EXPECT_THROW(failing.Ask("unknown"), std::runtime_error);
  EXPECT_FALSE(failing.Finish());
}

TEST(InOwnProcess, GivesTheRoadsTextOrNothingWhenItThrew) {
  EXPECT_EQ(bench::InOwnProcess([] { return std::string("reading: fine\ndrain: fine\n"); }),
            "reading: fine\ndrain: fine\n");
  // An exception in the child does not cross into this process; it shows as an empty optional.
  EXPECT_EQ(bench::InOwnProcess([]() -> std::string { throw std::runtime_error("broken"); }), std::nullopt);
}

}  // namespace
