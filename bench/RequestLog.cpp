/*
 * Collects the requests that the fakes report through their observers and prints how many there
 * were of each kind. Each Watch overload installs a callback that turns its fake's own request
 * type into a LoggedRequest and passes it to Add. Take hands the batch over and leaves the log
 * empty, so calling it between runs keeps their requests apart. PrintRequestCounts then groups a
 * batch by the key CallKind builds.
 */
#include "RequestLog.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <utility>

#include "fakes/FakeBioStar2.h"
#include "fakes/FakeFactorial.h"
#include "fakes/FakeVendorCloud.h"

namespace bench {

namespace {

LoggedRequest LoggedFrom(Peer peer, const fakes::RecordedRequest& request, std::string callPath, int status) {
  return LoggedRequest{peer, request.method, request.target, std::move(callPath), request.headers, request.body, status};
}

}  // namespace

const char* PeerName(Peer peer) {
  switch (peer) {
    case Peer::kBioStar2:
      return "BioStar 2";
    case Peer::kFactorial:
      return "Factorial";
    case Peer::kVendorCloud:
      return "vendor cloud";
  }
  return "?";
}

void RequestLog::Watch(fakes::FakeBioStar2& bs2) {
  bs2.SetAnswerObserver([this](const fakes::Bs2RecordedRequest& request, int status) {
    Add(LoggedFrom(Peer::kBioStar2, request, request.SubPath(), status));
  });
}

void RequestLog::Watch(fakes::FakeFactorial& factorial) {
  factorial.SetAnswerObserver([this](const fakes::FactorialRequest& request) {
    Add(LoggedFrom(Peer::kFactorial, request, request.subPath, request.status));
  });
}

void RequestLog::Watch(fakes::FakeVendorCloud& cloud) {
  const std::string base = cloud.BasePath();
  // The base path is copied into the callback, and the prefix test matches only at position 0. A
  // path outside the base is logged whole.
  cloud.SetRequestObserver([this, base](const fakes::RecordedRequest& request) {
    const bool below = request.path.rfind(base, 0) == 0;
    Add(LoggedFrom(Peer::kVendorCloud, request, below ? request.path.substr(base.size()) : request.path, 0));
  });
}

std::vector<LoggedRequest> RequestLog::Take() {
  // Add takes the same lock, so a request lands either in this batch or in the next.
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(requests_, {});
}

void RequestLog::Add(LoggedRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(std::move(request));
}

std::string CallKind(const std::string& method, const std::string& path) {
  std::string kind = method + " ";
  for (const char c : path) {
    const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (!digit) {
      kind += c;
    } else if (kind.back() != '#') {
      kind += '#';
    }
  }
  return kind;
}

void PrintRequestCounts(const std::vector<LoggedRequest>& requests) {
  for (const Peer peer : {Peer::kBioStar2, Peer::kFactorial, Peer::kVendorCloud}) {
    std::map<std::string, std::size_t> counts;
    std::size_t total = 0;
    for (const auto& r : requests) {
      if (r.peer != peer) continue;
      // Status 0 means unknown, so it gets no suffix; a 503 is counted apart, under a key ending
      // in " (503)".
      const bool plain = r.status == 200 || r.status == 0;
      ++counts[CallKind(r.method, r.callPath) + (plain ? "" : " (" + std::to_string(r.status) + ")")];
      ++total;
    }
    std::printf("  %-12s %7zu requests\n", PeerName(peer), total);
    for (const auto& [kind, n] : counts) std::printf("  %12s %7zu  %s\n", "", n, kind.c_str());
  }
}

}  // namespace bench
