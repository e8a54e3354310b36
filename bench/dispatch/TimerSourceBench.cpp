// How late the dispatch timers fire, as a ratio to their leeway, against the floor measured in
// the same run: this thread sleeping until the same moments, deadline plus leeway, which is
// when the timer thread wakes when it has one timer; what the floor adds to the leeway is the
// system's own wake-up delay, what the timer adds beyond the floor is its thread and its queue.
//   first fire    a one-shot timer, from its start
//   interval      a repeating timer, from each start + k * interval
//   slow handler  behind a handler that blocks for twenty intervals: how many fires were
//                 waiting when it returned (a backlog would bring twenty), and how late the
//                 fires after it are on their grid
// The unit tests check that no fire comes early and that fires never pile up; how late they
// come on a quiet machine is this program's figure.
#include "BenchSummary.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tarvel/dispatch/DispatchQueue.h>
#include <tarvel/dispatch/DispatchSemaphore.h>
#include <tarvel/dispatch/DispatchTimerSource.h>

namespace {

using namespace std::chrono_literals;
using Dispatch::Clock;
using Dispatch::Queue;
using Dispatch::Semaphore;
using Dispatch::TimerSource;

double msOf(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Lateness samples in milliseconds.
struct Samples {
  std::vector<double> ms;
  void add(Clock::duration late) { ms.push_back(msOf(late)); }
  double median() const {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
  }
  double max() const { return ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()); }
};

// The floor: how late this thread wakes when it sleeps until `deadline` + `leeway`.
Clock::duration sleepLateness(Clock::time_point deadline, Clock::duration leeway) {
  std::this_thread::sleep_until(deadline + leeway);
  return Clock::now() - deadline;
}

// Counters and the summary line of one benchmark: the timer's and the floor's lateness, median
// and worst, each as a ratio to the leeway.
void report(benchmark::State& state, const std::string& name, const Samples& timer,
            const Samples& floor, Clock::duration leeway, const std::string& extra = "") {
  const double leewayMs = msOf(leeway);
  state.counters["late_p50_ms"] = timer.median();
  state.counters["late_max_ms"] = timer.max();
  state.counters["floor_max_ms"] = floor.max();
  state.counters["max_to_leeway"] = timer.max() / leewayMs;
  state.counters["floor_max_to_leeway"] = floor.max() / leewayMs;
  state.counters["p50_to_floor_p50"] = timer.median() / floor.median();
  char line[400];
  std::snprintf(line, sizeof line,
                "late by %.3f ms (median), %.3f ms (worst) with a leeway of %.1f ms: %.3f and "
                "%.3f of the leeway; floor (sleep until deadline + leeway) %.3f and %.3f; "
                "median to the floor's %.2f%s",
                timer.median(), timer.max(), leewayMs, timer.median() / leewayMs,
                timer.max() / leewayMs, floor.median() / leewayMs, floor.max() / leewayMs,
                timer.median() / floor.median(), extra.c_str());
  BenchSummary::lines()[name] = line;
}

void BM_FirstFire(benchmark::State& state) {
  const auto leeway = std::chrono::milliseconds(state.range(0));
  auto queue = Queue::make("tarvel.bench.first");
  Samples timer, floor;
  for (auto _ : state) {
    auto fired = Semaphore::make(0);
    Clock::time_point firedAt;  // written on the queue before the signal
    auto source = TimerSource::make(queue);
    source->setEventHandler([&firedAt, fired] {
      firedAt = Clock::now();
      fired->signal();
    });
    const Clock::time_point start = Clock::now() + 10ms;
    source->setTimer(start, Clock::duration::zero(), leeway);
    source->resume();
    fired->wait();
    source->cancel();
    timer.add(firedAt - start);
    state.SetIterationTime(std::chrono::duration<double>(firedAt - start).count());
    floor.add(sleepLateness(Clock::now() + 10ms, leeway));
  }
  report(state, "first fire, leeway " + std::to_string(leeway.count()) + " ms", timer, floor,
         leeway);
}
BENCHMARK(BM_FirstFire)
    ->Arg(1)
    ->Arg(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

void BM_Interval(benchmark::State& state) {
  constexpr auto kInterval = 10ms;
  constexpr auto kLeeway = 2ms;
  constexpr size_t kFires = 40;
  auto queue = Queue::make("tarvel.bench.interval");
  Samples timer, floor;
  for (auto _ : state) {
    std::vector<Clock::time_point> fires;  // touched on the queue until `enough`
    fires.reserve(kFires);
    auto enough = Semaphore::make(0);
    auto source = TimerSource::make(queue);
    source->setEventHandler([&fires, enough] {
      fires.push_back(Clock::now());
      if (fires.size() == kFires) enough->signal();
    });
    const Clock::time_point start = Clock::now() + 10ms;
    source->setTimer(start, kInterval, kLeeway);
    source->resume();
    enough->wait();
    source->cancel();
    queue->sync([] {});
    for (size_t k = 0; k < kFires; ++k) timer.add(fires[k] - (start + k * kInterval));
    state.SetIterationTime(std::chrono::duration<double>(fires.back() - start).count());

    const Clock::time_point floorStart = Clock::now() + 10ms;
    for (size_t k = 0; k < kFires; ++k) {
      floor.add(sleepLateness(floorStart + k * kInterval, kLeeway));
    }
  }
  report(state, "interval 10 ms", timer, floor, kLeeway);
}
BENCHMARK(BM_Interval)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SlowHandler(benchmark::State& state) {
  constexpr auto kInterval = 5ms;
  constexpr auto kLeeway = 1ms;
  constexpr auto kSlow = 20 * kInterval;
  constexpr size_t kAfter = 20;  // fires recorded after the slow one
  auto queue = Queue::make("tarvel.bench.slow");
  Samples timer, floor;
  size_t mostWaiting = 0;
  for (auto _ : state) {
    std::vector<Clock::time_point> fires;  // touched on the queue until `enough`
    Clock::time_point slowEnd;
    auto enough = Semaphore::make(0);
    auto source = TimerSource::make(queue);
    source->setEventHandler([&, enough] {
      fires.push_back(Clock::now());
      if (fires.size() == 1) {
        std::this_thread::sleep_for(kSlow);
        slowEnd = Clock::now();
      }
      if (fires.size() == 1 + kAfter) enough->signal();
    });
    const Clock::time_point start = Clock::now() + 10ms;
    source->setTimer(start, kInterval, kLeeway);
    source->resume();
    enough->wait();
    source->cancel();
    queue->sync([] {});

    // Fires before the first deadline after the slow handler returned were waiting for it.
    const auto gridAfter = [&](Clock::time_point t) {
      return start + ((t - start) / kInterval + 1) * kInterval;
    };
    const Clock::time_point firstDeadlineAfter = gridAfter(slowEnd);
    size_t waiting = 0;
    for (size_t i = 1; i < fires.size(); ++i) {
      if (fires[i] < firstDeadlineAfter) {
        ++waiting;
      } else {
        // On the grid again: late since the grid point before the fire.
        timer.add(fires[i] - (gridAfter(fires[i]) - kInterval));
      }
    }
    mostWaiting = std::max(mostWaiting, waiting);
    state.SetIterationTime(std::chrono::duration<double>(fires.back() - start).count());

    const Clock::time_point floorStart = Clock::now() + 10ms;
    for (size_t k = 0; k < kAfter; ++k) {
      floor.add(sleepLateness(floorStart + k * kInterval, kLeeway));
    }
  }
  state.counters["most_waiting"] = double(mostWaiting);
  const std::string extra = "; fires waiting behind a " + std::to_string(kSlow.count()) +
                            " ms handler: at most " + std::to_string(mostWaiting) +
                            " (a backlog would be " + std::to_string(kSlow / kInterval) + ")";
  report(state, "slow handler, interval 5 ms", timer, floor, kLeeway, extra);
}
BENCHMARK(BM_SlowHandler)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return BenchSummary::runBenchmarks(argc, argv); }
