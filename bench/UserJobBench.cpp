// Runs the user job twice over N employees (5000 by default, half in each of two Factorial
// accounts) against the BioStar 2 and Factorial fakes: the first run adds every user, the second
// finds them all in line. The service runs in a child process forked before the fakes exist, so
// that its CPU time and peak memory are its own. Each run prints its wall time, CPU time, the
// service's peak memory so far, the requests each fake got (by call), and the limit measured
// right after it: the same requests again from one client loop over kept-alive connections, to
// twin fakes in the state the run started from; a line per run ends the output.
//
//   user_job_bench [employees]
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "BenchMeasures.h"
#include "Limit.h"
#include "Parameters.h"
#include "RequestLog.h"
#include "ServiceProcess.h"
#include "ServiceTestFixture.h"
#include "TAPIRegistry.h"
#include "fakes/FakeBioStar2.h"
#include "fakes/FakeFactorial.h"

namespace {

using Json = nlohmann::ordered_json;
using Collection = fakes::FakeFactorialData::Collection;

constexpr const char* kLoginId = "admin";
constexpr const char* kPassword = "bs2-pw";
constexpr const char* kAccounts[] = {"acme", "globex"};

std::string KeyOf(const std::string& account) { return "key-" + account; }

// The user job's peers: BioStar 2 with one custom field, and two Factorial accounts with two
// locations, the custom field and the employees, taking turns.
struct UserJobPeers {
  explicit UserJobPeers(int employees) {
    bs2.AddCustomField("6", "Shoe size");
    for (const std::string account : kAccounts) {
      auto& data = factorial.Data(account);
      data.Add(Collection::kLocations, Json{{"id", 4}, {"name", "Port " + account}});
      data.Add(Collection::kLocations, Json{{"id", 5}, {"name", "Yard " + account}});
      data.Add(Collection::kCustomFields, Json{{"id", 32}, {"label_text", "Shoe size"}});
    }
    for (int i = 0; i < employees; ++i) {
      auto& data = factorial.Data(kAccounts[i % 2]);
      const int id = 1000 + i;
      data.Add(Collection::kEmployees, Json{{"id", id},
                                            {"first_name", "Employee"},
                                            {"last_name", std::to_string(i)},
                                            {"company_identifier", std::to_string(10 + i)},
                                            {"location_id", 4 + i % 2},
                                            {"legal_entity_id", 2}});
      data.SetCustomFieldValue(32, id, std::to_string(36 + i % 10));
    }
  }

  // "<BioStar 2 URL> <first account URL> <second account URL>".
  std::string Urls() const {
    return bs2.BaseUrl() + " " + factorial.AccountUrl(kAccounts[0]) + " " + factorial.AccountUrl(kAccounts[1]);
  }
  std::map<bench::Peer, int> Ports() const {
    return {{bench::Peer::kBioStar2, bs2.Port()}, {bench::Peer::kFactorial, factorial.Port()}};
  }

  fakes::FakeBioStar2 bs2{kLoginId, kPassword};
  fakes::FakeFactorial factorial{{{kAccounts[0], "/acme", KeyOf(kAccounts[0])},
                                  {kAccounts[1], "/globex", KeyOf(kAccounts[1])}}};
};

// The service fixture of the in-process tests, set up as an installation with the two accounts at
// the URLs of UserJobPeers::Urls: the BioStar 2 id in "company_identifier", the title holding the
// Factorial id, one custom field mapped, and users grouped by their location.
class UserJobService : public servicetest::ServiceTestFixture {
 public:
  explicit UserJobService(const std::string& urls) {
    std::istringstream words(urls);
    std::string bs2;
    words >> bs2;
    SetString("bs2-api-url", bs2);
    SetString("bs2-userid", kLoginId);
    SetScrambled("bs2-password", kPassword);
    for (const auto& [name, path] : fakes::FakeFactorial::EndpointSettings()) SetString(name, path);
    SetBool("CB_locationname_to_biostarusergroups", true);
    for (int n = 1; n <= 2; ++n) {
      const std::string suffix = std::to_string(n);
      const std::string account = kAccounts[n - 1];
      std::string url;
      words >> url;
      SetString("factorial-api-url-" + suffix, url);
      SetScrambled("factorial-api-key-" + suffix, KeyOf(account));
      SetString("factorial-api-name-" + suffix, account);
      SetString("locations_selected_" + suffix, "4,5");
      SetString("legal_entities_selected_" + suffix, "2");
      SetString("factorial_id_to_biostar_" + suffix, "company_identifier");
      SetString("factorial_field_title_" + suffix, "id");
      SetString("factorial_field_1_" + suffix, "32");
      SetString("factorial_field_1_" + suffix + "_bs2_custom_field_id", "6");
      SetString("factorial_field_1_" + suffix + "_bs2_custom_field_name", "Shoe size");
    }
  }

  void TestBody() override {}

  void Run() { service_->TimerRefreshUsers(); }
  static std::string UsersInfo() { return TAPIRegistry::GetString(Parameters::ConfigKey, "info_factorial_users"); }
};

// Builds the service in the child from the peers' URLs, then serves "run" (a timed run) and
// "users" (the job's count of Factorial users).
void ServeUserJob(bench::Channel& channel) {
  UserJobService job(channel.Receive());
  bench::ServeCommands(channel, {{"run", [&job] { return bench::TimeRun([&job] { job.Run(); }).ToLine(); }},
                                 {"users", [] { return UserJobService::UsersInfo(); }}});
}

std::string UserJobRoad(int employees) {
  bench::ServiceProcess service(ServeUserJob);
  bench::RequestLog log;
  UserJobPeers served(employees);
  UserJobPeers twin(employees);
  log.Watch(served.bs2);
  log.Watch(served.factorial);
  service.Send(served.Urls());

  std::printf("user job over %d employees in two accounts\n", employees);
  std::string summary;
  const std::pair<const char*, const char*> runs[] = {{"first run", "all new"}, {"second run", "all in line"}};
  for (const auto& [run, users] : runs) {
    const auto figures = bench::AskForRun(service);
    const auto requests = log.Take();
    std::printf("%s (%s)\n", run, users);
    bench::PrintServiceFigures(figures);
    bench::PrintRequestCounts(requests);
    std::printf("  users: %s\n", service.Ask("users").c_str());
    const auto limit = bench::MeasureLimit(requests, twin.Ports());
    bench::PrintLimitFigures(limit, "", figures);
    summary += bench::SummaryLine(std::string("user job, ") + run, figures, limit) + "\n";
  }
  const std::size_t users = served.bs2.Users().size();
  std::printf("BioStar 2 users: %zu (the administrator included)\n", users);
  if (!service.Finish()) throw std::runtime_error("the service's process failed");
  if (users != static_cast<std::size_t>(employees) + 1) throw std::runtime_error("not every employee became a user");
  return summary;
}

}  // namespace

int main(int argc, char** argv) {
  const int employees = argc > 1 ? std::atoi(argv[1]) : 5000;
  if (employees < 1) {
    std::fprintf(stderr, "usage: %s [employees]\n", argv[0]);
    return 2;
  }
  const auto summary = bench::InOwnProcess([employees] { return UserJobRoad(employees); });
  std::printf("\n%s", summary.value_or("user job: failed\n").c_str());
  return summary ? 0 : 1;
}
