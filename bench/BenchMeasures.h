// What the benchmarks measure: CPU time of the process or of the calling thread, peak memory, and
// the figures of one timed run of a job.
#pragma once

#include <sys/resource.h>

#include <functional>
#include <string>

namespace bench {

inline double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// User and system time of every thread of this process.
inline double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// User and system time of the calling thread alone.
inline double ThreadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// The largest resident set this process has had so far.
inline long PeakMemoryKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Wall time and CPU time of one run, and the peak memory of the process that made it (so far).
struct RunFigures {
  double wall = 0;
  double cpu = 0;
  long peakKiB = 0;

  // "<wall> <cpu> <peak KiB>", and back; FromLine throws std::runtime_error on another text.
  std::string ToLine() const;
  static RunFigures FromLine(const std::string& line);
};

// Runs `run` and measures it with the process's CPU time.
RunFigures TimeRun(const std::function<void()>& run);

}  // namespace bench
