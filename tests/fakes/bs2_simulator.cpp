// bs2-simulator: the fake BioStar 2 as a program, for the demo and for tests that run the real
// binaries. Prints where it listens and one line per answered request (method, path, status;
// never headers or bodies), and runs until SIGTERM or SIGINT.
//
//   bs2-simulator [--port N] [--https] [--cert FILE --key FILE] [--user U] [--password P]
//                 [--seed demo|none] [--export-dir DIR]
//
// --port 0 (the default) picks a free port. Prints "listening on http://127.0.0.1:PORT" (https
// with --https, which uses the build's test certificate unless --cert and --key are given).
// --seed demo adds devices with T&A keys in several time zones, user groups, a custom field,
// users with cards and PINs, and punches of the last hours of today.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "fakes/FakeBioStar2.h"
#include "fakes/SimulatorMain.h"

namespace {

struct Options {
  int port = 0;
  bool https = false;
  std::string cert;
  std::string key;
  std::string user = "admin";
  std::string password = "admin";
  std::string seed = "demo";
  std::string exportDir;
};

bool SetOption(Options& options, const std::string& name, const std::string& value) {
  if (name == "--https") {
    options.https = true;
  } else if (name == "--port") {
    options.port = std::stoi(value);
  } else if (name == "--cert") {
    options.cert = value;
  } else if (name == "--key") {
    options.key = value;
  } else if (name == "--user") {
    options.user = value;
  } else if (name == "--password") {
    options.password = value;
  } else if (name == "--seed") {
    if (value != "demo" && value != "none") throw std::invalid_argument("unknown seed " + value);
    options.seed = value;
  } else if (name == "--export-dir") {
    options.exportDir = value;
  } else {
    return false;
  }
  return true;
}

std::string Bs2Time(std::chrono::system_clock::time_point at) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.00Z", &utc);
  return text;
}

fakes::Bs2Device DemoDevice(std::string id, std::string name, fakes::Bs2TimeZone zone, int isDst, int status) {
  fakes::Bs2Device device;
  device.id = std::move(id);
  device.name = std::move(name);
  device.status = status;
  device.timeZone = zone;
  device.isDst = isDst;
  device.version = {{"firmware", "1.4.2"}, {"kernel", "1.0.3"}, {"product_name", "T2"}};
  device.lan = {{"enable_dhcp", "false"}, {"ip", "192.168.10." + device.id.substr(device.id.size() - 1)},
                {"gateway", "192.168.10.1"}, {"subnet_mask", "255.255.255.0"}, {"device_port", "51211"}};
  const char* labels[] = {"In", "Out", "Break", "Back"};
  for (int k = 0; k < 16; ++k) device.tnaKeys.push_back({k < 4, k < 4 ? labels[k] : ""});
  return device;
}

std::string DemoCard(fakes::FakeBioStar2& fake, const std::string& number) {
  fakes::Bs2Card card;
  card.cardId = number;
  return fake.AddCard(card);
}

void SeedDemo(fakes::FakeBioStar2& fake) {
  std::string company = fake.AddUserGroup({"", "Demo Company", "1", std::nullopt});
  std::string office = fake.AddUserGroup({"", "Office", company, std::nullopt});
  std::string warehouse = fake.AddUserGroup({"", "Warehouse", company, std::nullopt});
  fake.AddCustomField("1", "ACCOUNT");
  fake.AddCustomField("2", "EMPLOYEE CODE");

  fake.AddDevice(DemoDevice("541531001", "Entrance", {1, 0, false}, 0, 1));
  fake.AddDevice(DemoDevice("541531002", "Warehouse door", {3, 1, true}, 0, 1));
  fake.AddDevice(DemoDevice("541531003", "Lobby [OLD]", {1, 0, false}, 1, 0));
  fakes::Bs2Device module;
  module.id = "541531009";
  module.name = "Door module";
  module.typeId = "254";
  module.typeName = "Door module";
  module.hasTna = false;
  fake.AddDevice(module);

  struct DemoUser {
    const char* id;
    const char* name;
    const char* email;
    std::string group;
    const char* card;
    const char* pin;
    bool disabled;
  };
  const DemoUser users[] = {
      {"2", "Ann Smith", "ann.smith@example.com", office, "1001001", "4321", false},
      {"3", "Bob Jones", "bob.jones@example.com", warehouse, "1001002", "", false},
      {"4", "Carla Diaz", "carla.diaz@example.com", office, "1001003", "8765", false},
      {"5", "Dan Brown", "", warehouse, "", "", true},
  };
  for (const auto& u : users) {
    fakes::Bs2User user;
    user.userId = u.id;
    user.name = u.name;
    user.email = u.email;
    user.phone = "+34600000" + std::string(u.id);
    user.userGroupId = u.group;
    user.disabled = u.disabled;
    user.pin = u.pin;
    user.userTitle = "Staff";
    user.department = u.group == office ? "Administration" : "Logistics";
    if (*u.card != '\0') user.cardIds.push_back(DemoCard(fake, u.card));
    user.customFields.emplace_back("1", "Demo Company");
    user.customFields.emplace_back("2", std::string("E-00") + u.id);
    fake.AddUser(user);
  }

  // Punches spread over the last hours of today (UTC), oldest first: in and out on the three
  // devices with keys, plus a refused verification that is not a punch.
  using namespace std::chrono;
  auto now = system_clock::now();
  auto midnight = floor<days>(now);
  auto start = std::max<system_clock::time_point>(midnight, now - hours(4));
  auto step = (now - start) / 12;
  struct DemoPunch {
    const char* user;
    const char* device;
    int key;
    int code;
  };
  const DemoPunch punches[] = {
      {"2", "541531001", 1, 4867}, {"3", "541531002", 1, 4865}, {"4", "541531001", 1, 4867},
      {"2", "541531001", 3, 4867}, {"2", "541531001", 4, 4867}, {"4", "541531003", 2, 4865},
      {"3", "541531002", 3, 6401}, {"3", "541531002", 2, 4865}, {"2", "541531001", 2, 4867},
      {"4", "541531001", 2, 4867},
  };
  int i = 0;
  for (const auto& p : punches) {
    fakes::Bs2Event event;
    event.datetime = Bs2Time(start + step * ++i);
    event.userId = p.user;
    event.deviceId = p.device;
    event.tnaKey = p.key;
    event.eventTypeCode = p.code;
    fake.AddEvent(event);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fakes::SimulatorMain program("bs2-simulator",
                               "usage: bs2-simulator [--port N] [--https] [--cert FILE --key FILE] [--user U] "
                               "[--password P] [--seed demo|none] [--export-dir DIR]\n");
  Options options;
  auto setOption = [&options](const std::string& name, const std::string& value) {
    return SetOption(options, name, value);
  };
  if (!program.ParseArguments(argc, argv, {"--https"}, setOption)) return fakes::SimulatorMain::kBadCommandLine;

  return program.Serve([&] {
    fakes::FakeBioStar2 fake(options.user, options.password, options.https, options.port, options.cert, options.key);
    if (options.seed == "demo") SeedDemo(fake);
    if (!options.exportDir.empty()) fake.SetExportFolder(options.exportDir);
    fake.SetAnswerObserver([&program](const fakes::Bs2RecordedRequest& request, int status) {
      program.PrintLine(request.method + " " + request.path + " " + std::to_string(status));
    });
    program.PrintListening(std::string(options.https ? "https" : "http") + "://127.0.0.1:" +
                           std::to_string(fake.Port()));
    program.WaitForStop();
    fake.SetAnswerObserver(nullptr);
    fake.Stop();
  });
}
