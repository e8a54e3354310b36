// A thousand clips linked to ten comps of one project in one service, their watches running
// against one After Effects stand-in (a process of its own, so that this process's CPU time is
// the service's alone). Run twice on the same stand-in: first with each instance asking After
// Effects on its own (the peer: how it was before answers were shared), then with the probes of
// one comp and the comp lists of the process shared:
//  - what After Effects was asked, counted by the stand-in: probes a second of each comp (target
//    at most 2) and comp lists a second (target at most 1);
//  - the watch's CPU time a second, shared against unshared (target at most 0.25);
//  - threads of the process at 1 and at 1000 clips (the floor: the threads at 1 clip);
//  - ticks per second (the floor: two a second per clip, the watch's rate);
//  - the service's CPU time per tick, against the CPU time of as many probes made in bare loops
//    of TarvelFetchRevision on 8 threads (the peers): back to back, and at the watch's rate;
//  - resident memory per linked instance, host stand-in's clip included (against the 64 KiB
//    aim).
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/host/HostModel.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/watch/TarvelSharedAnswers.h>
#include <tarvel/windows/WindowServer.h>

#include "BenchProject.h"
#include "BenchSummary.h"

#include <tarvel/process/OwnProgram.h>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kClips = 1000;
constexpr int kComps = 10;
constexpr auto kMeasure = 10s;
constexpr int kBareThreads = 8;

std::string binDir() {
  const std::filesystem::path folder = Tarvel::ownProgramFolder();
  return folder.empty() ? "." : folder.string();
}

// A number from /proc/self/status ("Threads:", "VmRSS:" in KiB).
long statusValue(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      long value = 0;
      status >> value;
      return value;
    }
  }
  return -1;
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The stand-in as a process of its own, its standard output on a pipe, so that the requests it
// served can be asked for (SIGUSR2).
class StandinProcess {
 public:
  struct Counts {
    uint64_t compLists = 0;
    std::map<std::string, uint64_t> probes;  // by comp name ("C0 in /path")
  };

  StandinProcess(const std::string& project, const std::string& socket) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const std::string program = binDir() + "/tarvel-ae-standin";
      ::execl(program.c_str(), program.c_str(), "--project", project.c_str(), "--socket",
              socket.c_str(), "--workers", "8", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~StandinProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The requests served so far.
  Counts counts() {
    Counts counts;
    if (pid_ <= 0 || out_ < 0) return counts;
    ::kill(pid_, SIGUSR2);
    // The lines come in one write; a quiet pipe after the first of them ends the reading.
    std::string text;
    for (int waitMs = 5000;; waitMs = 100) {
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, waitMs) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, size_t(n));
    }
    std::istringstream lines(text);
    std::string line;
    const std::string totals = "tarvel-ae-standin: requests ";
    const std::string probes = "tarvel-ae-standin: probes of ";
    while (std::getline(lines, line)) {
      if (line.starts_with(totals)) {
        const size_t at = line.find("comp lists ");
        if (at != std::string::npos) counts.compLists = std::stoull(line.substr(at + 11));
      } else if (line.starts_with(probes)) {
        const size_t colon = line.rfind(": ");
        counts.probes[line.substr(probes.size(), colon - probes.size())] =
            std::stoull(line.substr(colon + 2));
      }
    }
    return counts;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

std::string compName(int i) { return "C" + std::to_string(i % kComps); }

// One run of the thousand clips: their watches for kMeasure, with the answers of the process
// shared or each instance asking on its own.
struct Phase {
  long threadsAtOne = 0;
  long threadsAtAll = 0;
  long threadsAfter = 0;
  long rssAtOne = 0;
  long rssAtAll = 0;
  double addSeconds = 0;  // adding the clips took this long
  uint64_t ticks = 0;
  double watchCpu = 0;  // seconds, over `wall`
  double wall = 0;
  double maxProbesPerComp = 0;  // a second, of the busiest comp
  double meanProbesPerComp = 0;
  double listsPerSecond = 0;
};

Phase runPhase(bool shared, StandinProcess& standin, const std::string& project,
               std::chrono::duration<double> spread = {}) {
  Phase phase;
  TarvelShareLinkAnswers(shared);
  auto host = std::make_unique<TarvelHost::HostModel>(
      [](std::shared_ptr<PROAPIAccessing> api) -> std::shared_ptr<FxTileableEffect> {
        return TarvelFCPPlugIn::initWithAPIManager(api);
      });
  std::vector<std::shared_ptr<TarvelFCPPlugIn>> effects;
  const auto addLinked = [&](int i) {
    const TarvelHost::ClipID clip = host->addClip();
    (void)host->userSetValue(clip, kTarvelParamAEComp, compName(i));
    (void)host->userSetValue(clip, kTarvelParamAEProject, project);
    (void)host->requestRenderState(clip, kCMTimeZero);
    effects.push_back(std::dynamic_pointer_cast<TarvelFCPPlugIn>(host->effect(clip)));
  };
  const auto ticks = [&] {
    uint64_t sum = 0;
    for (const auto& effect : effects) sum += effect->tickCount();
    return sum;
  };

  addLinked(0);
  host->waitUntilIdle();
  std::this_thread::sleep_for(1600ms);
  phase.threadsAtOne = statusValue("Threads:");
  phase.rssAtOne = statusValue("VmRSS:");

  // Clips added in one go start their watches within a fraction of a tick, as when a document
  // opens; with a spread, their ticks fall all over the half second, as when clips are added
  // one by one.
  const auto addStart = std::chrono::steady_clock::now();
  phase.addSeconds = BenchSummary::secondsOf([&] {
    for (int i = 1; i < kClips; ++i) {
      if (spread.count() > 0) {
        std::this_thread::sleep_until(
            addStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           spread * (double(i) / kClips)));
      }
      addLinked(i);
    }
  });
  host->waitUntilIdle();
  std::this_thread::sleep_for(3s);  // every watch has ticked and bumped
  phase.threadsAtAll = statusValue("Threads:");
  phase.rssAtAll = statusValue("VmRSS:");

  const StandinProcess::Counts asked = standin.counts();
  const uint64_t ticksBefore = ticks();
  const double cpuBefore = cpuSeconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kMeasure);
  phase.ticks = ticks() - ticksBefore;
  phase.watchCpu = cpuSeconds() - cpuBefore;
  phase.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  const StandinProcess::Counts later = standin.counts();
  phase.threadsAfter = statusValue("Threads:");

  double sum = 0;
  for (int i = 0; i < kComps; ++i) {
    const std::string name = compName(i) + " in " + project;
    const auto was = asked.probes.find(name);
    const auto is = later.probes.find(name);
    const uint64_t n =
        (is == later.probes.end() ? 0 : is->second) - (was == asked.probes.end() ? 0 : was->second);
    const double perSecond = double(n) / phase.wall;
    phase.maxProbesPerComp = std::max(phase.maxProbesPerComp, perSecond);
    sum += perSecond;
  }
  phase.meanProbesPerComp = sum / kComps;
  phase.listsPerSecond = double(later.compLists - asked.compLists) / phase.wall;

  effects.clear();
  host.reset();  // the watches stop with their instances
  TarvelShareLinkAnswers(true);
  std::this_thread::sleep_for(1s);
  return phase;
}

void BM_ThousandLinkedClips(benchmark::State& state) {
  Log::setSyslogEnabled(false);
  Log::setSink([](std::string_view) {});
  Tarvel::Testing::TempDir dir("tarvel-bench-watch");
  std::vector<std::string> comps;
  for (int i = 0; i < kComps; ++i) comps.push_back(compName(i));
  const std::string projectFile = dir.file("project.json");
  WatchBench::writeProject(projectFile, comps);
  const std::string socket = dir.file("s.sock");
  ::setenv("TARVEL_SOCKET", socket.c_str(), 1);
  StandinProcess standin(projectFile, socket);
  // The project path as the stand-in reports it: the file's absolute path.
  const std::string project = std::filesystem::absolute(projectFile).string();
  char reason[256] = {};
  uint64_t s = 0;
  uint64_t r = 0;
  const auto up = std::chrono::steady_clock::now() + 30s;
  while (TarvelFetchRevision("C0", project.c_str(), &s, &r, reason, sizeof reason) != 0) {
    if (std::chrono::steady_clock::now() > up) {
      state.SkipWithError(reason);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  WindowServer::publish(WindowServer::Screen{{{0, 4242}}, {{4242, "com.apple.FinalCut"}}});

  for (auto _ : state) {
    // The shared path in a fresh process (its threads and memory are the figures below), then
    // today's path (every instance asks on its own) on the same stand-in, whose CPU and
    // requests are the peer; then the shared path once more with the clips' ticks spread over
    // the half second.
    const Phase after = runPhase(true, standin, project);
    const Phase before = runPhase(false, standin, project);
    const Phase spread = runPhase(true, standin, project, std::chrono::duration<double>(0.5));
    const uint64_t probes = after.ticks;
    const double wall = after.wall;

    // The peers: the same probes, nothing around them, in bare loops on kBareThreads threads.
    // Probe k of a paced loop waits for its moment, `step` apart on each thread; an empty step
    // makes them back to back. Returns the CPU time they took.
    std::atomic<uint64_t> failed{0};
    const auto bareProbes = [&](std::chrono::duration<double> step) {
      std::atomic<uint64_t> next{0};
      const double loopCpuBefore = cpuSeconds();
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> threads;
      for (int t = 0; t < kBareThreads; ++t) {
        threads.emplace_back([&, t] {
          char error[256] = {};
          const double phase = double(t) / kBareThreads;
          double slot = 0;
          for (uint64_t i = next++; i < probes; i = next++, slot += 1) {
            if (step.count() > 0) {
              std::this_thread::sleep_until(
                  start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              step * (slot + phase)));
            }
            uint64_t session = 0;
            uint64_t revision = 0;
            if (TarvelFetchRevision(compName(static_cast<int>(i)).c_str(), project.c_str(),
                                    &session, &revision, error, sizeof error) != 0) {
              ++failed;
            }
          }
        });
      }
      for (auto& thread : threads) thread.join();
      return cpuSeconds() - loopCpuBefore;
    };
    const double bareCpu = bareProbes(std::chrono::duration<double>(0));
    // At the watch's rate: probes that come one at a time find the stand-in asleep and wait for
    // it, which costs CPU time on both sides that probes back to back do not pay; this peer pays
    // it too, so the ratio against it is what the watch itself adds.
    const double pacedCpu =
        bareProbes(std::chrono::duration<double>(wall / double(probes) * kBareThreads));

    const double perSecond = double(probes) / wall;
    const double watchPerProbe = after.watchCpu / double(probes) * 1e6;
    const double barePerProbe = bareCpu / double(probes) * 1e6;
    const double pacedPerProbe = pacedCpu / double(probes) * 1e6;
    const double kibPerInstance = double(after.rssAtAll - after.rssAtOne) / (kClips - 1);
    const double cpuBefore = before.watchCpu / before.wall;
    const double cpuAfter = after.watchCpu / after.wall;
    state.counters["threads_1"] = double(after.threadsAtOne);
    state.counters["threads_1000"] = double(after.threadsAtAll);
    state.counters["ticks_per_s"] = perSecond;
    state.counters["cpu_us_per_tick"] = watchPerProbe;
    state.counters["bare_cpu_us_per_probe"] = barePerProbe;
    state.counters["paced_cpu_us_per_probe"] = pacedPerProbe;
    state.counters["kib_per_instance"] = kibPerInstance;
    state.counters["watch_cpu_ratio"] = cpuAfter / cpuBefore;
    state.counters["probes_per_comp_s"] = after.maxProbesPerComp;
    state.counters["comp_lists_s"] = after.listsPerSecond;
    auto& lines = BenchSummary::lines();
    char line[600];
    std::snprintf(line, sizeof line,
                  "%ld at 1 clip, %ld at %d clips (%ld at the end of the run): %.2f of the "
                  "floor (the threads at 1 clip)",
                  after.threadsAtOne, after.threadsAtAll, kClips, after.threadsAfter,
                  double(after.threadsAtAll) / double(after.threadsAtOne));
    lines["threads"] = line;
    std::snprintf(line, sizeof line,
                  "%.0f a second over %.1f s (%llu ticks): %.3f of the watch's rate, 2 a "
                  "second per clip (%d)",
                  perSecond, wall, static_cast<unsigned long long>(probes),
                  perSecond / (2.0 * kClips), 2 * kClips);
    lines["ticks"] = line;
    for (const Phase* phase : {&before, &after, &spread}) {
      std::snprintf(line, sizeof line,
                    "%.2f probes a second of the busiest comp (%.2f on average over %d comps; "
                    "target at most 2), %.2f comp lists a second (target at most 1); clips "
                    "added over %.2f s",
                    phase->maxProbesPerComp, phase->meanProbesPerComp, kComps,
                    phase->listsPerSecond, phase->addSeconds);
      lines[phase == &before  ? "requests at After Effects, each instance asking on its own "
                                "(before)"
            : phase == &after ? "requests at After Effects, shared"
                              : "requests at After Effects, shared, clips added over a tick"] =
          line;
    }
    std::snprintf(line, sizeof line,
                  "%.1f ms of CPU a second with the answers shared, %.1f ms with each instance "
                  "asking on its own (before), measured in this run: ratio %.3f (target at most "
                  "0.25); %.1f ms (ratio %.3f) with the clips added over a tick",
                  cpuAfter * 1e3, cpuBefore * 1e3, cpuAfter / cpuBefore,
                  spread.watchCpu / spread.wall * 1e3, spread.watchCpu / spread.wall / cpuBefore);
    lines["watch cpu"] = line;
    std::snprintf(line, sizeof line,
                  "%.1f us of the service per tick (ticks, bumps, comp lists, host stand-in); "
                  "bare loops of TarvelFetchRevision on %d threads (%llu failed): %.1f us back "
                  "to back, ratio %.2f; %.1f us at the watch's rate, ratio %.2f (target 1.25)",
                  watchPerProbe, kBareThreads, static_cast<unsigned long long>(failed.load()),
                  barePerProbe, watchPerProbe / barePerProbe, pacedPerProbe,
                  watchPerProbe / pacedPerProbe);
    lines["cpu per tick"] = line;
    std::snprintf(line, sizeof line,
                  "%.1f KiB resident per linked instance (host stand-in's clip included; %ld KiB "
                  "at 1 clip, %ld KiB at %d): %.2f of the 64 KiB aim",
                  kibPerInstance, after.rssAtOne, after.rssAtAll, kClips, kibPerInstance / 64.0);
    lines["memory"] = line;
  }
  WindowServer::unpublish();
  Log::setSink({});
}
BENCHMARK(BM_ThousandLinkedClips)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return BenchSummary::runBenchmarks(argc, argv); }
