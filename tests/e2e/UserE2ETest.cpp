// The real BS2_CLOCKVANE running its user job in its slot against the BioStar 2 and Factorial
// fakes: a first run creates the users below their legal-entity and location groups, a second
// run after one change in Factorial sends exactly that one update.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TCrypt.h"
#include "e2e/E2ESupport.h"
#include "fakes/FakeBioStar2.h"
#include "fakes/FakeFactorial.h"
#include "fakes/FakeVendorCloud.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Collection = fakes::FakeFactorialData::Collection;
using testsupport::ChildProcess;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using e2e::Conf;
using e2e::kSecurity;

// Three fakes stand around the real service: the cloud for heartbeats, Factorial as the source of
// employees and BioStar 2 as the target. The service finds them through the settings written in
// SetUp.
class UserE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
    serviceDir_ = e2e::PrepareServiceFolder(store_.dir());
    e2e::WriteCommonSettings(cloud_.BaseUrl(), "cloud-pw");
    e2e::Schedule("refresh-users", "Refresh users");

    Conf("bs2-api-url", bs2_.BaseUrl());
    Conf("bs2-userid", "admin");
    // The setting holds the encoded password while bs2_ is built with the plain one; both must
    // stand for the same text or the login is refused.
    Conf("bs2-password", TCrypt::EncodePWDEx("bs2-pw", kSecurity, 0, 5));
    for (const auto& [name, path] : fakes::FakeFactorial::EndpointSettings()) Conf(name, path);
    Conf("factorial-api-url-1", factorial_.AccountUrl("acme"));
    Conf("factorial-api-key-1", TCrypt::EncodePWDEx("key-acme", kSecurity, 0, 5));
    Conf("factorial-api-name-1", "acme");
    Conf("factorial_id_to_biostar_1", "company_identifier");
    // Selects location 4 and, on the next line, legal entity 2. The employees below all belong to
    // entity 2, so the location alone decides who is taken over.
    Conf("locations_selected_1", "4");
    Conf("legal_entities_selected_1", "2");
    TAPIRegistry::SetBool(Parameters::ConfigKey, "CB_legalentityname_to_biostarusergroups", true);
    TAPIRegistry::SetBool(Parameters::ConfigKey, "CB_locationname_to_biostarusergroups", true);

    auto& acme = factorial_.Data("acme");
    acme.Add(Collection::kLegalEntities, Json{{"id", 2}, {"legal_name", "Acme Iberia S.L."}});
    acme.Add(Collection::kLocations, Json{{"id", 4}, {"name", "Port"}});
    acme.Add(Collection::kLocations, Json{{"id", 5}, {"name", "Elsewhere"}});
    // Columns are id, first name, company identifier and location. Aina is at location 5, which is
    // not selected, so identifier "10" must not reach BioStar 2.
    const std::vector<std::tuple<int, std::string, std::string, int>> employees{
        {501, "Ona", "7", 4}, {502, "Biel", "8", 4}, {503, "Pau", "9", 4}, {504, "Aina", "10", 5}};
    for (const auto& [id, first, identifier, location] : employees) {
      acme.Add(Collection::kEmployees, Json{{"id", id}, {"first_name", first}, {"last_name", "Gil"},
                                            {"company_identifier", identifier}, {"location_id", location},
                                            {"legal_entity_id", 2}});
    }
  }

  std::string Log() const { return e2e::ReadTodayLog(serviceDir_); }

  // Starts the service, waits for its user job to have ended `runs` times in this log, stops it.
  void RunServiceUntil(std::size_t runs) {
    ChildProcess service({e2e::ServiceProgram().string()});
    // The count covers the whole log of the day, which goes on growing over several service runs.
    // A second call therefore has to ask for 2, since 1 is already met by the first run.
    const bool ended = testsupport::WaitFor(
        [&] { return e2e::Count(Log(), "************ END. \"Refresh users\" *************") >= runs; }, 40s);
    // The service is stopped before the wait is judged, so it also gets its signal when the job
    // did not end in time.
    service.Signal(SIGTERM);
    const auto status = service.Wait(15s);
    ASSERT_TRUE(ended) << Log() << service.Stderr();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << service.Stderr();
  }

  // BioStar 2 calls that change something, as "METHOD path body".
  std::vector<std::string> Bs2Writes() const {
    std::vector<std::string> writes;
    for (const auto& request : bs2_.Requests()) {
      // Reads and the login are left out. A search sent as POST would still be listed, so the
      // test's exact comparison also rules that out.
      if (request.method == "GET" || request.SubPath() == "login") continue;
      writes.push_back(request.method + " " + request.SubPath() + " " + request.body);
    }
    return writes;
  }

  // An unknown id gives an empty name, which then fails the comparison with the expected group.
  std::string GroupName(const std::string& id) const {
    for (const auto& group : bs2_.UserGroups()) {
      if (group.id == id) return group.name;
    }
    return "";
  }

  testsupport::TempStore store_;
  fakes::FakeVendorCloud cloud_{"clockvane", "cloud-pw"};
  fakes::FakeBioStar2 bs2_{"admin", "bs2-pw"};
  fakes::FakeFactorial factorial_{{{"acme", "/acme", "key-acme"}}};
  fs::path serviceDir_;
};

TEST_F(UserE2E, FirstRunCreatesUsersAndGroupsSecondRunSendsTheOneChange) {
  RunServiceUntil(1);

  // The ids are the company identifiers and not Factorial's 501 to 503, because
  // factorial_id_to_biostar_1 names that member.
  for (const std::string id : {"7", "8", "9"}) {
    const auto user = bs2_.User(id);
    ASSERT_TRUE(user.has_value()) << id << "\n" << Log();
    EXPECT_EQ(GroupName(user->userGroupId), "Port");
  }
  EXPECT_FALSE(bs2_.User("10").has_value()) << "its location is not selected";
  const auto groups = bs2_.UserGroups();
  const auto port = std::find_if(groups.begin(), groups.end(), [](const auto& g) { return g.name == "Port"; });
  ASSERT_NE(port, groups.end());
  // The dots of "Acme Iberia S.L." arrive as blanks, hence the blank at the end.
  EXPECT_EQ(GroupName(port->parentId), "Acme Iberia S L ");
  // Three users share the location, yet its group may be created just once.
  EXPECT_EQ(std::count_if(groups.begin(), groups.end(), [](const auto& g) { return g.name == "Port"; }), 1);
  const std::string first = Log();
  EXPECT_THAT(first, HasSubstr("START update-users: (1)"));
  EXPECT_THAT(first, HasSubstr("NEW: 8 / Biel Gil / 2024-01-08 00:00:00 / 2037-12-31 23:59:00 /  /  /  / pin: / "
                               "Custom User Fields: "));
  EXPECT_THAT(first, HasSubstr("-> Updated Users from account: acme\r\n"));
  EXPECT_THAT(first, HasSubstr("END update-users: (1)"));
  EXPECT_EQ(TAPIRegistry::GetString(Parameters::ConfigKey, "info_factorial_users"), "3");

  factorial_.Data("acme").Update(Collection::kEmployees, 502, Json{{"full_name", "Biel Gil Soler"}});
  // Clears the writes of the first run, so that what follows belongs to the second run alone.
  bs2_.ClearRequests();
  RunServiceUntil(2);

  // The exact match proves two things: there is a single write, and its body carries the changed
  // name and no unchanged member.
  EXPECT_THAT(Bs2Writes(), ElementsAre(R"(PUT users/8 {"User":{"name":"Biel Gil Soler"}})"));
  // The log is appended to, so cutting off the length of the first text leaves the lines of the
  // second run.
  const std::string second = Log().substr(first.size());
  EXPECT_THAT(second, HasSubstr(" --> Name --> \"Biel Gil\" <> \"Biel Gil Soler\"\r\n"));
  // The group id was assigned by the fake, so it is read back here instead of being written into
  // the expected line.
  const std::string group = bs2_.User("8")->userGroupId;
  EXPECT_THAT(second, HasSubstr("MOD: 8 / Biel Gil Soler /  /  / " + group + " /  / \r\n"));
  EXPECT_THAT(second, HasSubstr("END update-users: (1)"));
  EXPECT_EQ(bs2_.User("8")->name, "Biel Gil Soler");
}
