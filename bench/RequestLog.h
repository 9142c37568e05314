// The requests the fakes received, in the order they were answered, taken through the fakes'
// observers on the road's side: what the service sent, to count by call and to send again for the
// limit. The service sends one request at a time, so this order is the order it sent them in.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/FakeServerSupport.h"

namespace fakes {
class FakeBioStar2;
class FakeFactorial;
class FakeVendorCloud;
}  // namespace fakes

namespace bench {

enum class Peer { kBioStar2, kFactorial, kVendorCloud };
const char* PeerName(Peer peer);

struct LoggedRequest {
  Peer peer = Peer::kBioStar2;
  std::string method;
  std::string target;    // as received: encoded path (base path included) and query
  std::string callPath;  // the path below the peer's base path, for counting by call
  fakes::NameValues headers;
  std::string body;
  int status = 0;        // the status answered; 0 where the fake does not tell (vendor cloud)
};

class RequestLog {
 public:
  // Logs every request the fake answers from now on. The log must outlive the fake's serving.
  void Watch(fakes::FakeBioStar2& bs2);
  void Watch(fakes::FakeFactorial& factorial);
  void Watch(fakes::FakeVendorCloud& cloud);

  // The requests logged since the last Take, which starts a new log.
  std::vector<LoggedRequest> Take();

 private:
  void Add(LoggedRequest request);

  std::mutex mutex_;
  std::vector<LoggedRequest> requests_;
};

// The call with its numbers folded ("GET users/#"), so that calls of one kind count together.
std::string CallKind(const std::string& method, const std::string& path);

// Prints, per peer, the number of requests and their counts by call kind (a status other than
// 200 shown after the call).
void PrintRequestCounts(const std::vector<LoggedRequest>& requests);

}  // namespace bench
