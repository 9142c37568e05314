// Times the two halves of the punch job against the BioStar 2, Factorial and vendor-cloud fakes
// in this process, so that the service's own cost per punch can be set against the peers'
// response time:
//   reading  one run over D devices (20 by default) holding E events each (3000 by default, a
//            full page), with Factorial refusing everything so that the drain stops at once;
//   drain    one run that delivers P queued clock-ins and clock-outs (1000 by default), queued
//            beforehand by an untimed run, with no device selected, so the run is the drain.
// The job's pauses go through the fixture's manual clock and cost nothing. Each phase runs in a
// child process of its own, so that its CPU time and peak memory are its own; both figures
// include the fakes' server threads and the requests they record. Each phase prints its wall
// time, CPU time, peak memory, the requests each fake got (by call) and the rows left queued.
//
//   punch_bench [devices [events-per-device [punches]]]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "BenchMeasures.h"
#include "ServiceTestFixture.h"
#include "TUServiceProc.h"
#include "fakes/FakeBioStar2.h"
#include "fakes/FakeFactorial.h"
#include "fakes/FakeVendorCloud.h"

namespace {

using Json = nlohmann::ordered_json;
using Collection = fakes::FakeFactorialData::Collection;
using Counts = std::map<std::string, std::size_t>;

constexpr const char* kLoginId = "admin";
constexpr const char* kPassword = "bs2-secret";
constexpr int kFirstEmployee = 2000;

using bench::CpuSeconds;
using bench::PeakMemoryKiB;

// "2024-03-01T08:00:00.00Z" moved by `seconds` (up to a few weeks), in BioStar 2's UTC form.
std::string UtcAt(long seconds) {
  const long day = seconds / 86400;
  const long rest = seconds % 86400;
  char text[40];
  std::snprintf(text, sizeof text, "2024-03-%02ldT%02ld:%02ld:%02ld.00Z", 1 + day, 8 + rest / 3600, rest / 60 % 60,
                rest % 60);
  return text;
}

// The call with its numbers folded ("GET users/#"), so that calls of one kind count together.
std::string CallKind(const std::string& method, const std::string& path) {
  std::string kind = method + " ";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(path[i])) && (kind.empty() || kind.back() != '#')) {
      kind += '#';
    } else if (!std::isdigit(static_cast<unsigned char>(path[i]))) {
      kind += path[i];
    }
  }
  return kind;
}

void PrintCounts(const char* fake, const Counts& counts) {
  std::size_t total = 0;
  for (const auto& [kind, n] : counts) total += n;
  std::printf("  %-12s %7zu requests\n", fake, total);
  for (const auto& [kind, n] : counts) std::printf("  %12s %7zu  %s\n", "", n, kind.c_str());
}

// The service fixture of the in-process tests, set up as one Factorial account, devices whose
// keys 1 and 2 clock in and out, and BioStar 2 users whose title is their Factorial employee id.
class PunchBench : public servicetest::ServiceTestFixture {
 public:
  explicit PunchBench(int users) {
    TUServiceProc::ClearAccountCache();
    SetString("bs2-api-url", bs2_.BaseUrl());
    SetString("bs2-userid", kLoginId);
    SetScrambled("bs2-password", kPassword);
    SetString("event_type_punches", "'4867','4865'");
    SetString("factorial-api-name-1", "Acme");
    SetString("factorial-api-url-1", factorial_.AccountUrl("acme"));
    SetScrambled("factorial-api-key-1", "acme-key");
    for (const auto& [name, path] : fakes::FakeFactorial::EndpointSettings()) SetString(name, path);
    SetString("cloud-api-url", cloud_.BaseUrl());
    SetString("cloud-api-username", "clockvane");
    SetScrambled("cloud-api-password", "cloud-secret");
    comuns_->id_license = "ACME-0001";

    staff_ = bs2_.AddUserGroup(fakes::Bs2UserGroup{"", "Staff", "1", std::nullopt});
    for (int u = 0; u < users; ++u) {
      const std::string number = std::to_string(u);
      fakes::Bs2User user;
      user.userId = UserId(u);
      user.name = "Employee " + number;
      user.email = number + "@example.com";
      user.userTitle = std::to_string(kFirstEmployee + u);
      user.userGroupId = staff_;
      bs2_.AddUser(std::move(user));
      acme_.Add(Collection::kEmployees, Json{{"id", kFirstEmployee + u}, {"first_name", "Employee"},
                                             {"last_name", number}});
    }
  }

  void TestBody() override {}

  static std::string UserId(int u) { return std::to_string(10 + u); }
  static std::string DeviceId(int d) { return std::to_string(541 + d); }

  void AddDevice(int d) {
    fakes::Bs2Device device;
    device.id = DeviceId(d);
    device.name = "Door " + std::to_string(d);
    device.timeZone = {1, 0, false};
    device.tnaKeys = {{true, "Clock in"}, {true, "Clock out"}};
    bs2_.AddDevice(device);
    SelectDevice(d, true);
    SetString(device.id + "_tnakey_1_url", "in");
    SetString(device.id + "_tnakey_2_url", "out");
  }
  void SelectDevice(int d, bool selected) { SetBool("device_" + DeviceId(d), selected); }

  void AddPunch(int d, int u, int key, long seconds) {
    fakes::Bs2Event event;
    event.datetime = UtcAt(seconds);
    event.deviceId = DeviceId(d);
    event.userId = UserId(u);
    event.tnaKey = key;
    event.hint = "h";
    bs2_.AddEvent(event);
  }

  void FactorialDown() { factorial_.FailWith("", "", ".*", 503); }
  void FactorialUp() { factorial_.ClearFailures(); }

  void Run() { service_->TimerRefreshPunch(); }

  // One timed run of the job, with the figures of this process and the fakes' requests.
  void TimedRun(const char* what, std::size_t punches) {
    bs2_.ClearRequests();
    factorial_.ClearRequests();
    const std::size_t cloudBefore = cloud_.Requests().size();
    const auto start = std::chrono::steady_clock::now();
    const double cpu = CpuSeconds();
    Run();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuUsed = CpuSeconds() - cpu;
    std::printf("%s\n  wall %.2f s   cpu %.2f s   peak memory %.1f MiB   per punch: wall %.3f ms, cpu %.3f ms\n",
                what, wall, cpuUsed, PeakMemoryKiB() / 1024.0, 1e3 * wall / punches, 1e3 * cpuUsed / punches);
    Counts bs2;
    for (const auto& r : bs2_.Requests()) ++bs2[CallKind(r.method, r.SubPath())];
    PrintCounts("BioStar 2", bs2);
    Counts factorial;
    for (const auto& r : factorial_.Requests()) {
      ++factorial[CallKind(r.method, r.subPath) + (r.status == 200 ? "" : " (" + std::to_string(r.status) + ")")];
    }
    PrintCounts("Factorial", factorial);
    Counts cloud;
    const auto cloudRequests = cloud_.Requests();
    for (std::size_t i = cloudBefore; i < cloudRequests.size(); ++i) {
      ++cloud[CallKind(cloudRequests[i].method, cloudRequests[i].path)];
    }
    PrintCounts("vendor cloud", cloud);
    std::printf("  rows queued after the run: %zu   clock-ins and -outs accepted by Factorial: %zu\n", QueuedRows(),
                AcceptedClockings());
  }

  std::size_t QueuedRows() {
    soci::session db(*soci::factory_sqlite3(), "db=\"" + (serviceDir_ / "DDBB.db").string() + "\"");
    int rows = 0;
    db << "SELECT COUNT(*) FROM fitxatges_agrupats_device", soci::into(rows);
    return static_cast<std::size_t>(rows);
  }

  std::size_t AcceptedClockings() {
    std::size_t n = 0;
    for (const Json& action : acme_.AttendanceActions()) n += action["status"] == 200;
    return n;
  }

 private:
  fakes::FakeBioStar2 bs2_{kLoginId, kPassword};
  fakes::FakeFactorial factorial_{{{"acme", "/acme", "acme-key"}}};
  fakes::FakeFactorialData& acme_ = factorial_.Data("acme");
  fakes::FakeVendorCloud cloud_{"clockvane", "cloud-secret"};
  std::string staff_;
};

// The reading: every device holds its events a second apart, users taking turns.
void ReadingPhase(int devices, int events) {
  constexpr int kUsers = 200;
  PunchBench bench(kUsers);
  for (int d = 0; d < devices; ++d) {
    bench.AddDevice(d);
    for (int i = 0; i < events; ++i) bench.AddPunch(d, (d * events + i) % kUsers, 1 + i % 2, i);
  }
  bench.FactorialDown();
  char what[160];
  std::snprintf(what, sizeof what, "reading: %d devices x %d events (Factorial refusing, so the drain stops at once)",
                devices, events);
  bench.TimedRun(what, static_cast<std::size_t>(devices) * events);
}

// The drain: each user clocks in at 08:00 and out at 16:00 on consecutive days, on one of two
// devices; an untimed run queues the punches while Factorial refuses.
void DrainPhase(int punches) {
  constexpr int kDays = 5;
  const int users = (punches + 2 * kDays - 1) / (2 * kDays);
  PunchBench bench(users);
  bench.AddDevice(0);
  bench.AddDevice(1);
  int added = 0;
  for (int day = 0; day < kDays; ++day) {
    for (int half = 0; half < 2; ++half) {
      for (int u = 0; u < users && added < punches; ++u, ++added) {
        bench.AddPunch(u % 2, u, 1 + half, day * 86400L + half * 8 * 3600L + u);
      }
    }
  }
  bench.FactorialDown();
  bench.Run();
  bench.FactorialUp();
  bench.SelectDevice(0, false);
  bench.SelectDevice(1, false);
  TUServiceProc::ClearAccountCache();
  char what[160];
  std::snprintf(what, sizeof what, "drain: %zu queued punches of %d users (pauses through the manual clock)",
                bench.QueuedRows(), users);
  bench.TimedRun(what, static_cast<std::size_t>(punches));
}

// Runs the phase in a child process; false when it failed.
bool InChild(const std::function<void()>& phase) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return false;
  }
  if (child == 0) {
    try {
      phase();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "punch_bench: %s\n", e.what());
      std::fflush(stdout);
      _exit(1);
    }
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
  const bool read = InChild([&] { ReadingPhase(devices, events); });
  const bool drained = InChild([&] { DrainPhase(punches); });
  return read && drained ? 0 : 1;
}
