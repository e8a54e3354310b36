// A thousand linked clips in one service, their watches running against one After Effects
// stand-in (a process of its own, so that this process's CPU time is the service's alone):
//  - threads of the process at 1 and at 1000 clips (the floor: the threads at 1 clip);
//  - revision probes per second (the floor: two a second per clip, the watch's rate);
//  - the service's CPU time per probe, against the CPU time of the same number of probes made
//    in bare loops of TarvelFetchRevision on 8 threads (the peers): back to back, and at the
//    watch's rate;
//  - resident memory per linked instance, host stand-in's clip included (against the 64 KiB
//    aim).
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/host/HostModel.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/windows/WindowServer.h>

#include "BenchProject.h"
#include "BenchSummary.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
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
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string exe(path, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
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

class StandinProcess {
 public:
  StandinProcess(const std::string& project, const std::string& socket) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string program = binDir() + "/tarvel-ae-standin";
      ::execl(program.c_str(), program.c_str(), "--project", project.c_str(), "--socket",
              socket.c_str(), "--workers", "8", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~StandinProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

std::string compName(int i) { return "C" + std::to_string(i % kComps); }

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
    const long threadsAtOne = statusValue("Threads:");
    const long rssAtOne = statusValue("VmRSS:");

    for (int i = 1; i < kClips; ++i) addLinked(i);
    host->waitUntilIdle();
    std::this_thread::sleep_for(3s);  // every watch has ticked and bumped
    const long threadsAtAll = statusValue("Threads:");
    const long rssAtAll = statusValue("VmRSS:");

    const uint64_t ticksBefore = ticks();
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasure);
    const uint64_t probes = ticks() - ticksBefore;
    const double watchCpu = cpuSeconds() - cpuBefore;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const long threadsAfter = statusValue("Threads:");

    effects.clear();
    host.reset();  // the watches stop with their instances
    std::this_thread::sleep_for(1s);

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
    const double watchPerProbe = watchCpu / double(probes) * 1e6;
    const double barePerProbe = bareCpu / double(probes) * 1e6;
    const double pacedPerProbe = pacedCpu / double(probes) * 1e6;
    const double kibPerInstance = double(rssAtAll - rssAtOne) / (kClips - 1);
    state.counters["threads_1"] = double(threadsAtOne);
    state.counters["threads_1000"] = double(threadsAtAll);
    state.counters["probes_per_s"] = perSecond;
    state.counters["cpu_us_per_probe"] = watchPerProbe;
    state.counters["bare_cpu_us_per_probe"] = barePerProbe;
    state.counters["paced_cpu_us_per_probe"] = pacedPerProbe;
    state.counters["kib_per_instance"] = kibPerInstance;
    auto& lines = BenchSummary::lines();
    char line[400];
    std::snprintf(line, sizeof line,
                  "%ld at 1 clip, %ld at %d clips (%ld at the end of the run): %.2f of the "
                  "floor (the threads at 1 clip)",
                  threadsAtOne, threadsAtAll, kClips, threadsAfter,
                  double(threadsAtAll) / double(threadsAtOne));
    lines["threads"] = line;
    std::snprintf(line, sizeof line,
                  "%.0f a second over %.1f s (%llu probes): %.3f of the watch's rate, 2 a "
                  "second per clip (%d)",
                  perSecond, wall, static_cast<unsigned long long>(probes),
                  perSecond / (2.0 * kClips), 2 * kClips);
    lines["probes"] = line;
    std::snprintf(line, sizeof line,
                  "%.1f us of the service per probe (ticks, bumps, comp lists, host stand-in); "
                  "bare loops of TarvelFetchRevision on %d threads (%llu failed): %.1f us back "
                  "to back, ratio %.2f; %.1f us at the watch's rate, ratio %.2f (target 1.25)",
                  watchPerProbe, kBareThreads, static_cast<unsigned long long>(failed.load()),
                  barePerProbe, watchPerProbe / barePerProbe, pacedPerProbe,
                  watchPerProbe / pacedPerProbe);
    lines["cpu per probe"] = line;
    std::snprintf(line, sizeof line,
                  "%.1f KiB resident per linked instance (host stand-in's clip included; %ld KiB "
                  "at 1 clip, %ld KiB at %d): %.2f of the 64 KiB aim",
                  kibPerInstance, rssAtOne, rssAtAll, kClips, kibPerInstance / 64.0);
    lines["memory"] = line;
  }
  WindowServer::unpublish();
  Log::setSink({});
}
BENCHMARK(BM_ThousandLinkedClips)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return BenchSummary::runBenchmarks(argc, argv); }
