// What the benchmarks that time a candidate against its floor by hand share: a stopwatch and
// the ratio lines they print after the run, sorted by name.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

namespace BenchSummary {

// Seconds that `f` took, on the monotonic clock.
template <class F>
double secondsOf(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Lines to print after the run, by name; a later line of the same name replaces the earlier.
inline std::map<std::string, std::string>& lines() {
  static std::map<std::string, std::string> s;
  return s;
}

inline void print() {
  for (const auto& [name, line] : lines()) std::printf("%s: %s\n", name.c_str(), line.c_str());
}

// The main of such a program: runs the benchmarks its command line names, then `after` (more
// lines of its own, if any) and the ratio lines.
inline int runBenchmarks(int argc, char** argv, const std::function<void()>& after = {}) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (after) after();
  print();
  return 0;
}

}  // namespace BenchSummary
