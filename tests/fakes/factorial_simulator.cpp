// factorial-simulator: the fake Factorial as a program, for the demo and for tests that run the
// real binaries. Prints where it listens, then one line per request answered, and runs until
// SIGTERM or SIGINT.
//
//   factorial-simulator [--port N] [--account NAME:BASE:APIKEY]... [--seed demo]
//                       [--oauth-client ID:SECRET[:REDIRECT_URI]] [--tokens NAME:ACCESS:REFRESH]...
//
// --port 0 (the default) picks a free port. Each --account adds an account below its base path
// (an empty APIKEY: bearer tokens only); without one the simulator has the account
// "demo:/demo:demo-api-key". --seed demo gives every account a legal entity, two locations, two
// teams, four employees (one terminated, one in both teams), custom fields with values, leave
// types, break configurations, projects and 480 estimated minutes a day. --tokens makes those
// the account's live OAuth2 tokens. Prints "listening on http://127.0.0.1:PORT" first, then
// "METHOD TARGET -> STATUS" (or "-> no answer") per request.
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/FakeFactorial.h"
#include "fakes/SimulatorMain.h"

namespace {

using Json = nlohmann::ordered_json;
using Collection = fakes::FakeFactorialData::Collection;

struct TokenOption {
  std::string account;
  std::string access;
  std::string refresh;
};

struct Options {
  int port = 0;
  std::vector<fakes::FakeFactorial::AccountConfig> accounts;
  std::string seed;
  std::string clientId = fakes::FakeFactorial::kClientId;
  std::string clientSecret = fakes::FakeFactorial::kClientSecret;
  std::string redirectUri = fakes::FakeFactorial::kRedirectUri;
  std::vector<TokenOption> tokens;
};

// Splits "a:b:rest" at its first colons into at most `count` fields (the last may hold colons);
// throws when it has fewer than `least`.
std::vector<std::string> SplitFields(const std::string& text, std::size_t count, std::size_t least,
                                     const std::string& option) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (fields.size() + 1 < count) {
    std::size_t colon = text.find(':', start);
    if (colon == std::string::npos) break;
    fields.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  fields.push_back(text.substr(start));
  if (fields.size() < least) throw std::invalid_argument("malformed value for " + option + ": \"" + text + "\"");
  return fields;
}

bool SetOption(Options& options, const std::string& name, const std::string& value) {
  if (name == "--port") {
    options.port = std::stoi(value);
  } else if (name == "--account") {
    auto fields = SplitFields(value, 3, 3, name);
    options.accounts.push_back({fields[0], fields[1], fields[2]});
  } else if (name == "--seed") {
    if (value != "demo") throw std::invalid_argument("unknown seed \"" + value + "\"");
    options.seed = value;
  } else if (name == "--oauth-client") {
    auto fields = SplitFields(value, 3, 2, name);
    options.clientId = fields[0];
    options.clientSecret = fields[1];
    if (fields.size() > 2) options.redirectUri = fields[2];
  } else if (name == "--tokens") {
    auto fields = SplitFields(value, 3, 3, name);
    options.tokens.push_back({fields[0], fields[1], fields[2]});
  } else {
    return false;
  }
  return true;
}

void SeedDemo(fakes::FakeFactorialData& data, const std::string& accountName) {
  data.Add(Collection::kLegalEntities, Json{{"id", 1}, {"legal_name", accountName + " Demo S.L."}, {"country", "es"}});
  data.Add(Collection::kLocations, Json{{"id", 1}, {"name", "Head Office"}, {"main", true}});
  data.Add(Collection::kLocations, Json{{"id", 2}, {"name", "Warehouse"}});
  data.Add(Collection::kTeams, Json{{"id", 1}, {"name", "Operations"}});
  data.Add(Collection::kTeams, Json{{"id", 2}, {"name", "Sales"}});

  struct Person {
    const char* first;
    const char* last;
    int location;
    std::vector<int> teams;
    const char* terminatedOn;
  };
  const std::vector<Person> people = {{"Marta", "Soler", 1, {1}, nullptr},
                                      {"Jordi", "Puig", 1, {1, 2}, nullptr},
                                      {"Laia", "Vidal", 2, {2}, nullptr},
                                      {"Pau", "Roca", 2, {}, "2024-01-31"}};
  int number = 0;
  for (const auto& person : people) {
    ++number;
    std::string login = std::string(person.first) + "." + person.last;
    for (auto& c : login) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    data.Add(Collection::kEmployees,
             Json{{"id", number},
                  {"first_name", person.first},
                  {"last_name", person.last},
                  {"email", login + "@example.com"},
                  {"terminated_on", person.terminatedOn ? Json(person.terminatedOn) : Json()},
                  {"company_identifier", "E00" + std::to_string(number)},
                  {"phone_number", "+34 600 000 00" + std::to_string(number)},
                  {"legal_entity_id", 1},
                  {"location_id", person.location},
                  {"team_ids", person.teams}});
  }

  data.Add(Collection::kCustomFields, Json{{"id", 1}, {"label_text", "PIN"}, {"field_type", "text"}});
  data.Add(Collection::kCustomFields, Json{{"id", 2}, {"label_text", "CSN card"}, {"field_type", "text"}});
  data.Add(Collection::kCustomFields, Json{{"id", 3}, {"label_text", "Badge notes"}, {"field_type", "long_text"}});
  data.Add(Collection::kCustomFields,
           Json{{"id", 4}, {"label_text", "Hidden"}, {"field_type", "text"}, {"position", nullptr}});
  data.SetCustomFieldValue(1, 1, "1234");
  data.SetCustomFieldValue(2, 1, "00123456");
  data.SetCustomFieldValue(1, 3, "9876");

  data.Add(Collection::kLeaveTypes, Json{{"id", 1}, {"name", "Medical visit"}});
  data.Add(Collection::kLeaveTypes, Json{{"id", 2}, {"name", "Errand"}});
  data.Add(Collection::kLeaveTypes, Json{{"id", 3}, {"name", "Suspension"}});
  data.Add(Collection::kLeaveTypes, Json{{"id", 4}, {"name", "Retired type"}, {"active", false}});
  data.Add(Collection::kBreakConfigurations, Json{{"id", 1}, {"name", "Lunch"}});
  data.Add(Collection::kBreakConfigurations, Json{{"id", 2}, {"name", "Coffee"}, {"paid", true}});
  data.Add(Collection::kProjects, Json{{"id", 1}, {"name", "Onboarding"}});
  data.Add(Collection::kProjects, Json{{"id", 2}, {"name", "Archive"}, {"status", "closed"}});
  data.Add(Collection::kSubprojects, Json{{"id", 1}, {"name", "Training"}, {"project_id", 1}});
  data.SetDefaultEstimatedMinutes(480);
}

}  // namespace

int main(int argc, char** argv) {
  fakes::SimulatorMain program("factorial-simulator",
                               "usage: factorial-simulator [--port N] [--account NAME:BASE:APIKEY]... [--seed demo]\n"
                               "                           [--oauth-client ID:SECRET[:REDIRECT_URI]]"
                               " [--tokens NAME:ACCESS:REFRESH]...\n");
  Options options;
  auto setOption = [&options](const std::string& name, const std::string& value) {
    return SetOption(options, name, value);
  };
  if (!program.ParseArguments(argc, argv, {}, setOption)) return fakes::SimulatorMain::kBadCommandLine;
  if (options.accounts.empty()) options.accounts.push_back({"demo", "/demo", "demo-api-key"});

  return program.Serve([&] {
    fakes::FakeFactorial factorial(options.accounts, options.port);
    factorial.SetOAuthClient(options.clientId, options.clientSecret, options.redirectUri);
    for (const auto& token : options.tokens) factorial.SetTokens(token.account, token.access, token.refresh);
    if (options.seed == "demo") {
      for (const auto& account : options.accounts) SeedDemo(factorial.Data(account.name), account.name);
    }
    factorial.SetAnswerObserver([&program](const fakes::FactorialRequest& request) {
      program.PrintLine(request.method + " " + request.target + " -> " +
                        (request.status == 0 ? std::string("no answer") : std::to_string(request.status)));
    });
    program.PrintListening(factorial.Url());
    program.WaitForStop();
    factorial.SetAnswerObserver(nullptr);
    factorial.Stop();
  });
}
