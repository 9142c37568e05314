// Runs the user job twice over N employees (5000 by default, half in each of two Factorial
// accounts) against the BioStar 2 and Factorial fakes in this process: the first run adds every
// user, the second finds them all in line. Each run prints its wall time, the process's CPU time
// (the fakes' server threads included), the peak memory so far and the requests each fake got.
//
//   user_job_bench [employees]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "BenchMeasures.h"
#include "Parameters.h"
#include "ServiceTestFixture.h"
#include "TAPIRegistry.h"
#include "fakes/FakeBioStar2.h"
#include "fakes/FakeFactorial.h"

namespace {

using Json = nlohmann::ordered_json;
using Collection = fakes::FakeFactorialData::Collection;

using bench::CpuSeconds;
using bench::PeakMemoryKiB;

// The service fixture of the in-process tests, set up as an installation with two accounts: the
// BioStar 2 id in "company_identifier", the title holding the Factorial id, one custom field
// mapped, and users grouped by their location.
class UserJobBench : public servicetest::ServiceTestFixture {
 public:
  explicit UserJobBench(int employees)
      : bs2_("admin", "bs2-pw"), factorial_({{"acme", "/acme", "key-acme"}, {"globex", "/globex", "key-globex"}}) {
    SetString("bs2-api-url", bs2_.BaseUrl());
    SetString("bs2-userid", "admin");
    SetScrambled("bs2-password", "bs2-pw");
    for (const auto& [name, path] : fakes::FakeFactorial::EndpointSettings()) SetString(name, path);
    SetBool("CB_locationname_to_biostarusergroups", true);
    bs2_.AddCustomField("6", "Shoe size");
    const char* names[] = {"acme", "globex"};
    for (int n = 1; n <= 2; ++n) {
      const std::string suffix = std::to_string(n);
      const std::string account = names[n - 1];
      SetString("factorial-api-url-" + suffix, factorial_.AccountUrl(account));
      SetScrambled("factorial-api-key-" + suffix, "key-" + account);
      SetString("factorial-api-name-" + suffix, account);
      SetString("locations_selected_" + suffix, "4,5");
      SetString("legal_entities_selected_" + suffix, "2");
      SetString("factorial_id_to_biostar_" + suffix, "company_identifier");
      SetString("factorial_field_title_" + suffix, "id");
      SetString("factorial_field_1_" + suffix, "32");
      SetString("factorial_field_1_" + suffix + "_bs2_custom_field_id", "6");
      SetString("factorial_field_1_" + suffix + "_bs2_custom_field_name", "Shoe size");
      auto& data = factorial_.Data(account);
      data.Add(Collection::kLocations, Json{{"id", 4}, {"name", "Port " + account}});
      data.Add(Collection::kLocations, Json{{"id", 5}, {"name", "Yard " + account}});
      data.Add(Collection::kCustomFields, Json{{"id", 32}, {"label_text", "Shoe size"}});
    }
    for (int i = 0; i < employees; ++i) {
      auto& data = factorial_.Data(names[i % 2]);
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

  void TestBody() override {}

  void Run(const char* what) {
    bs2_.ClearRequests();
    factorial_.ClearRequests();
    const auto start = std::chrono::steady_clock::now();
    const double cpu = CpuSeconds();
    service_->TimerRefreshUsers();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-22s wall %7.2f s   cpu %7.2f s   peak memory %7.1f MiB   requests BioStar 2 %6zu   Factorial %6zu"
                "   users %s\n",
                what, wall, CpuSeconds() - cpu, PeakMemoryKiB() / 1024.0, bs2_.Requests().size(),
                factorial_.Requests().size(), TAPIRegistry::GetString(Parameters::ConfigKey, "info_factorial_users").c_str());
  }

  std::size_t Users() const { return bs2_.Users().size(); }

 private:
  fakes::FakeBioStar2 bs2_;
  fakes::FakeFactorial factorial_;
};

}  // namespace

int main(int argc, char** argv) {
  const int employees = argc > 1 ? std::atoi(argv[1]) : 5000;
  if (employees < 1) {
    std::fprintf(stderr, "usage: %s [employees]\n", argv[0]);
    return 2;
  }
  UserJobBench bench(employees);
  std::printf("user job over %d employees in two accounts\n", employees);
  bench.Run("first run (all new)");
  bench.Run("second run (in line)");
  std::printf("BioStar 2 users: %zu (the administrator included)\n", bench.Users());
  return bench.Users() == static_cast<std::size_t>(employees) + 1 ? 0 : 1;
}
