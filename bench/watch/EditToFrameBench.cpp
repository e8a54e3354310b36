// From an edit in After Effects to the new frame on the editor's screen: the time from a
// revision change of a comp in the stand-in until the viewer's render of a clip linked to it has
// fetched the new frame, p50 and p99, with 1, 1000 and 2000 linked clips in the service (the
// others linked to other comps, their watches running). Edits come at random moments, so they
// fall anywhere in the watch's half-second tick. The runs with many clips are made twice, with
// the probes and comp lists of the process shared and each instance asking on its own (the
// peer: how it was before they were shared), and each counts what After Effects was asked.
// The crowded runs link about one clip in eleven to the edited comp, so that the watched clip
// shares its probes with them (and the viewer renders all of them after each edit).
//
// The floor, measured in the same run: the tick's wait (an edit waits up to one interval, 0.5 s,
// for the next tick: on average half of it, at p99 99 % of it) plus the direct path, an edit of
// the clip's Generation value in the inspector until the viewer has fetched the frame it asks
// for (render state, fetch, render, without the watch). Targets: p99 at most 0.6 s with one
// clip, 0.75 s with 1000 and with 2000.
#include <tarvel/aeside/LinkServer.h>
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/host/HostModel.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/watch/TarvelSharedAnswers.h>

#include "BenchProject.h"
#include "BenchSummary.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kOtherComps = 10;
constexpr int kEdits = 60;
constexpr double kTickInterval = 0.5;

std::string otherComp(int i) { return "C" + std::to_string(i % kOtherComps); }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
  return values[index];
}

// Waits for the viewer's next render of the watched clip that fetched the watched comp.
class FrameWatch {
 public:
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    seen_ = false;
    fetchesAtArm_ = fetches_.load();
  }
  // The log sink: fetches of the watched comp.
  void take(std::string_view line) {
    if (line.starts_with("TARVELFCP fetch Target|") && line.find(" -> ok ") != line.npos) {
      ++fetches_;
    }
  }
  // The viewer's callback.
  void rendered(const TarvelHost::ViewerRender& render, TarvelHost::ClipID watched) {
    if (render.clip != watched) return;
    std::lock_guard lock(mutex_);
    if (!armed_ || fetches_.load() == fetchesAtArm_) return;
    armed_ = false;
    seen_ = true;
    seenAt_ = Clock::now();
    changed_.notify_all();
  }
  // When the frame came; absent after `timeout`.
  std::optional<Clock::time_point> wait(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return seen_; })) return std::nullopt;
    return seenAt_;
  }

 private:
  std::atomic<uint64_t> fetches_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool seen_ = false;
  uint64_t fetchesAtArm_ = 0;
  Clock::time_point seenAt_;
};

struct Latencies {
  std::vector<double> watch;   // edit in After Effects to fetched frame
  std::vector<double> direct;  // edit in the inspector to fetched frame
  // What After Effects was asked while the edits were made: probes a second of the busiest
  // comp, and comp lists a second.
  double probesPerCompPerSecond = 0;
  double compListsPerSecond = 0;
};

// With `crowded`, the edited comp is one of eleven that the clips follow in turn (about one clip
// in eleven follows it), so that the watched clip's probe is shared with its neighbours'.
Latencies measure(int clips, bool crowded, benchmark::State& state) {
  Latencies result;
  Tarvel::Testing::TempDir dir("tarvel-bench-edit");
  std::vector<std::string> comps{"Target"};
  for (int i = 0; i < kOtherComps; ++i) comps.push_back(otherComp(i));
  const std::string projectFile = dir.file("project.json");
  WatchBench::writeProject(projectFile, comps);
  aeside::ServerOptions options;
  options.socketPath = dir.file("s.sock");
  options.projectPath = projectFile;
  options.workers = 8;
  options.watchInterval = 0ms;
  std::string error;
  const std::unique_ptr<aeside::LinkServer> server = aeside::LinkServer::start(options, &error);
  if (!server) {
    state.SkipWithError(error.c_str());
    return result;
  }
  ::setenv("TARVEL_SOCKET", server->socketPath().c_str(), 1);
  const std::string project = server->projectPath();

  FrameWatch frames;
  Log::setSink([&frames](std::string_view line) { frames.take(line); });
  auto host = std::make_unique<TarvelHost::HostModel>(
      [](std::shared_ptr<PROAPIAccessing> api) -> std::shared_ptr<FxTileableEffect> {
        return TarvelFCPPlugIn::initWithAPIManager(api);
      });
  const auto addLinked = [&](const std::string& comp) {
    const TarvelHost::ClipID clip = host->addClip();
    (void)host->userSetValue(clip, kTarvelParamAEComp, comp);
    (void)host->userSetValue(clip, kTarvelParamAEProject, project);
    return clip;
  };
  const TarvelHost::ClipID watched = addLinked("Target");
  for (int i = 1; i < clips; ++i) {
    addLinked(crowded && i % (kOtherComps + 1) == 0 ? "Target" : otherComp(i));
  }
  TarvelHost::ViewerOptions viewer;
  viewer.onRender = [&frames, watched](const TarvelHost::ViewerRender& render) {
    frames.rendered(render, watched);
  };
  host->startViewer(viewer);
  host->waitUntilIdle();
  std::this_thread::sleep_for(3s);  // every watch has ticked and bumped, the viewer is quiet

  const auto countsAt = Clock::now();
  const std::map<std::string, uint64_t, std::less<>> probesBefore = server->probeCounts();
  const uint64_t listsBefore = server->requestCount(LinkOp::ListComps);

  std::mt19937 random(12345);
  std::uniform_real_distribution<double> pause(0.0, kTickInterval);
  for (int edit = 0; edit < kEdits; ++edit) {
    std::this_thread::sleep_for(std::chrono::duration<double>(0.2 + pause(random)));
    frames.arm();
    const auto editedAt = Clock::now();
    if (!server->bumpRevision("Target")) {
      state.SkipWithError("the stand-in has no comp Target");
      break;
    }
    const auto seen = frames.wait(10s);
    if (!seen) {
      state.SkipWithError("the viewer did not fetch the edited frame within 10 s");
      break;
    }
    result.watch.push_back(std::chrono::duration<double>(*seen - editedAt).count());
  }
  const double counted = std::chrono::duration<double>(Clock::now() - countsAt).count();
  for (const auto& [address, count] : server->probeCounts()) {
    const auto before = probesBefore.find(address);
    const uint64_t asked = count - (before == probesBefore.end() ? 0 : before->second);
    result.probesPerCompPerSecond =
        std::max(result.probesPerCompPerSecond, double(asked) / counted);
  }
  result.compListsPerSecond =
      double(server->requestCount(LinkOp::ListComps) - listsBefore) / counted;
  // The direct path: the user edits the Generation value, which the viewer renders at once.
  for (int edit = 0; edit < kEdits && state.error_occurred() == false; ++edit) {
    std::this_thread::sleep_for(std::chrono::duration<double>(0.05 + pause(random) / 5));
    frames.arm();
    const auto editedAt = Clock::now();
    (void)host->userSetValue(watched, kTarvelParamGeneration, int32_t(900000 + edit));
    const auto seen = frames.wait(10s);
    if (!seen) {
      state.SkipWithError("the viewer did not fetch the frame of a new Generation within 10 s");
      break;
    }
    result.direct.push_back(std::chrono::duration<double>(*seen - editedAt).count());
  }
  host->stopViewer();
  host.reset();
  Log::setSink({});
  return result;
}

void BM_EditToNewFrame(benchmark::State& state) {
  Log::setSyslogEnabled(false);
  const int clips = int(state.range(0));
  const bool shared = state.range(1) != 0;
  const bool crowded = state.range(2) != 0;
  const double target = clips == 1 ? 0.6 : 0.75;
  for (auto _ : state) {
    TarvelShareLinkAnswers(shared);
    const Latencies latencies = measure(clips, crowded, state);
    TarvelShareLinkAnswers(true);
    if (latencies.watch.empty() || latencies.direct.empty()) return;
    const double p50 = percentile(latencies.watch, 0.50);
    const double p99 = percentile(latencies.watch, 0.99);
    const double directP50 = percentile(latencies.direct, 0.50);
    const double directP99 = percentile(latencies.direct, 0.99);
    const double floorP50 = kTickInterval * 0.50 + directP50;
    const double floorP99 = kTickInterval * 0.99 + directP99;
    state.counters["p50_s"] = p50;
    state.counters["p99_s"] = p99;
    state.counters["direct_p99_s"] = directP99;
    state.counters["probes_per_comp_s"] = latencies.probesPerCompPerSecond;
    state.counters["comp_lists_s"] = latencies.compListsPerSecond;
    char line[600];
    std::snprintf(line, sizeof line,
                  "p50 %.3f s, p99 %.3f s over %zu edits (target p99 %.2f s: %.2f of it); floor "
                  "(the tick's wait + the direct path, p50 %.3f s / p99 %.3f s): p50 %.3f s, p99 "
                  "%.3f s, ratios %.2f and %.2f; After Effects asked %.1f probes a second of the "
                  "busiest comp, %.1f comp lists a second",
                  p50, p99, latencies.watch.size(), target, p99 / target, directP50, directP99,
                  floorP50, floorP99, p50 / floorP50, p99 / floorP99,
                  latencies.probesPerCompPerSecond, latencies.compListsPerSecond);
    BenchSummary::lines()["edit to new frame, " + std::to_string(clips) +
                          (clips == 1 ? " clip" : " clips") +
                          (crowded ? ", about one in eleven following the edited comp" : "") +
                          (shared ? "" : ", each instance asking on its own (before)")] = line;
  }
}
BENCHMARK(BM_EditToNewFrame)
    ->ArgNames({"clips", "shared", "crowded"})
    ->Args({1, 1, 0})
    ->Args({1000, 0, 0})
    ->Args({1000, 1, 0})
    ->Args({2000, 0, 0})
    ->Args({2000, 1, 0})
    ->Args({1000, 0, 1})
    ->Args({1000, 1, 1})
    ->Args({2000, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return BenchSummary::runBenchmarks(argc, argv); }
