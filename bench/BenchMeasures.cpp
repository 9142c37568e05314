/*
 * Times one run of a job and turns its figures into a line of text and back, so that one process
 * can measure and another can read the result.
 */
#include "BenchMeasures.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace bench {

std::string RunFigures::ToLine() const {
  char text[96];
  std::snprintf(text, sizeof text, "%.6f %.6f %ld", wall, cpu, peakKiB);
  return text;
}

RunFigures RunFigures::FromLine(const std::string& line) {
  RunFigures figures;
  if (std::sscanf(line.c_str(), "%lf %lf %ld", &figures.wall, &figures.cpu, &figures.peakKiB) != 3) {
    throw std::runtime_error("not the figures of a run: " + line);
  }
  return figures;
}

RunFigures TimeRun(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = CpuSeconds();
  run();
  RunFigures figures;
  // The wall clock stops before the closing CPU and memory queries, which keeps their cost out of
  // it.
  figures.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.cpu = CpuSeconds() - cpu;
  figures.peakKiB = PeakMemoryKiB();
  return figures;
}

}  // namespace bench
