/*
 * Measures a road's service run and its limit, and formats the two for comparison. AskForRun gets
 * the service's figures from its own process, while MeasureLimit does the replay and the SQLite
 * work on the calling thread. The fakes' CPU time comes from differences between process-wide
 * readings, so the fakes must run in this process, and other work done here meanwhile would count
 * as theirs.
 */
#include "Limit.h"

#include <chrono>
#include <cstdio>

namespace bench {

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One decimal from a second up, two below it.
std::string SecondsText(double seconds) {
  char text[32];
  // 64.12 gives "64.1 s" and 0.4 gives "0.40 s".
  std::snprintf(text, sizeof text, seconds >= 1 ? "%.1f s" : "%.2f s", seconds);
  return text;
}

}  // namespace

ServiceRun AskForRun(ServiceProcess& process, const std::string& command) {
  ServiceRun run;
  const double cpu = CpuSeconds();
  // Ask blocks until the run is over, so the two CPU readings enclose it.
  run.service = RunFigures::FromLine(process.Ask(command));
  run.fakesCpu = CpuSeconds() - cpu;
  return run;
}

LimitFigures MeasureLimit(const std::vector<LoggedRequest>& requests, const std::map<Peer, int>& ports,
                          const std::function<void()>& sqliteWork) {
  LimitFigures limit;
  const double cpu = ThreadCpuSeconds();
  const double processCpu = CpuSeconds();
  auto start = std::chrono::steady_clock::now();
  limit.replay = Replay(requests, ports);
  limit.http = SecondsSince(start);
  start = std::chrono::steady_clock::now();
  // An empty function is skipped, which leaves the SQLite time close to zero.
  if (sqliteWork) sqliteWork();
  limit.sqlite = SecondsSince(start);
  limit.cpu = ThreadCpuSeconds() - cpu;
  // The process total includes this thread, so its share is taken off: 5 s in all with 2 s here
  // leaves 3 s for the fakes.
  limit.fakesCpu = CpuSeconds() - processCpu - limit.cpu;
  limit.wall = limit.http + limit.sqlite;
  return limit;
}

void PrintServiceFigures(const ServiceRun& run) {
  std::printf("  service  wall %8.2f s   cpu %8.2f s   peak memory %7.1f MiB (its own process)   fakes' cpu %.2f s\n",
              run.service.wall, run.service.cpu, run.service.peakKiB / 1024.0, run.fakesCpu);
}

void PrintLimitFigures(const LimitFigures& limit, const std::string& sqliteWork, const ServiceRun& run) {
  std::printf("  limit    wall %8.2f s   cpu %8.2f s (the client loop's thread)   fakes' cpu %.2f s\n", limit.wall,
              limit.cpu, limit.fakesCpu);
  std::printf("           HTTP   %8.2f s: %zu requests again over %zu connection(s), %zu answered otherwise\n",
              limit.http, limit.replay.requests, limit.replay.connections, limit.replay.differing);
  if (!sqliteWork.empty()) std::printf("           SQLite %8.2f s: %s\n", limit.sqlite, sqliteWork.c_str());
  std::printf("  ratio    %.1f (service wall / limit wall)\n", run.service.wall / limit.wall);
}

std::string SummaryLine(const std::string& road, const ServiceRun& run, const LimitFigures& limit) {
  const RunFigures& service = run.service;
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.1f", service.wall / limit.wall);
  return road + ": service " + SecondsText(service.wall) + ", limit " + SecondsText(limit.wall) + ", ratio " + ratio;
}

}  // namespace bench
