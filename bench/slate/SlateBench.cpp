// What a placeholder card costs at HD and UHD, against its floor measured in the same run: a
// zero-filled block of the same size from calloc with every pixel written once (the card can
// do no less). Timed alternately, best of the rounds; the ratio is a counter and a line.
#include "BenchSummary.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <tarvel/effect/TarvelSlate.h>

namespace {

void BM_SlateVsCallocAndFill(benchmark::State& state) {
  const auto w = static_cast<std::int32_t>(state.range(0));
  const auto h = static_cast<std::int32_t>(state.range(1));
  const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  double bestSlate = 1e30;
  double bestFloor = 1e30;
  for (auto _ : state) {
    const double slate = BenchSummary::secondsOf([&] {
      float* card = TarvelMakeSlate(w, h, "Main Comp", "After Effects did not answer in time");
      benchmark::DoNotOptimize(card);
      std::free(card);
    });
    const double floor = BenchSummary::secondsOf([&] {
      auto* block = static_cast<float*>(std::calloc(pixels, 16));
      if (block == nullptr) std::abort();
      for (std::size_t i = 0; i < pixels; ++i) {
        block[4 * i] = 0.42f;
        block[4 * i + 1] = 0.04f;
        block[4 * i + 2] = 0.04f;
        block[4 * i + 3] = 1.0f;
      }
      benchmark::DoNotOptimize(block);
      std::free(block);
    });
    bestSlate = std::min(bestSlate, slate);
    bestFloor = std::min(bestFloor, floor);
    state.SetIterationTime(slate);
  }
  state.counters["best_ms"] = bestSlate * 1e3;
  state.counters["floor_ms"] = bestFloor * 1e3;
  state.counters["ratio_to_floor"] = bestSlate / bestFloor;
  char line[200];
  std::snprintf(line, sizeof line, "slate %.2f ms, calloc and fill %.2f ms, ratio to floor %.2f",
                bestSlate * 1e3, bestFloor * 1e3, bestSlate / bestFloor);
  BenchSummary::lines()[std::to_string(w) + "x" + std::to_string(h)] = line;
}
BENCHMARK(BM_SlateVsCallocAndFill)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

}  // namespace

int main(int argc, char** argv) { return BenchSummary::runBenchmarks(argc, argv); }
