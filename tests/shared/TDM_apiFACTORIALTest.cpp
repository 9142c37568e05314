/*
 * Runs TDM_apiFACTORIAL against HTTP peers inside the test process and checks what it sends,
 * stores, returns, throws and logs. The fixture writes three accounts into the settings and gives
 * FakeFactorial matching credentials, so both sides agree until a test changes one of them. A
 * typical test arranges an expiry or failure, calls the client, then compares recorded requests,
 * stored tokens and the Failure that FailureOf extracts. RawPeer and OneShotSocketPeer serve tests
 * that need a scripted body, a proxy or the raw request head. The client carries state between
 * calls, so their order within a test matters.
 */
#include "TDM_apiFACTORIAL.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "FactorialSignal.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TAppServiceLog.h"
#include "TCrypt.h"
#include "fakes/FakeFactorial.h"
#include "support/TestSupport.h"

namespace {

using Json = nlohmann::ordered_json;
using fakes::FakeFactorial;
using fakes::FakeFactorialData;
using fakes::FactorialRequest;
using namespace std::chrono_literals;

// SetUp stores this value under crypt-security-string and Scrambled encodes with it. The two must
// match, or the client could not decode the client id, client secret and API keys.
constexpr const char* kSecurityString = "Kq7Wm2Xp9Rz4Tb6N";
// Text and signal expected when a call gets no HTTP answer. It is spelled out rather than taken
// from FactorialSignal::kNoAnswer, so a changed constant makes these tests fail.
constexpr const char* kMarker = "no_ha_passat_per_restrequesthttpprtocolerror";
constexpr const char* kAcmeKey = "acme-key-1";
constexpr const char* kInitechKey = "initech-key-7";
// The tests pass this empty method to the fake's failure rules to hit GET, POST and PUT alike.
constexpr const char* kAnyMethod = "";
// A pattern that leaves /oauth/token out, so API calls can be made to fail while the token refresh
// still works.
constexpr const char* kApiPaths = "/api/.*";

// Account 1 works with OAuth2 tokens, accounts 2 and 3 with API keys.
constexpr int kGlobex = 1;
// The account number is the suffix of the settings names: account 2 reads factorial-api-url-2,
// factorial-api-key-2 and so on.
constexpr int kAcme = 2;
constexpr int kInitech = 3;

// Gives the member names in the order of the parsed text. That works because Json is ordered_json;
// the library's default type would sort them.
std::vector<std::string> KeysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Runs `call`, which must fail, and hands back what it threw.
struct Failure {
  // The text is what() of the exception, including prefixes and the wrapping that the client
  // added.
  std::string text;
  std::string signal;  // empty: not a FactorialSignal
  // Extra reason carried by a FactorialSignal; it stays empty for an ordinary exception.
  std::string detail;
};

// The FactorialSignal handler has to stand before the std::exception one, which would otherwise
// catch signals too and lose their signal and detail. A call that succeeds is recorded as a test
// failure and yields an empty Failure, so the test goes on.
Failure FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const FactorialSignal& e) {
    return {e.what(), e.signal(), e.detail()};
  } catch (const std::exception& e) {
    return {e.what(), "", ""};
  }
  ADD_FAILURE() << "the call did not fail";
  return {};
}

// Builds the long text expected from a failed GET. An empty reply still keeps its line, so the
// status line is then followed by two line breaks before "  -->Message: ".
std::string WrappedGet(const std::string& code, const std::string& text, const std::string& reply,
                       const std::string& message, const std::string& url) {
  return "ERROR FACTORIAL -> \r\n  -->Status Code / Text: " + code + " / " + text + "\r\n" + reply + "\r\n" +
         "  -->Message: " + message + "\r\n" + "  --> GET: " + url;
}

// Same layout as WrappedGet with the request body added at the end. Note the single blank before
// "--> Body: ", where the other lines have two; the comparison is exact.
std::string WrappedPost(const std::string& code, const std::string& text, const std::string& reply,
                        const std::string& message, const std::string& url, const std::string& body) {
  return "ERROR FACTORIAL -> \r\n  -->Status Code / Text: " + code + " / " + text + "\r\n" + reply + "\r\n" +
         "  -->Message: " + message + "\r\n" + "  --> POST: " + url + "\r\n" + " --> Body: " + body;
}

// rfind with position 0 can match at the very start alone, so the rest of a long text is not
// searched.
bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }
// The length test must come first: the sizes are unsigned, and subtracting a longer end from a
// shorter text would wrap to a huge position.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A bare HTTP peer on 127.0.0.1 that answers every request with one scripted reply and keeps what
// it received: the request target as sent (absolute when it is asked as a proxy) and the headers.
class RawPeer {
 public:
  struct Seen {
    std::string target;
    std::string proxyAuthorization;
    std::string apiKey;
  };

  RawPeer() {
    // Runs on threads of the HTTP server while the test thread calls Answer and Requests, hence
    // the lock around both the recording and the scripted reply.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      // A missing header is read as an empty string, so Seen cannot tell a missing header from an
      // empty one. Tests that need that difference use OneShotSocketPeer.
      seen_.push_back({req.target, req.get_header_value("Proxy-Authorization"), req.get_header_value("x-api-key")});
      res.status = status_;
      res.set_content(body_, contentType_.c_str());
    };
    // GET and POST are registered, PUT is not: a PUT would get the library's own reply and leave
    // no entry in seen_.
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    // Binding happens before the thread starts, so the free port chosen by the system is already
    // known when the constructor returns and Url can be used at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~RawPeer() {
    // stop makes listen_after_bind return; without it the join below would wait forever. The join
    // must happen before the members used by the handler are destroyed.
    server_.stop();
    thread_.join();
  }

  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Sets the three parts under one lock, so a request sees either the old reply or the new one and
  // no mixture. The reply stays in force until the next Answer.
  void Answer(int status, const std::string& contentType, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    contentType_ = contentType;
    body_ = body;
  }
  // Returns a copy, which the caller can read without the lock while the server goes on recording.
  std::vector<Seen> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  int status_ = 200;
  std::string contentType_ = "application/json";
  std::string body_ = "{}";
  std::vector<Seen> seen_;
};

// Takes one connection on 127.0.0.1 and keeps the request's head byte for byte (an HTTP server
// library may drop headers with empty values), then answers 200 "{}".
class OneShotSocketPeer {
 public:
  OneShotSocketPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The zeroed address asks for port 0, so bind picks a free port and getsockname writes the
    // chosen one back into the same structure. The chain stops at the first call that fails, and
    // the constructor then throws before a thread exists.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot listen");
    // The socket address holds the port in network byte order, so it is converted before it goes
    // into the URL.
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotSocketPeer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends a wait in accept
    // Joined before the listener is closed, since Serve may still be using the descriptor. If Head
    // was called, the thread is already joined and this is skipped.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request head in lower case, once it was received.
  std::string Head() {
    // Waiting for the thread both guarantees a complete head_ and makes a lock unnecessary. Call
    // this after the client has sent its request: with no connection the wait would not end. A
    // second call finds the thread joined and just reads head_.
    if (thread_.joinable()) thread_.join();
    std::string lower = head_;
    // Header values are lowered as well, so "Bearer" must be looked for as "bearer". The unsigned
    // char parameter matters because tolower is undefined for negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
  }

 private:
  void Serve() {
    const int connection = ::accept(listener_, nullptr, nullptr);
    // accept fails when the destructor shuts the listener down before a client came; the thread
    // then ends with an empty head_.
    if (connection < 0) return;
    char buffer[4096];
    // A head may arrive in several pieces. The search covers the whole of head_ after each piece,
    // so an end mark split between two reads is still found. Body bytes received together with the
    // head are kept too.
    while (head_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      // Zero means that the client closed its side, a negative value an error. Either ends the
      // reading with what has arrived so far.
      if (got <= 0) break;
      head_.append(buffer, static_cast<std::size_t>(got));
    }
    // Content-Length 2 is the size of "{}". Connection: close tells the client not to reuse the
    // connection, as this peer accepts just one. MSG_NOSIGNAL below turns a send to a closed
    // connection into an error instead of a process-ending signal.
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(connection);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

// One request of an account: what to send and where.
struct Call {
  std::string method;
  // Appended to the account's URL as it stands, so it has to begin with "/" or "?"; the client
  // refuses other forms.
  std::string subUrl;
  // Empty for a GET; for the other methods it holds JSON text and is sent unchanged, which the
  // repeat tests compare.
  std::string body;
};

// Gives each test its own store, log folder, fake server and client. The members exist before
// SetUp runs, so the fake's URLs are known when the accounts are written to the settings.
class FactorialClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
    TAppServiceLog::SetLogFolder(logs.path());
    Set("crypt-security-string", kSecurityString);
    // Client id and secret are stored scrambled, like the API keys, while redirect URI, grant type
    // and tokens are stored as plain text. A test that replaces one of them has to keep to the
    // same form.
    Set("oauth2_client_id", Scrambled(FakeFactorial::kClientId));
    Set("oauth2_client_secret", Scrambled(FakeFactorial::kClientSecret));
    Set("oauth2_redirect_uri", FakeFactorial::kRedirectUri);
    Set("oauth2_grant_type", "refresh_token");

    ConfigureAccount(kGlobex, "globex", "");
    ConfigureAccount(kAcme, "acme", kAcmeKey);
    ConfigureAccount(kInitech, "initech", kInitechKey);
    // 1700000000 seconds after 1970 is 2023-11-14 22:13:20 UTC, the creation time that the token
    // tests expect in the settings.
    fake.SetTokenCreatedAt(1700000000);
  }

  static void Set(const std::string& name, const std::string& value) {
    TAPIRegistry::SetString(Parameters::ConfigKey, name, value);
  }
  static std::string Setting(const std::string& name) { return TAPIRegistry::GetString(Parameters::ConfigKey, name); }
  static std::string Scrambled(const std::string& plain) { return TCrypt::EncodePWDEx(plain, kSecurityString); }
  static std::string N(int account) { return std::to_string(account); }

  // The account's URL, key and tokens in the settings; the same tokens live in the fake; an
  // employee and a custom field to write to.
  void ConfigureAccount(int n, const std::string& name, const std::string& key) {
    Set("factorial-api-url-" + N(n), fake.AccountUrl(name));
    // An empty key is stored as an empty value and not scrambled; that is how an account is
    // switched to OAuth2.
    Set("factorial-api-key-" + N(n), key.empty() ? "" : Scrambled(key));
    // The two key accounts get tokens too. They are needed when a test blanks the key or lets the
    // fake report an expired token despite a valid key.
    SetTokens(n, name, "seeded-" + name + "-access", "seeded-" + name + "-refresh");
    auto& data = fake.Data(name);
    // The fake assigns the id. It is kept per account because the write calls must name records
    // that exist there.
    employeeId_[n] = data.Add(FakeFactorialData::Collection::kEmployees, Json{{"first_name", "Ann"}})["id"];
    fieldId_[n] = data.Add(FakeFactorialData::Collection::kCustomFields,
                           Json{{"label_text", "Badge"}, {"field_type", "text"}})["id"];
  }

  // Writes both sides so that the client and the fake agree. A test that wants a mismatch uses Set
  // alone afterwards, for example to leave a stale refresh token in the settings. The stored
  // creation time is not touched.
  void SetTokens(int n, const std::string& name, const std::string& access, const std::string& refresh) {
    fake.SetTokens(name, access, refresh);
    Set("factorial-api-access-token-" + N(n), access);
    Set("factorial-api-refresh-token-" + N(n), refresh);
  }

  struct StoredTokens {
    std::string access;
    std::string refresh;
    std::string createdAt;
    // Compares access token, refresh token and creation time together, so a single EXPECT_EQ on
    // StoredTokens also proves that the time was left alone or replaced.
    bool operator==(const StoredTokens&) const = default;
  };
  static StoredTokens Stored(int n) {
    return {Setting("factorial-api-access-token-" + N(n)), Setting("factorial-api-refresh-token-" + N(n)),
            Setting("factorial-api-created-at-" + N(n))};
  }

  Call ReadMe() const { return {"GET", FakeFactorial::kMe, ""}; }
  // Uses at for the ids, so an account that ConfigureAccount has not set up, such as 4, throws
  // instead of sending a body with a made-up id.
  Call WriteFieldValue(int n) const {
    Json body{{"field_id", fieldId_.at(n)}, {"valuable_type", "Employee"}, {"valuable_id", employeeId_.at(n)},
              {"value", "7"}};
    return {"POST", FakeFactorial::kCustomFieldsValues, body.dump()};
  }
  Call RenameEmployee(int n) const {
    return {"PUT", std::string(FakeFactorial::kEmployees) + "/" + std::to_string(employeeId_.at(n)),
            R"({"first_name":"Bea"})"};
  }
  std::vector<Call> EveryMethod(int n) const { return {ReadMe(), WriteFieldValue(n), RenameEmployee(n)}; }

  // Sends a GET through Get without formatting, and the other methods through PostPut with the
  // method name passed on. This lets one loop cover reading, creating and changing.
  std::string Run(int n, const Call& call) {
    if (call.method == "GET") return client.Get(n, call.subUrl, false);
    return client.PostPut(n, call.subUrl, call.body, call.method);
  }

  std::string UrlOf(int n, const std::string& subUrl) const { return Setting("factorial-api-url-" + N(n)) + subUrl; }

  // The number of entries tells how often the client tried to obtain tokens for the account, by
  // refresh or by authorization code.
  std::vector<FactorialRequest> TokenRequests(const std::string& account) const {
    return fake.RequestsTo(account, "POST", FakeFactorial::kTokenPath);
  }
  // Leaves out the /oauth/ paths, so a count of 2 means the refused request and its repeat, with
  // the token request in between not included.
  std::vector<FactorialRequest> ApiRequests() const {
    std::vector<FactorialRequest> found;
    for (const auto& r : fake.Requests())
      if (StartsWith(r.subPath, "/api/")) found.push_back(r);
    return found;
  }

  // Joins the files of the log folder in no particular order. That is enough for searching a
  // single line, but not for checking the sequence of lines across files.
  std::string LogText() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(logs.path()))
      text += testsupport::ReadFile(entry.path());
    return text;
  }

  testsupport::TempStore store;
  testsupport::TempDir logs;
  FakeFactorial fake{{{"globex", "/globex", ""}, {"acme", "/acme", kAcmeKey}, {"initech", "/initech", kInitechKey}}};
  TDM_apiFACTORIAL client{{1000ms, 1000ms}};
  std::map<int, std::int64_t> employeeId_;
  std::map<int, std::int64_t> fieldId_;
};

// ---------------------------------------------------------------------------------------------
// Authentication

TEST_F(FactorialClientTest, EachAccountSendsOnlyItsOwnCredentials) {
  // Accounts taken in turn, a refresh in between: the module's state from one call must never
  // leak into the next.
  const std::vector<std::pair<int, Call>> calls = {
      {kAcme, ReadMe()},          {kGlobex, ReadMe()},          {kInitech, WriteFieldValue(kInitech)},
      {kGlobex, RenameEmployee(kGlobex)}, {kAcme, WriteFieldValue(kAcme)}, {kGlobex, ReadMe()},
      {kInitech, ReadMe()}};
  for (const auto& [n, call] : calls) {
    // Expiring the token right before the PUT forces one refresh in the middle of the sequence.
    // The later globex call then has to use the new token, with calls of other accounts lying in
    // between.
    if (n == kGlobex && call.method == "PUT") fake.ExpireAccessToken("globex");
    EXPECT_NO_THROW(Run(n, call)) << call.method << " " << call.subUrl << " for account " << n;
  }

  ASSERT_EQ(TokenRequests("globex").size(), 1u);
  const std::map<std::string, std::string> keys = {{"acme", kAcmeKey}, {"initech", kInitechKey}};
  // Includes refused and repeated requests. Token requests must carry no credentials in their
  // headers, key accounts the API key alone, and the OAuth2 account a bearer token alone.
  for (const auto& r : fake.Requests()) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_EQ(r.Header("cache-control"), "no-cache");
    EXPECT_EQ(r.Header("User-Agent"), "orrinset");
    if (r.subPath == FakeFactorial::kTokenPath) {
      EXPECT_FALSE(r.HasHeader("x-api-key"));
      EXPECT_FALSE(r.HasHeader("Authorization"));
    } else if (keys.count(r.account)) {
      EXPECT_EQ(r.Header("x-api-key"), keys.at(r.account));
      EXPECT_FALSE(r.HasHeader("Authorization"));
    } else {
      EXPECT_FALSE(r.HasHeader("x-api-key"));
      const std::string bearer = r.Header("Authorization");
      // Two values are valid here: requests up to the expiry carry the seeded token, those after
      // it the one the fake issued. AccessToken returns the current one.
      EXPECT_TRUE(bearer == "Bearer seeded-globex-access" || bearer == "Bearer " + fake.AccessToken("globex")) << bearer;
    }
    // A missing header reads as empty here, so a request without a body is expected to name no
    // content type.
    EXPECT_EQ(r.Header("Content-Type"), r.body.empty() ? "" : "application/json");
  }
}

TEST_F(FactorialClientTest, StoredKeyIsTrimmedAndBlankMeansOAuth2) {
  struct Case {
    const char* name;
    std::string storedKey;  // plain; scrambled into the settings when not empty
    std::string sentKey;    // empty: OAuth2 mode expected
  };
  // Blanks, tabs, line ends and control characters are cut from both ends after decoding. "
  // acme-key-1 \t" is sent as acme-key-1, while " \t " shrinks to nothing and thereby switches the
  // account to OAuth2.
  const std::vector<Case> cases = {
      {"padded", "  acme-key-1 \t", kAcmeKey},
      {"line ends and controls", "\r\nacme-key-1\x01\r\n", kAcmeKey},
      {"blanks only", " \t ", ""},
      {"none", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearRequests();
    Set("factorial-api-key-2", c.storedKey.empty() ? "" : Scrambled(c.storedKey));

    EXPECT_NO_THROW(client.Get(kAcme, FakeFactorial::kMe, false));

    const auto requests = ApiRequests();
    // One request means that the credentials were accepted at once, with no refused try before.
    // The assertion also guards the index 0 below.
    ASSERT_EQ(requests.size(), 1u);
    if (c.sentKey.empty()) {
      EXPECT_FALSE(requests[0].HasHeader("x-api-key"));
      // This is the token that ConfigureAccount gave the key account; with the key blank the
      // client falls back on it.
      EXPECT_EQ(requests[0].Header("Authorization"), "Bearer seeded-acme-access");
    } else {
      EXPECT_EQ(requests[0].Header("x-api-key"), c.sentKey);
      EXPECT_FALSE(requests[0].HasHeader("Authorization"));
    }
  }
}

TEST_F(FactorialClientTest, OAuth2ModeSendsNoApiKeyHeaderAtAll) {
  struct Case {
    const char* name;
    std::string storedKey;
    // Searched in the lowered head. The line breaks around the text make a whole header line
    // match, so an additional value before or after it would be noticed.
    std::vector<std::string> present;
    // Bare header names: the search fails even if the header is sent with an empty value, which a
    // check through a server library might miss.
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"OAuth2", "", {"\r\nauthorization: bearer seeded-token\r\n"}, {"x-api-key"}},
      {"API key", "raw-key", {"\r\nx-api-key: raw-key\r\n"}, {"authorization"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case, because it accepts one connection and then ends. The URL of
    // account 4 therefore has to be written again each time.
    OneShotSocketPeer peer;
    Set("factorial-api-url-4", peer.Url());
    Set("factorial-api-key-4", c.storedKey.empty() ? "" : Scrambled(c.storedKey));
    Set("factorial-api-access-token-4", "seeded-token");

    EXPECT_EQ(client.Post(4, "/x", "{}"), "{}");

    // Read after Post has returned: the head is complete by then, and the wait inside Head ends at
    // once.
    const std::string head = peer.Head();
    for (const auto& text : c.present) EXPECT_NE(head.find(text), std::string::npos) << head;
    for (const auto& text : c.absent) EXPECT_EQ(head.find(text), std::string::npos) << head;
  }
}

// ---------------------------------------------------------------------------------------------
// Token refresh

TEST_F(FactorialClientTest, ExpiredTokenIsRefreshedOnceAndTheRequestRepeated) {
  // The fake can report an expired token in two ways, by status 401 or by a reply whose "errors"
  // is null. The client must treat both as a reason to refresh and repeat.
  for (const auto style : {FakeFactorial::ExpiryStyle::kStatus401, FakeFactorial::ExpiryStyle::kNullErrors}) {
    for (const Call& call : EveryMethod(kGlobex)) {
      const bool nullErrors = style == FakeFactorial::ExpiryStyle::kNullErrors;
      SCOPED_TRACE(call.method + (nullErrors ? " with errors null" : " with 401"));
      // The previous round replaced the tokens on both sides, so known values are put back.
      // Clearing the recorded requests comes last, which makes the counts below belong to this
      // round alone.
      SetTokens(kGlobex, "globex", "old-access", "old-refresh");
      fake.SetExpiryStyle(style);
      fake.ExpireAccessToken("globex");
      fake.ClearRequests();

      const std::string reply = Run(kGlobex, call);

      // With the null style the first reply contains "errors". Its absence here shows that the
      // caller got the reply of the repeated request.
      EXPECT_EQ(Json::parse(reply).count("errors"), 0u) << reply;
      const auto tokens = TokenRequests("globex");
      ASSERT_EQ(tokens.size(), 1u);
      const Json body = tokens[0].BodyJson();
      EXPECT_EQ(KeysOf(body), (std::vector<std::string>{"client_id", "client_secret", "refresh_token", "grant_type"}));
      EXPECT_EQ(body, (Json{{"client_id", FakeFactorial::kClientId},
                            {"client_secret", FakeFactorial::kClientSecret},
                            {"refresh_token", "old-refresh"},
                            {"grant_type", "refresh_token"}}));
      EXPECT_FALSE(tokens[0].HasHeader("Authorization"));
      EXPECT_FALSE(tokens[0].HasHeader("x-api-key"));

      // The settings must hold exactly what the fake issued, the new refresh token included; the
      // next refresh would be refused with the old one.
      EXPECT_EQ(Stored(kGlobex), (StoredTokens{fake.AccessToken("globex"), fake.RefreshToken("globex"),
                                               "2023-11-14 22:13:20"}));
      EXPECT_NE(Stored(kGlobex).access, "old-access");
      const auto api = ApiRequests();
      // First the refused request with the old token, then its repeat with the new one. Method and
      // body of the repeat must be unchanged, or a write would lose its data.
      ASSERT_EQ(api.size(), 2u);
      EXPECT_EQ(api[0].Header("Authorization"), "Bearer old-access");
      EXPECT_EQ(api[1].Header("Authorization"), "Bearer " + fake.AccessToken("globex"));
      EXPECT_EQ(api[1].method, call.method);
      EXPECT_EQ(api[1].body, call.body);
    }
  }
}

TEST_F(FactorialClientTest, ApiKeyAccountAlsoRefreshesItsOwnTokensAndKeepsItsKey) {
  const StoredTokens otherAccount = Stored(kGlobex);
  // The key is valid, yet the fake reports one expired token. The client is expected to refresh
  // with account 2's own refresh token and then to repeat the request with the same API key.
  fake.ExpireTokenOnce("acme");

  EXPECT_NO_THROW(client.Post(kAcme, WriteFieldValue(kAcme).subUrl, WriteFieldValue(kAcme).body));

  ASSERT_EQ(TokenRequests("acme").size(), 1u);
  EXPECT_EQ(TokenRequests("acme")[0].BodyJson()["refresh_token"], "seeded-acme-refresh");
  EXPECT_FALSE(TokenRequests("acme")[0].HasHeader("x-api-key"));
  EXPECT_FALSE(TokenRequests("acme")[0].HasHeader("Authorization"));
  EXPECT_EQ(Stored(kAcme).access, fake.AccessToken("acme"));
  EXPECT_EQ(Stored(kAcme).refresh, fake.RefreshToken("acme"));
  // Shows that the new tokens were written under the suffix of the account that was refreshed and
  // not under another one.
  EXPECT_EQ(Stored(kGlobex), otherAccount);
  const auto api = ApiRequests();
  ASSERT_EQ(api.size(), 2u);
  for (const auto& r : api) {
    EXPECT_EQ(r.Header("x-api-key"), kAcmeKey);
    EXPECT_FALSE(r.HasHeader("Authorization"));
  }
}

// Every authentication failure that is left after the one refresh stops the caller's work, as do
// a token endpoint that does not answer or fails; nothing of the failed grant is stored and no
// secret of the token request appears in a text.
TEST_F(FactorialClientTest, FailuresAroundTheRefreshAreStopSignals) {
  struct Case {
    const char* name;
    // Runs after the common reset of a round and breaks one thing. It must not rely on changes
    // made by an earlier case.
    std::function<void()> arrange;
    std::string signal;
    bool newTokensStored;
    // Zero when the client finds no refresh token to send; the other cases expect a single try, so
    // a failed refresh must not be retried.
    std::size_t tokenRequests;
    bool getWrapped;  // a refresh after "errors": null is part of the GET's first exchange
  };
  const std::vector<Case> cases = {
      {"second 401 after a good refresh",
       [&] { fake.FailWith("globex", kAnyMethod, kApiPaths, 401, "", 2); }, FactorialSignal::kErrorAuth, true, 1,
       false},
      {"refresh token refused",
       [&] {
         // Changes the settings alone. The fake still knows the seeded refresh token and therefore
         // refuses this one.
         Set("factorial-api-refresh-token-1", "stale-refresh");
         fake.ExpireAccessToken("globex");
       },
       FactorialSignal::kErrorAuth, false, 1, false},
      {"client refused",
       [&] {
         Set("oauth2_client_secret", Scrambled("not-the-secret"));
         fake.ExpireAccessToken("globex");
       },
       FactorialSignal::kErrorAuth, false, 1, false},
      {"no refresh token stored",
       [&] {
         Set("factorial-api-refresh-token-1", "");
         fake.ExpireAccessToken("globex");
       },
       FactorialSignal::kErrorAuth, false, 0, false},
      {"token reply without the tokens",
       [&] {
         // The scripted reply has a refresh token but no access token, so it is of no use to the
         // client. Its "leaked-rt" must appear neither in the settings nor in a text.
         fake.ExpireAccessToken("globex");
         fake.FailWith("globex", "POST", "/oauth/token", 200, R"({"token_type":"Bearer","refresh_token":"leaked-rt"})");
       },
       FactorialSignal::kErrorAuth, false, 1, false},
      {"errors null, then the refresh refused",
       [&] {
         // Here the expiry is noticed while the GET's reply is being examined, so the failed
         // refresh gets the GET's wrapped text. The POST still throws the bare signal.
         fake.SetExpiryStyle(FakeFactorial::ExpiryStyle::kNullErrors);
         Set("factorial-api-refresh-token-1", "stale-refresh");
         fake.ExpireAccessToken("globex");
       },
       FactorialSignal::kErrorAuth, false, 1, true},
      {"token endpoint failing",
       [&] {
         fake.ExpireAccessToken("globex");
         // A 503 from the token endpoint keeps its own signal, error_code_50x, and is not turned
         // into an authentication failure.
         fake.FailWith("globex", "POST", "/oauth/token", 503);
       },
       FactorialSignal::kErrorCode50x, false, 1, false},
      {"token endpoint silent",
       [&] {
         fake.ExpireAccessToken("globex");
         fake.FailCloseConnection("globex", "POST", "/oauth/token");
       },
       kMarker, false, 1, false},
  };
  for (const auto& c : cases) {
    for (const Call& call : {ReadMe(), WriteFieldValue(kGlobex)}) {
      SCOPED_TRACE(std::string(c.name) + " / " + call.method);
      // Puts back what earlier cases may have changed: scripted failures, expiry style, client
      // secret and tokens. The order matters in that arrange must come after all of this.
      fake.ClearFailures();
      fake.SetExpiryStyle(FakeFactorial::ExpiryStyle::kStatus401);
      Set("oauth2_client_secret", Scrambled(FakeFactorial::kClientSecret));
      SetTokens(kGlobex, "globex", "seeded-globex-access", "seeded-globex-refresh");
      fake.ClearRequests();
      c.arrange();
      // Taken after arrange, because some cases change the stored refresh token themselves and
      // that change must not count as one made by the client.
      const StoredTokens before = Stored(kGlobex);

      const Failure f = FailureOf([&] { Run(kGlobex, call); });

      EXPECT_EQ(f.signal, c.signal);
      if (call.method == "GET" && c.getWrapped) {
        EXPECT_TRUE(StartsWith(f.text, "ERROR FACTORIAL -> \r\n  -->Status Code / Text: ")) << f.text;
        EXPECT_TRUE(EndsWith(f.text, "\r\n  --> GET: " + UrlOf(kGlobex, call.subUrl))) << f.text;
      } else {
        EXPECT_EQ(f.text, c.signal);
      }
      // The detail names the failed token request. The case with stored tokens is left out, since
      // its refresh succeeded and the repeated request was what failed.
      if (!c.newTokensStored) {
        EXPECT_TRUE(StartsWith(f.detail, "ERROR FACTORIAL (token - refresh_token) -> POST: /oauth/token: ")) << f.detail;
      }
      EXPECT_EQ(TokenRequests("globex").size(), c.tokenRequests);
      if (c.newTokensStored) {
        EXPECT_EQ(Stored(kGlobex).access, fake.AccessToken("globex"));
        EXPECT_NE(Stored(kGlobex).access, before.access);
      } else {
        EXPECT_EQ(Stored(kGlobex), before);
      }
      // Looks in both text and detail for the client secret and for the refresh tokens used in the
      // cases. Which of them was in play depends on the case; the others are simply not found.
      for (const std::string secret : {FakeFactorial::kClientSecret, "seeded-globex-refresh", "stale-refresh", "leaked-rt"}) {
        EXPECT_EQ(f.text.find(secret), std::string::npos) << secret;
        EXPECT_EQ(f.detail.find(secret), std::string::npos) << secret;
      }
    }
  }
}

TEST_F(FactorialClientTest, RefusedTokenReplyIsQuotedWithoutItsTokens) {
  fake.ExpireAccessToken("globex");
  fake.FailWith("globex", "POST", "/oauth/token", 200,
                R"({"refresh_token":"leaked-rt","id_token":"leaked-id","token_type":"Bearer"})");

  const Failure f = FailureOf([&] { client.Post(kGlobex, WriteFieldValue(kGlobex).subUrl, WriteFieldValue(kGlobex).body); });

  EXPECT_EQ(f.signal, FactorialSignal::kErrorAuth);
  // The quoted reply keeps its member order and the harmless token_type, while the values of
  // refresh_token and id_token are replaced by ***. The absent access_token is what makes the
  // client refuse it.
  EXPECT_EQ(f.detail,
            "ERROR FACTORIAL (token - refresh_token) -> POST: /oauth/token: "
            "ERROR FACTORIAL -> POST \"token - refresh_token\": JSON Return = \"{\"refresh_token\":\"***\","
            "\"id_token\":\"***\",\"token_type\":\"Bearer\"}\"");
}

// OAuth2 servers may leave the refresh token out of a refresh reply: the new access token is
// stored and used, and the stored refresh token stays.
TEST_F(FactorialClientTest, RefreshReplyWithoutARefreshTokenKeepsTheStoredOne) {
  // The fake accepts live-at, whereas the settings get stale-at on the next line. The first POST
  // is therefore refused, the scripted token reply delivers live-at, and the repeat succeeds. The
  // script's count of 1 limits it to that single reply.
  SetTokens(kGlobex, "globex", "live-at", "kept-rt");
  Set("factorial-api-access-token-1", "stale-at");
  fake.FailWith("globex", "POST", "/oauth/token", 200, R"({"access_token":"live-at","created_at":1700000000})", 1);
  const Call post = WriteFieldValue(kGlobex);

  EXPECT_NO_THROW(client.Post(kGlobex, post.subUrl, post.body));

  EXPECT_EQ(Stored(kGlobex), (StoredTokens{"live-at", "kept-rt", "2023-11-14 22:13:20"}));
  const auto posts = fake.RequestsTo("globex", "POST", FakeFactorial::kCustomFieldsValues);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].Header("Authorization"), "Bearer live-at");
  // The recorded status 201 proves that the fake took the repeated write, beyond the right header
  // having been sent.
  EXPECT_EQ(posts[1].status, 201);
}

// The reason of a refresh that left the account without usable tokens reaches the log beside
// "error_auth"; no token, key or client secret goes with it.
TEST_F(FactorialClientTest, FailedRefreshIsLoggedWithItsReasonAndNoSecret) {
  Set("factorial-api-refresh-token-1", "stale-refresh");
  fake.ExpireAccessToken("globex");
  const Call post = WriteFieldValue(kGlobex);

  const Failure f = FailureOf([&] { client.Post(kGlobex, post.subUrl, post.body); });

  ASSERT_EQ(f.signal, FactorialSignal::kErrorAuth);
  const std::string log = LogText();
  // The log line contains the same detail as the exception, together with the account number, so
  // both sources tell the same reason.
  EXPECT_NE(log.find("error_auth: the token refresh of the Factorial account 1 failed: " + f.detail), std::string::npos)
      << log;
  // The error code from the fake's refusal must survive in the log; it distinguishes a refused
  // refresh token from other causes.
  EXPECT_NE(log.find("invalid_grant"), std::string::npos) << log;
  for (const std::string secret : {FakeFactorial::kClientSecret, "stale-refresh", "seeded-globex-access", kAcmeKey})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(FactorialClientTest, CreatedAtOfTheTokenReply) {
  struct Case {
    Json createdAt;
    std::string stored;  // after a refresh; the authorization-code grant puts "TOKEN CREATED AT " before it
  };
  // A whole JSON number is turned into a UTC time, and 0 is a valid time, not a missing one. Text,
  // a fraction or an array is stored as "Invalid Value = " plus the value: the string "1700000000"
  // loses its quotes, the array [1] stays JSON. The new tokens are stored in either case.
  const std::vector<Case> cases = {
      {1700000000, "2023-11-14 22:13:20"},
      {0, "1970-01-01 00:00:00"},
      {"1700000000", "Invalid Value = 1700000000"},
      {1.5, "Invalid Value = 1.5"},
      {Json::array({1}), "Invalid Value = [1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.createdAt.dump());
    fake.SetTokenCreatedAt(c.createdAt);

    // Without an expired token the Get would succeed at once, no token request would be made and
    // the creation time would stay as it was.
    fake.ExpireAccessToken("globex");
    EXPECT_NO_THROW(client.Get(kGlobex, FakeFactorial::kMe, false));
    EXPECT_EQ(Stored(kGlobex), (StoredTokens{fake.AccessToken("globex"), fake.RefreshToken("globex"), c.stored}));

    const std::string result = client.InitialToken(kGlobex, fake.IssueAuthorizationCode("globex"));
    EXPECT_EQ(Stored(kGlobex), (StoredTokens{fake.AccessToken("globex"), fake.RefreshToken("globex"),
                                             "TOKEN CREATED AT " + c.stored}));
    // The returned text is the stored creation text, a line break and then the JSON reply.
    EXPECT_TRUE(StartsWith(result, "TOKEN CREATED AT " + c.stored + "\r\n{")) << result;
  }
}

// ---------------------------------------------------------------------------------------------
// Authorization-code grant

TEST_F(FactorialClientTest, AuthorizationCodeGrantStoresTheTokensOfThatAccount) {
  client.Get(kAcme, FakeFactorial::kMe, false);  // the client's current key is now account 2's
  const StoredTokens acmeBefore = Stored(kAcme);
  const std::string code = fake.IssueAuthorizationCode("globex");
  // Drops the request of account 2 and whatever issuing the code recorded, so the token count
  // below covers the grant alone.
  fake.ClearRequests();

  const std::string result = client.InitialToken(kGlobex, code);

  const auto tokens = TokenRequests("globex");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_FALSE(tokens[0].HasHeader("x-api-key"));
  EXPECT_FALSE(tokens[0].HasHeader("Authorization"));
  const Json body = tokens[0].BodyJson();
  EXPECT_EQ(KeysOf(body), (std::vector<std::string>{"client_id", "client_secret", "code", "grant_type", "redirect_uri"}));
  EXPECT_EQ(body, (Json{{"client_id", FakeFactorial::kClientId},
                        {"client_secret", FakeFactorial::kClientSecret},
                        {"code", code},
                        {"grant_type", "authorization_code"},
                        {"redirect_uri", FakeFactorial::kRedirectUri}}));

  const StoredTokens stored = Stored(kGlobex);
  EXPECT_EQ(stored, (StoredTokens{fake.AccessToken("globex"), fake.RefreshToken("globex"),
                                  "TOKEN CREATED AT 2023-11-14 22:13:20"}));
  const std::string prefix = "TOKEN CREATED AT 2023-11-14 22:13:20\r\n";
  ASSERT_TRUE(StartsWith(result, prefix)) << result;
  // The part before the JSON has to be cut off by its known length, as the whole result would not
  // parse.
  EXPECT_EQ(Json::parse(result.substr(prefix.size()))["access_token"], stored.access);
  EXPECT_EQ(Stored(kAcme), acmeBefore);

  fake.ClearRequests();
  EXPECT_NO_THROW(client.Get(kGlobex, FakeFactorial::kMe, false));
  // Follows the grant with an ordinary call: the token has to be usable from the settings straight
  // away, although the client worked with an API key before.
  EXPECT_EQ(ApiRequests().at(0).Header("Authorization"), "Bearer " + stored.access);
}

TEST_F(FactorialClientTest, FailedAuthorizationCodeGrantStoresNothing) {
  const std::string prefix = "ERROR FACTORIAL (token - authorization_code) -> POST: /oauth/token: ";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;  // the whole text; empty: checked by `starts`
    std::string starts;
  };
  // The code the-code-123 was not issued by the fake, so the first case needs no arrangement. In
  // the second, the quoted reply begins after a line break, unlike the quote in a failed refresh.
  // For the unanswered request just the prefix is fixed, because the rest of the wording is left
  // open.
  const std::vector<Case> cases = {
      {"unknown code", [] {},
       prefix + "HTTPProtocolError = {\"error\":\"invalid_grant\",\"error_description\":\"The authorization code is "
                "invalid, used or of another account\"}",
       ""},
      {"reply without tokens",
       [&] { fake.FailWith("globex", "POST", "/oauth/token", 200, R"({"refresh_token":"leaked-rt","created_at":1})"); },
       prefix + "ERROR FACTORIAL -> POST \"token - authorization_code\": JSON Return = \"\r\n"
                "{\"refresh_token\":\"***\",\"created_at\":1}\"",
       ""},
      {"client id missing", [&] { Set("oauth2_client_id", ""); },
       prefix + "The setting \"oauth2_client_id\" is missing or empty", ""},
      {"server failing", [&] { fake.FailWith("globex", "POST", "/oauth/token", 500); }, prefix + "error_code_50x", ""},
      {"no answer", [&] { fake.FailCloseConnection("globex", "POST", "/oauth/token"); }, "", prefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearFailures();
    // Undoes the case that empties the client id, which would otherwise hide the later failures
    // behind the missing setting.
    Set("oauth2_client_id", Scrambled(FakeFactorial::kClientId));
    c.arrange();
    const StoredTokens before = Stored(kGlobex);

    const Failure f = FailureOf([&] { client.InitialToken(kGlobex, "the-code-123"); });

    if (!c.expected.empty()) {
      EXPECT_EQ(f.text, c.expected);
    }
    EXPECT_TRUE(StartsWith(f.text, c.starts.empty() ? prefix : c.starts)) << f.text;
    // Requires something after the prefix, so a failure with an empty reason would be noticed even
    // where the exact wording is not compared.
    EXPECT_GT(f.text.size(), prefix.size());
    EXPECT_EQ(Stored(kGlobex), before);
    for (const std::string secret : {FakeFactorial::kClientSecret, "the-code-123", "leaked-rt"})
      EXPECT_EQ(f.text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(FactorialClientTest, AuthorizationUrlCarriesEncodedValuesTheServerReadsBack) {
  // The colons of the redirect URI stay unencoded, which a query allows.
  EXPECT_EQ(client.GetURLToGetCompanyCode(kGlobex),
            fake.AccountUrl("globex") +
                "/oauth/authorize?client_id=clockvane-test-client&redirect_uri=urn:ietf:wg:oauth:2.0:oob"
                "&response_type=code&resource_owner_type=company");

  // These characters have a meaning in a query: "&" ends a value, "+" can be read as a blank and
  // "#" starts a fragment. If one of them were left unencoded, the server would read a shortened
  // or altered value.
  const std::string clientId = "id+with&odd=chars";
  const std::string redirect = "https://example.test/back?x=1&y=2#frag";
  // The fake has to know the new client id and redirect URI as well, since it compares them with
  // those in the request.
  fake.SetOAuthClient(clientId, FakeFactorial::kClientSecret, redirect);
  Set("oauth2_client_id", Scrambled(clientId));
  Set("oauth2_redirect_uri", redirect);

  platform::http::Request open;
  open.url = client.GetURLToGetCompanyCode(kGlobex);
  const auto answer = platform::http::HttpClient().Send(open);

  // The redirect itself is expected as the answer, so Send must not follow it to the target
  // address.
  EXPECT_EQ(answer.status, 302);
  const auto seen = fake.RequestsTo("globex", "GET", FakeFactorial::kAuthorizePath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Param("client_id"), clientId);
  EXPECT_EQ(seen[0].Param("redirect_uri"), redirect);
  EXPECT_EQ(seen[0].Param("response_type"), "code");
  EXPECT_EQ(seen[0].Param("resource_owner_type"), "company");
}

TEST_F(FactorialClientTest, AuthorizationUrlNeedsItsSettings) {
  const std::string prefix = "ERROR FACTORIAL \"GetURLToGetCompanyCode\" -> ";
  Set("oauth2_redirect_uri", "");
  EXPECT_EQ(FailureOf([&] { client.GetURLToGetCompanyCode(kGlobex); }).text,
            prefix + "The setting \"oauth2_redirect_uri\" is missing or empty");
  // The redirect URI is still empty at this point, but the text names the URL of account 9: that
  // setting is checked first.
  EXPECT_EQ(FailureOf([&] { client.GetURLToGetCompanyCode(9); }).text,
            prefix + "The setting \"factorial-api-url-9\" is missing or empty");
}

// ---------------------------------------------------------------------------------------------
// Replies and their texts

// Every answered status class, through Post (bare signal texts or the wrapped text), Get (always
// wrapped, signals kept) and a caller's prefix (signals kept).
TEST_F(FactorialClientTest, EveryStatusClassHasItsText) {
  // The content of "errors" decides between the two clock texts. An exception with a value gives
  // UNABLE_TO_CLOCK for 409 and 422. With messages alone, or a null exception beside them, a 409
  // gives MESSAGE_UNABLE_TO_CLOCK, while a 422 stays an ordinary protocol error.
  const std::string exception422 = R"({"errors":{"exception":"Cannot clock in","messages":["open shift"]}})";
  const std::string both409 = R"({"errors":{"exception":"Conflict","messages":["already"]}})";
  const std::string messages409 = R"({"errors":{"messages":["Shift overlaps"]}})";
  const std::string nullException409 = R"({"errors":{"exception":null,"messages":["Shift overlaps"]}})";
  const std::string messages422 = R"({"errors":{"messages":["bad value"]}})";
  const std::string plain = R"({"errors":{"messages":["nope"]}})";
  struct Case {
    int status;
    std::string body;
    std::string statusText;
    std::string lastReply;  // as the wrapped text shows it
    std::string message;    // the mapped text
    bool postBare;          // Post raises the mapped text itself
    std::string signal;
  };
  // An HTML body is replaced by {"status_response":"error"} in the text, as the 302 and 500 cases
  // show. Status 429 is handled like a server error and carries the same signal, so a caller sees
  // the two as one condition.
  const std::vector<Case> cases = {
      {400, plain, "Bad Request", plain, "HTTPProtocolError = " + plain, false, ""},
      {403, plain, "Forbidden", plain, "HTTPProtocolError = " + plain, false, ""},
      {404, plain, "Not Found", plain, "HTTPProtocolError = " + plain, false, ""},
      {302, "<html>moved</html>", "Found", R"({"status_response":"error"})",
       R"(HTTPProtocolError = {"status_response":"error"})", false, ""},
      {422, exception422, "Unprocessable Entity", exception422, "UNABLE_TO_CLOCK", true, ""},
      {409, both409, "Conflict", both409, "UNABLE_TO_CLOCK", true, ""},
      {409, messages409, "Conflict", messages409, "MESSAGE_UNABLE_TO_CLOCK", true, ""},
      {409, nullException409, "Conflict", nullException409, "MESSAGE_UNABLE_TO_CLOCK", true, ""},
      {422, messages422, "Unprocessable Entity", messages422, "HTTPProtocolError = " + messages422, false, ""},
      {429, plain, "Too Many Requests", plain, "error_code_50x", true, FactorialSignal::kErrorCode50x},
      {500, "<html>oops</html>", "Internal Server Error", R"({"status_response":"error"})", "error_code_50x", true,
       FactorialSignal::kErrorCode50x},
      {503, plain, "Service Unavailable", plain, "error_code_50x", true, FactorialSignal::kErrorCode50x},
  };
  const Call post = WriteFieldValue(kAcme);
  const std::string postUrl = UrlOf(kAcme, post.subUrl);
  const std::string getUrl = UrlOf(kAcme, FakeFactorial::kMe);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    fake.ClearFailures();
    fake.ClearRequests();
    fake.FailWith("acme", kAnyMethod, kApiPaths, c.status, c.body);

    const Failure posted = FailureOf([&] { client.Post(kAcme, post.subUrl, post.body); });
    EXPECT_EQ(posted.text, c.postBare ? c.message
                                      : WrappedPost(std::to_string(c.status), c.statusText, c.lastReply, c.message,
                                                    postUrl, post.body));
    EXPECT_EQ(posted.signal, c.signal);

    // Formatting is requested here, yet the failure text shows the reply in compact form, because
    // formatting applies to a successful result.
    const Failure got = FailureOf([&] { client.Get(kAcme, FakeFactorial::kMe, true); });
    EXPECT_EQ(got.text, WrappedGet(std::to_string(c.status), c.statusText, c.lastReply, c.message, getUrl));
    EXPECT_EQ(got.signal, c.signal);

    const Failure prefixed = FailureOf([&] {
      try {
        client.Get(kAcme, FakeFactorial::kMe, false);
      } catch (...) {
        // Has to be called inside a catch block, since it works on the exception being handled. It
        // puts the prefix before the text and leaves the signal as it was.
        FactorialSignal::RethrowWithPrefix("ERROR \"lookup\": ");
      }
    });
    EXPECT_EQ(prefixed.text, "ERROR \"lookup\": " + got.text);
    EXPECT_EQ(prefixed.signal, c.signal);

    // None of these statuses may start a token refresh; that is reserved for 401 and the null
    // errors reply.
    EXPECT_EQ(TokenRequests("acme").size(), 0u);
    EXPECT_EQ(client.LastStatusCode(), std::to_string(c.status));
  }
}

TEST_F(FactorialClientTest, NoAnswerAndTimeOutGiveTheMarker) {
  // A client with short limits. The time-out case delays the reply by 3000 ms, far beyond them, so
  // the client must give up by itself.
  TDM_apiFACTORIAL quick{{500ms, 400ms}};
  FakeFactorial gone{{{"gone", "/gone", "gone-key"}}};
  const std::string goneUrl = gone.AccountUrl("gone");
  // The server is started to obtain a port and then stopped, which leaves a URL where nobody
  // listens. The URL has to be read before that.
  gone.Stop();
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"connection closed", [&] { fake.FailCloseConnection("acme", kAnyMethod, kApiPaths); }},
      {"closed after doing the call", [&] { fake.FailCloseConnection("acme", kAnyMethod, kApiPaths, -1, true); }},
      {"time-out", [&] { fake.FailNoAnswer("acme", kAnyMethod, kApiPaths, 3000ms); }},
      {"nobody listening", [&] { Set("factorial-api-url-2", goneUrl); }},
  };
  const Call post = WriteFieldValue(kAcme);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearFailures();
    // Puts the working URL back, since the last case redirects account 2 to the stopped server.
    Set("factorial-api-url-2", fake.AccountUrl("acme"));
    c.arrange();

    const auto started = std::chrono::steady_clock::now();
    const Failure posted = FailureOf([&] { quick.Post(kAcme, post.subUrl, post.body); });
    // The limit of 1500 ms lies well below the 3000 ms delay of the fake, so waiting for the late
    // reply would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(posted.text, kMarker);
    EXPECT_EQ(posted.signal, kMarker);
    EXPECT_FALSE(posted.detail.empty());

    const Failure got = FailureOf([&] { quick.Get(kAcme, FakeFactorial::kMe, false); });
    EXPECT_EQ(got.signal, kMarker);
    // Without an answer the marker takes the place of the status code, and both the status text
    // and the reply are empty. That explains the " / " followed by two line breaks.
    const std::string head = std::string("ERROR FACTORIAL -> \r\n  -->Status Code / Text: ") + kMarker +
                             " / \r\n\r\n  -->Message: ";
    EXPECT_TRUE(StartsWith(got.text, head)) << got.text;
    EXPECT_TRUE(EndsWith(got.text, "\r\n  --> GET: " + UrlOf(kAcme, FakeFactorial::kMe))) << got.text;
    // Compares the length with the fixed parts added up: a longer text means that there is a
    // non-empty reason between them.
    EXPECT_GT(got.text.size(), head.size() + std::string("\r\n  --> GET: ").size() + UrlOf(kAcme, FakeFactorial::kMe).size());

    const Failure prefixed = FailureOf([&] {
      try {
        quick.Post(kAcme, post.subUrl, post.body);
      } catch (...) {
        FactorialSignal::RethrowWithPrefix("[User Id. 7] - ");
      }
    });
    EXPECT_EQ(prefixed.text, std::string("[User Id. 7] - ") + kMarker);
    EXPECT_EQ(prefixed.signal, kMarker);
  }
}

TEST_F(FactorialClientTest, AnsweredRepliesAndTheirResults) {
  RawPeer peer;
  Set("factorial-api-url-4", peer.Url() + "/raw");
  Set("factorial-api-key-4", Scrambled("raw-key"));
  struct Case {
    const char* name;
    int status;
    std::string contentType;
    std::string body;
    std::string compact;   // the result of Post and of Get without formatting
    std::string indented;  // Get with formatting
  };
  // Compact and indented results keep the member order and leave "ë" unescaped. A 2xx reply whose
  // "errors" has a value is returned as a normal result; the null value is what signals an expired
  // token. An empty body or content that is not JSON becomes "{}", also with formatting.
  const std::vector<Case> cases = {
      {"object", 200, "application/json", R"({ "data" : [ {"id":1, "name":"Zoë"} ], "b":2 })",
       R"({"data":[{"id":1,"name":"Zoë"}],"b":2})",
       "{\n  \"data\": [\n    {\n      \"id\": 1,\n      \"name\": \"Zoë\"\n    }\n  ],\n  \"b\": 2\n}"},
      {"errors with a value", 201, "application/json", R"({"errors":{"x":1},"id":3})", R"({"errors":{"x":1},"id":3})",
       "{\n  \"errors\": {\n    \"x\": 1\n  },\n  \"id\": 3\n}"},
      {"array", 200, "application/json", "[1,2]", "[1,2]", "[\n  1,\n  2\n]"},
      {"empty", 204, "application/json", "", "{}", "{}"},
      {"not JSON content", 200, "text/html", "<html>ok</html>", "{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.Answer(c.status, c.contentType, c.body);
    EXPECT_EQ(client.Post(4, "/x", "{}"), c.compact);
    EXPECT_EQ(client.Get(4, "/x", false), c.compact);
    EXPECT_EQ(client.Get(4, "/x", true), c.indented);
  }
}

// A write that Factorial answered 2xx was taken, however its JSON reads: "{}". A read must not
// take a broken reply for an empty one: it fails.
TEST_F(FactorialClientTest, MalformedJsonReplyIsTakenForAWriteAndFailsARead) {
  fake.FailMalformed("acme", kAnyMethod, kApiPaths);

  for (const Call& write : {WriteFieldValue(kAcme), RenameEmployee(kAcme)}) {
    SCOPED_TRACE(write.method);
    EXPECT_EQ(Run(kAcme, write), "{}");
  }
  const Failure got = FailureOf([&] { client.Get(kAcme, FakeFactorial::kMe, false); });

  // An empty signal marks an ordinary failure, so the caller's work is not stopped by one broken
  // reply.
  EXPECT_EQ(got.signal, "");
  // The text is compared up to the opening bracket, since what follows is the parser's own
  // description. The reply line is empty because the body could not be read.
  EXPECT_TRUE(StartsWith(got.text, "ERROR FACTORIAL -> \r\n  -->Status Code / Text: 200 / OK\r\n\r\n"
                                   "  -->Message: Factorial answered 200 with a malformed JSON body ("))
      << got.text;
  EXPECT_TRUE(EndsWith(got.text, "  --> GET: " + UrlOf(kAcme, FakeFactorial::kMe))) << got.text;
}

// A reply that came but lies beyond the bounds (64 MiB, 256 levels of nesting) is an ordinary
// failure of that call with the status that came: never a stop signal (a punch would be posted
// again), never "{}" (taken for a punch that Factorial accepted) and never a crash.
TEST_F(FactorialClientTest, RepliesBeyondTheBoundsAreOrdinaryFailures) {
  // 100000 opening and 100000 closing brackets: well-formed JSON that a parser recursing per level
  // might not survive.
  const std::string deepArray = std::string(100000, '[') + std::string(100000, ']');
  std::string deepObject;
  // Repeats {"a": so that objects nest just as deep; the value 1 and the closing braces after the
  // loop complete the text.
  for (int i = 0; i < 100000; ++i) deepObject += R"({"a":)";
  deepObject += "1" + std::string(100000, '}');
  const std::string unreadable = R"({"status_response":"error"})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string statusText;
    std::string lastReply;
    std::string message;
  };
  // 65 MiB of blanks plus "{}" make 68157442 bytes, above the limit of 67108864, although the JSON
  // itself is tiny. With status 422 the call has failed anyway, so its unreadable body is merely
  // replaced by the usual error object.
  const std::vector<Case> cases = {
      {"deep arrays", 200, deepArray, "OK", "",
       "Factorial answered 200 with a reply that cannot be read: the JSON text nests deeper than 256 levels"},
      {"deep objects", 201, deepObject, "Created", "",
       "Factorial answered 201 with a reply that cannot be read: the JSON text nests deeper than 256 levels"},
      {"over 64 MiB", 200, std::string(65u * 1024u * 1024u, ' ') + "{}", "OK", "",
       "Factorial answered 200 with a reply larger than 67108864 bytes"},
      {"deep error reply", 422, deepArray, "Unprocessable Entity", unreadable,
       "HTTPProtocolError = " + unreadable},
  };
  const Call post = WriteFieldValue(kAcme);
  TDM_apiFACTORIAL patient{{1000ms, 10000ms}};  // a large reply may take a while on a busy machine
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearFailures();
    fake.FailWith("acme", kAnyMethod, kApiPaths, c.status, c.body);
    const std::string code = std::to_string(c.status);

    const Failure posted = FailureOf([&] { patient.Post(kAcme, post.subUrl, post.body); });
    EXPECT_EQ(posted.signal, "");
    EXPECT_EQ(posted.text, WrappedPost(code, c.statusText, c.lastReply, c.message, UrlOf(kAcme, post.subUrl), post.body));
    // The status that came is kept even though the reply was rejected, so a caller can still tell
    // an answered call from an unanswered one.
    EXPECT_EQ(patient.LastStatusCode(), code);

    const Failure got = FailureOf([&] { patient.Get(kAcme, FakeFactorial::kMe, true); });
    EXPECT_EQ(got.signal, "");
    EXPECT_EQ(got.text, WrappedGet(code, c.statusText, c.lastReply, c.message, UrlOf(kAcme, FakeFactorial::kMe)));
  }
}

TEST_F(FactorialClientTest, RequestsThatCannotBeSentAreOrdinaryFailures) {
  struct Case {
    int account;
    std::string subUrl;
    std::string message;
  };
  // Directly behind a host name, "@" would turn that host into user information and send the
  // request to another server. Account 9 has no URL in the settings.
  const std::vector<Case> cases = {
      {kAcme, "@evil.example/steal", "The Factorial sub-URL \"@evil.example/steal\" must begin with \"/\" or \"?\""},
      {9, FakeFactorial::kMe, "The setting \"factorial-api-url-9\" is missing or empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subUrl);
    const Failure posted = FailureOf([&] { client.Post(c.account, c.subUrl, "{}"); });
    EXPECT_EQ(posted.signal, "");
    EXPECT_NE(posted.text.find("  -->Message: " + c.message + "\r\n"), std::string::npos) << posted.text;
    const Failure got = FailureOf([&] { client.Get(c.account, c.subUrl, false); });
    EXPECT_EQ(got.signal, "");
    EXPECT_NE(got.text.find("  -->Message: " + c.message + "\r\n"), std::string::npos) << got.text;
  }
  // Both failures arise before anything is sent, so the fake must have recorded no request.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(FactorialClientTest, SetUserAgentReplacesTheDefault) {
  // The C++ literal contains one backslash, and the header must carry it unchanged.
  client.SetUserAgent("ORRINSET Test\\/1.0");
  client.Get(kAcme, FakeFactorial::kMe, false);
  EXPECT_EQ(ApiRequests().at(0).Header("User-Agent"), "ORRINSET Test\\/1.0");
}

// ---------------------------------------------------------------------------------------------
// Proxy

TEST_F(FactorialClientTest, RequestsGoThroughTheConfiguredProxy) {
  RawPeer proxy;
  proxy.Answer(200, "application/json", R"({"via":"proxy"})");
  // Names ending in .invalid do not resolve, so a reply can come through the proxy alone.
  Set("factorial-api-url-4", "http://factorial.invalid/acme");
  Set("factorial-api-key-4", Scrambled("proxied-key"));
  Set("E_proxy_server", "127.0.0.1");
  Set("E_proxy_port", std::to_string(proxy.Port()));
  Set("E_proxy_username", "px user");
  Set("E_proxy_password", "p:w");
  TAPIRegistry::SetInteger(Parameters::ConfigKey, "CB_proxy_protocol_version", 2);

  // Loads the proxy settings into the client. Changed settings take effect at the next such call,
  // so this has to stand between Set and the request.
  client.OAuth2();
  EXPECT_EQ(client.Get(4, "/api/me?x=1", false), R"({"via":"proxy"})");

  ASSERT_EQ(proxy.Requests().size(), 1u);
  // A proxy receives the full URL as target, which distinguishes this request from a direct one.
  EXPECT_EQ(proxy.Requests()[0].target, "http://factorial.invalid/acme/api/me?x=1");
  EXPECT_EQ(proxy.Requests()[0].proxyAuthorization, "Basic cHggdXNlcjpwOnc=");  // "px user:p:w"
  EXPECT_EQ(proxy.Requests()[0].apiKey, "proxied-key");

  // Cleared in the dialog: the next preparation drops the proxy.
  Set("E_proxy_server", "");
  Set("factorial-api-url-4", proxy.Url() + "/direct");
  client.OAuth2();
  client.Get(4, "/api/me", false);
  ASSERT_EQ(proxy.Requests().size(), 2u);
  // The same peer now acts as the target itself. The target without scheme and host shows that the
  // request came directly.
  EXPECT_EQ(proxy.Requests()[1].target, "/direct/api/me");
}

TEST_F(FactorialClientTest, ProxySettingsAsStored) {
  using platform::http::HttpVersion;
  struct Case {
    std::optional<int> version;  // nullopt: the value is missing
    std::string port;
    HttpVersion expectedVersion;
    int expectedPort;
  };
  // Versions 1, 2 and 3 select HTTP/1.0, 1.1 and 2; a missing or other value gives Unknown. A port
  // counts if the whole text is a number up to 65535: "80a", " 80", an empty text and "70000" all
  // become 0. Version and port are judged separately, so 3 with "80a" still gives HTTP/2.
  const std::vector<Case> cases = {
      {std::nullopt, "8080", HttpVersion::Unknown, 8080}, {0, "3128", HttpVersion::Unknown, 3128},
      {1, "1", HttpVersion::Http1_0, 1},                  {2, "65535", HttpVersion::Http1_1, 65535},
      {3, "80a", HttpVersion::Http2, 0},                  {4, "", HttpVersion::Unknown, 0},
      {9, " 80", HttpVersion::Unknown, 0},                {-1, "70000", HttpVersion::Unknown, 0},
  };
  Set("E_proxy_server", "proxy.example");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // Deleted in each round, as the case with a missing value would otherwise see the version of a
    // previous round.
    TAPIRegistry::DelValue(Parameters::ConfigKey, "CB_proxy_protocol_version");
    if (c.version) TAPIRegistry::SetInteger(Parameters::ConfigKey, "CB_proxy_protocol_version", *c.version);
    Set("E_proxy_port", c.port);
    client.OAuth2();
    EXPECT_EQ(client.Proxy().server, "proxy.example");
    EXPECT_EQ(client.Proxy().version, c.expectedVersion);
    EXPECT_EQ(client.Proxy().port, c.expectedPort);
  }
  // A version stored under another kind reads as 0.
  Set("CB_proxy_protocol_version", "2");
  client.OAuth2();
  EXPECT_EQ(client.Proxy().version, HttpVersion::Unknown);
}

TEST_F(FactorialClientTest, Http3ProxyFallsBackWithALogLine) {
  Set("E_proxy_server", "proxy.example");
  // Value 4 asks for HTTP/3. The client takes Unknown instead, as in the table of the previous
  // test, and reports this in the log rather than failing.
  TAPIRegistry::SetInteger(Parameters::ConfigKey, "CB_proxy_protocol_version", 4);
  client.OAuth2();
  EXPECT_NE(LogText().find("Factorial proxy: HTTP/3 is not available, the HTTP version is left to the HTTP layer"),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The signal type

TEST(FactorialSignalTest, PrefixKeepsTheSignalAndOtherFailuresStayPlain) {
  // Throws through raise, catches, and rethrows with a prefix; FailureOf then shows what a caller
  // further up would receive.
  const auto rethrown = [](const std::function<void()>& raise) {
    return FailureOf([&] {
      try {
        raise();
      } catch (...) {
        FactorialSignal::RethrowWithPrefix("ERROR x: ");
      }
    });
  };
  const Failure signal = rethrown([] { throw FactorialSignal(FactorialSignal::kErrorAuth, "error_auth", "why"); });
  EXPECT_EQ(signal.text, "ERROR x: error_auth");
  EXPECT_EQ(signal.signal, "error_auth");
  EXPECT_EQ(signal.detail, "why");

  // The inner rethrow produces a new exception that the outer handler catches. The prefixes
  // therefore add up with the outermost first, and the signal survives both steps.
  const Failure twice = FailureOf([&] {
    try {
      try {
        throw FactorialSignal(FactorialSignal::kErrorCode50x, "error_code_50x");
      } catch (...) {
        FactorialSignal::RethrowWithPrefix("inner: ");
      }
    } catch (...) {
      FactorialSignal::RethrowWithPrefix("outer: ");
    }
  });
  EXPECT_EQ(twice.text, "outer: inner: error_code_50x");
  EXPECT_EQ(twice.signal, "error_code_50x");

  // The text equals that of a signal, but the exception is a plain one and stays so: the type
  // decides, not the wording.
  const Failure plain = rethrown([] { throw std::runtime_error("error_code_50x"); });
  EXPECT_EQ(plain.text, "ERROR x: error_code_50x");
  EXPECT_EQ(plain.signal, "");

  const std::runtime_error ordinary("x");
  // Signal and text differ on purpose here: Is must look at the signal, since wrapping and
  // prefixes change the text. Comparing with kMarker also ties kNoAnswer to the literal used in
  // this test program.
  const FactorialSignal noAnswer(FactorialSignal::kNoAnswer, "wrapped text");
  EXPECT_TRUE(FactorialSignal::Is(noAnswer, kMarker));
  EXPECT_FALSE(FactorialSignal::Is(noAnswer, FactorialSignal::kErrorAuth));
  EXPECT_FALSE(FactorialSignal::Is(ordinary, kMarker));
  EXPECT_EQ(FactorialSignal::SignalOf(ordinary), "");
}

}  // namespace
