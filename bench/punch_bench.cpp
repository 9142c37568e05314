// Times the two halves of the punch job against the BioStar 2, Factorial and vendor-cloud fakes,
// each against its limit measured in the same run:
//   reading  one run over D devices (20 by default) holding E events each (3000 by default, a
//            full page), with Factorial refusing everything so that the drain stops at once;
//            its limit: the same requests again over kept-alive connections, and the rows it
//            queued inserted into a fresh SQLite file, one transaction per device page;
//   drain    one run that delivers P queued clock-ins and clock-outs (1000 by default), queued
//            beforehand by an untimed run, with no device selected, so the run is the drain;
//            its limit: the same requests again, and each delivered row deleted in its own commit.
// The job's pauses go through the fixture's manual clock and cost nothing. Each phase runs in a
// process of its own, in which the service runs in a child process forked before the fakes
// exist, so that the service's CPU time and peak memory are its own; the fakes and the limit's
// client loop are in the phase's process. Each phase prints the service's wall time, CPU time and
// peak memory, the requests each fake got (by call), the rows left queued, the limit and the
// ratio; a line per phase ends the output.
//
//   punch_bench [devices [events-per-device [punches]]]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchMeasures.h"
#include "Limit.h"
#include "LimitStore.h"
#include "RequestLog.h"
#include "ServiceProcess.h"
#include "ServiceTestFixture.h"
#include "TUServiceProc.h"
#include "fakes/FakeBioStar2.h"
#include "fakes/FakeFactorial.h"
#include "fakes/FakeVendorCloud.h"

namespace {

using Json = nlohmann::ordered_json;
using Collection = fakes::FakeFactorialData::Collection;

constexpr const char* kLoginId = "admin";
constexpr const char* kPassword = "bs2-secret";
constexpr const char* kAccount = "acme";
constexpr const char* kAccountKey = "acme-key";
constexpr const char* kCloudUser = "clockvane";
constexpr const char* kCloudPassword = "cloud-secret";
constexpr int kFirstEmployee = 2000;

std::string UserId(int u) { return std::to_string(10 + u); }
std::string DeviceId(int d) { return std::to_string(541 + d); }

// "2024-03-01T08:00:00.00Z" moved by `seconds` (up to a few weeks), in BioStar 2's UTC form.
std::string UtcAt(long seconds) {
  const long day = seconds / 86400;
  const long rest = seconds % 86400;
  char text[40];
  std::snprintf(text, sizeof text, "2024-03-%02ldT%02ld:%02ld:%02ld.00Z", 1 + day, 8 + rest / 3600, rest / 60 % 60,
                rest % 60);
  return text;
}

// ---- the fakes, in the phase's process ------------------------------------------------------

// The punch job's peers: BioStar 2 with users and devices whose keys 1 and 2 clock in and out,
// one Factorial account whose employees are those users (a user's title is their employee id),
// and the vendor cloud.
struct PunchPeers {
  explicit PunchPeers(int users) {
    staff = bs2.AddUserGroup(fakes::Bs2UserGroup{"", "Staff", "1", std::nullopt});
    for (int u = 0; u < users; ++u) {
      const std::string number = std::to_string(u);
      fakes::Bs2User user;
      user.userId = UserId(u);
      user.name = "Employee " + number;
      user.email = number + "@example.com";
      user.userTitle = std::to_string(kFirstEmployee + u);
      user.userGroupId = staff;
      bs2.AddUser(std::move(user));
      acme.Add(Collection::kEmployees, Json{{"id", kFirstEmployee + u}, {"first_name", "Employee"},
                                            {"last_name", number}});
    }
  }

  void AddDevice(int d) {
    fakes::Bs2Device device;
    device.id = DeviceId(d);
    device.name = "Door " + std::to_string(d);
    device.timeZone = {1, 0, false};
    device.tnaKeys = {{true, "Clock in"}, {true, "Clock out"}};
    bs2.AddDevice(device);
  }

  void AddPunch(int d, int u, int key, long seconds) {
    fakes::Bs2Event event;
    event.datetime = UtcAt(seconds);
    event.deviceId = DeviceId(d);
    event.userId = UserId(u);
    event.tnaKey = key;
    event.hint = "h";
    bs2.AddEvent(event);
  }

  void FactorialDown() { factorial.FailWith("", "", ".*", 503); }
  void FactorialUp() { factorial.ClearFailures(); }

  // What the service's side needs to reach them: "<BioStar 2 URL> <account URL> <cloud URL>".
  std::string Urls() const { return bs2.BaseUrl() + " " + factorial.AccountUrl(kAccount) + " " + cloud.BaseUrl(); }
  std::map<bench::Peer, int> Ports() const {
    return {{bench::Peer::kBioStar2, bs2.Port()},
            {bench::Peer::kFactorial, factorial.Port()},
            {bench::Peer::kVendorCloud, cloud.Port()}};
  }
  void LogInto(bench::RequestLog& log) {
    log.Watch(bs2);
    log.Watch(factorial);
    log.Watch(cloud);
  }

  std::size_t AcceptedClockings() {
    std::size_t n = 0;
    for (const Json& action : acme.AttendanceActions()) n += action["status"] == 200;
    return n;
  }

  fakes::FakeBioStar2 bs2{kLoginId, kPassword};
  fakes::FakeFactorial factorial{{{kAccount, "/acme", kAccountKey}}};
  fakes::FakeFactorialData& acme = factorial.Data(kAccount);
  fakes::FakeVendorCloud cloud{kCloudUser, kCloudPassword};
  std::string staff;
};

// ---- the service, in its own process ---------------------------------------------------------

// The service fixture of the in-process tests, set up for the peers at the URLs of
// PunchPeers::Urls, with one Factorial account and `devices` devices selected.
class PunchService : public servicetest::ServiceTestFixture {
 public:
  PunchService(const std::string& urls, int devices) {
    std::istringstream words(urls);
    std::string bs2;
    std::string account;
    std::string cloud;
    words >> bs2 >> account >> cloud;
    TUServiceProc::ClearAccountCache();
    SetString("bs2-api-url", bs2);
    SetString("bs2-userid", kLoginId);
    SetScrambled("bs2-password", kPassword);
    SetString("event_type_punches", "'4867','4865'");
    SetString("factorial-api-name-1", "Acme");
    SetString("factorial-api-url-1", account);
    SetScrambled("factorial-api-key-1", kAccountKey);
    for (const auto& [name, path] : fakes::FakeFactorial::EndpointSettings()) SetString(name, path);
    SetString("cloud-api-url", cloud);
    SetString("cloud-api-username", kCloudUser);
    SetScrambled("cloud-api-password", kCloudPassword);
    comuns_->id_license = "ACME-0001";
    for (int d = 0; d < devices; ++d) {
      SelectDevice(d, true);
      SetString(DeviceId(d) + "_tnakey_1_url", "in");
      SetString(DeviceId(d) + "_tnakey_2_url", "out");
    }
  }

  void TestBody() override {}

  void SelectDevice(int d, bool selected) { SetBool("device_" + DeviceId(d), selected); }
  void Run() { service_->TimerRefreshPunch(); }
  std::string StorePath() const { return (serviceDir_ / TdmDDBB::kFileName).string(); }
};

// Builds the service in the child: reads the peers' URLs, answers the store's path, then serves
// "run" (a timed run) and the phase's other commands.
void ServePunchJob(bench::Channel& channel, int devices,
                   const std::function<bench::Commands(PunchService&)>& more = {}) {
  PunchService job(channel.Receive(), devices);
  channel.Send(job.StorePath());
  bench::Commands commands = more ? more(job) : bench::Commands{};
  commands["run"] = [&job] { return bench::TimeRun([&job] { job.Run(); }).ToLine(); };
  bench::ServeCommands(channel, commands);
}

// ---- the phases ------------------------------------------------------------------------------

// The page size of the event searches the service sent ("Query.limit"; 0 or none: no limit).
std::size_t EventPageSize(const std::vector<bench::LoggedRequest>& requests) {
  std::size_t size = 0;
  for (const auto& r : requests) {
    if (r.peer != bench::Peer::kBioStar2 || r.callPath != "events/search") continue;
    const Json limit = Json::parse(r.body).value("/Query/limit"_json_pointer, Json(0));
    if (limit.is_number_unsigned()) size = std::max(size, limit.get<std::size_t>());
  }
  return size == 0 ? SIZE_MAX : size;
}

void PrintRun(const bench::ServiceRun& run, std::size_t punches, const std::vector<bench::LoggedRequest>& requests,
              std::size_t queued, std::size_t accepted) {
  bench::PrintServiceFigures(run);
  std::printf("           per punch: wall %.3f ms, cpu %.3f ms\n", 1e3 * run.service.wall / punches,
              1e3 * run.service.cpu / punches);
  bench::PrintRequestCounts(requests);
  std::printf("  rows queued after the run: %zu   clock-ins and -outs accepted by Factorial: %zu\n", queued, accepted);
}

// The reading: every device holds its events a second apart, users taking turns.
std::string ReadingPhase(int devices, int events) {
  constexpr int kUsers = 200;
  bench::ServiceProcess service([devices](bench::Channel& channel) { ServePunchJob(channel, devices); });
  bench::RequestLog log;
  PunchPeers served(kUsers);
  PunchPeers twin(kUsers);
  for (PunchPeers* peers : {&served, &twin}) {
    for (int d = 0; d < devices; ++d) {
      peers->AddDevice(d);
      for (int i = 0; i < events; ++i) peers->AddPunch(d, (d * events + i) % kUsers, 1 + i % 2, i);
    }
    peers->FactorialDown();
  }
  served.LogInto(log);
  service.Send(served.Urls());
  const std::string store = service.Receive();

  std::printf("reading: %d devices x %d events (Factorial refusing, so the drain stops at once)\n", devices, events);
  const auto figures = bench::AskForRun(service);
  const auto requests = log.Take();
  const bench::QueueRows queue = bench::ReadQueue(store);
  PrintRun(figures, static_cast<std::size_t>(devices) * events, requests, queue.rows.size(), served.AcceptedClockings());

  const auto pages = bench::DevicePages(queue, EventPageSize(requests));
  bench::LimitStore limitStore(store);
  const auto limit = bench::MeasureLimit(requests, twin.Ports(), [&] { limitStore.Insert(queue, pages, false); });
  bench::PrintLimitFigures(
      limit, std::to_string(queue.rows.size()) + " rows inserted, " + std::to_string(pages.size()) + " transactions",
      figures);
  if (!service.Finish()) throw std::runtime_error("the service's process failed");
  return bench::SummaryLine("reading", figures, limit) + "\n";
}

// The drain: each user clocks in at 08:00 and out at 16:00 on consecutive days, on one of two
// devices; an untimed run queues the punches while Factorial refuses.
std::string DrainPhase(int punches) {
  constexpr int kDays = 5;
  const int users = (punches + 2 * kDays - 1) / (2 * kDays);
  bench::ServiceProcess service([](bench::Channel& channel) {
    ServePunchJob(channel, 2, [](PunchService& job) {
      return bench::Commands{{"queue", [&job] {
                                job.Run();
                                job.SelectDevice(0, false);
                                job.SelectDevice(1, false);
                                TUServiceProc::ClearAccountCache();
                                return std::string("queued");
                              }}};
    });
  });
  bench::RequestLog log;
  PunchPeers served(users);
  PunchPeers twin(users);
  for (PunchPeers* peers : {&served, &twin}) {
    peers->AddDevice(0);
    peers->AddDevice(1);
    int added = 0;
    for (int day = 0; day < kDays; ++day) {
      for (int half = 0; half < 2; ++half) {
        for (int u = 0; u < users && added < punches; ++u, ++added) {
          peers->AddPunch(u % 2, u, 1 + half, day * 86400L + half * 8 * 3600L + u);
        }
      }
    }
  }
  served.LogInto(log);
  service.Send(served.Urls());
  const std::string store = service.Receive();
  served.FactorialDown();
  service.Ask("queue");
  served.FactorialUp();
  log.Take();

  const bench::QueueRows before = bench::ReadQueue(store);
  std::printf("drain: %zu queued punches of %d users (pauses through the manual clock)\n", before.rows.size(), users);
  const auto figures = bench::AskForRun(service);
  const auto requests = log.Take();
  const bench::QueueRows after = bench::ReadQueue(store);
  PrintRun(figures, static_cast<std::size_t>(punches), requests, after.rows.size(), served.AcceptedClockings());

  const auto delivered = bench::RowsGone(before, after);
  bench::LimitStore limitStore(store);
  limitStore.Insert(before, {before.rows.size()}, true);
  const auto limit = bench::MeasureLimit(requests, twin.Ports(), [&] { limitStore.DeleteEach(delivered); });
  bench::PrintLimitFigures(limit, std::to_string(delivered.size()) + " rows deleted, one commit each", figures);
  if (!service.Finish()) throw std::runtime_error("the service's process failed");
  return bench::SummaryLine("drain", figures, limit) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::atoi(argv[1]) : 20;
  const int events = argc > 2 ? std::atoi(argv[2]) : 3000;
  const int punches = argc > 3 ? std::atoi(argv[3]) : 1000;
  if (devices < 1 || events < 1 || punches < 1) {
    std::fprintf(stderr, "usage: %s [devices [events-per-device [punches]]]\n", argv[0]);
    return 2;
  }
  const auto read = bench::InOwnProcess([&] { return ReadingPhase(devices, events); });
  const auto drained = bench::InOwnProcess([&] { return DrainPhase(punches); });
  std::printf("\n%s%s", read.value_or("reading: failed\n").c_str(), drained.value_or("drain: failed\n").c_str());
  return read && drained ? 0 : 1;
}
