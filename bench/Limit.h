// A road's limit and the lines that report a road: the service's figures, the limit's, and the
// ratio of the two.
//
// The limit is the same work done the cheapest way the same peers and SQLite allow: the
// service's requests sent again from one client loop over kept-alive connections (Replay), to
// twin fakes built and seeded as the service's were, in the state the service's run started
// from, so that each request finds what the service's found; plus the road's SQLite work.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "BenchMeasures.h"
#include "KeepAliveReplay.h"
#include "RequestLog.h"
#include "ServiceProcess.h"

namespace bench {

// The service's timed run as its process measured it, and the CPU time the fakes spent meanwhile
// (the road's process, whose own thread only waits for the answer).
struct ServiceRun {
  RunFigures service;
  double fakesCpu = 0;
};

// Sends the command of a timed run (answered with RunFigures::ToLine) and measures the fakes.
ServiceRun AskForRun(ServiceProcess& process, const std::string& command = "run");

struct LimitFigures {
  double wall = 0;      // http + sqlite
  double cpu = 0;       // of the client loop's thread
  double fakesCpu = 0;  // of the road's other threads: the fakes serving the replay
  double http = 0;      // wall time of the replay
  double sqlite = 0;    // wall time of the SQLite work
  ReplayOutcome replay;
};

// Replays the requests to the twin fakes at `ports`, then does the SQLite work (if any), timing
// each; the client loop's CPU time covers both.
LimitFigures MeasureLimit(const std::vector<LoggedRequest>& requests, const std::map<Peer, int>& ports,
                          const std::function<void()>& sqliteWork = {});

// "  service  wall .. s   cpu .. s   peak memory .. MiB (its own process)", and the fakes' CPU.
void PrintServiceFigures(const ServiceRun& run);
// "  limit    wall .. s = HTTP .. s (.. requests, .. connections) + SQLite .. s (<sqliteWork>) ..."
// and the ratio; sqliteWork empty: a limit without SQLite work.
void PrintLimitFigures(const LimitFigures& limit, const std::string& sqliteWork, const ServiceRun& run);
// "<road>: service 64.1 s, limit 8.4 s, ratio 7.6".
std::string SummaryLine(const std::string& road, const ServiceRun& run, const LimitFigures& limit);

}  // namespace bench
