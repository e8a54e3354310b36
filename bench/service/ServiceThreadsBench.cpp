// A thousand linked clips whose effect instances live in one service process: the threads of
// the host's process and of the service at 10, 100, 1000 and 2000 clips, counted once every
// watch has seen an edit in After Effects and bumped its clip (so the watches and bumps of all
// the clips have run, the calls they make into the host included). The floor is each process's
// count at 10 clips; neither may grow with the clips. The host keeps one thread for each
// service thread that called it within two seconds, so its count rises with the service's
// busy pool workers until all of them call (by 1000 clips); 2000 clips shows where it stays.
//
// The After Effects stand-in runs as a process of its own, so that its threads are nobody's
// here; an edit is its SIGUSR1 (every comp's revision rises).
#include "ServiceBenchSupport.h"

#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/host/EffectService.h>
#include <tarvel/host/HostModel.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/testing/TempProject.h>

#include "BenchSummary.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ServiceThreads {

using namespace TarvelHost;
using namespace std::chrono_literals;
using ServiceBench::fail;
using ServiceBench::threadCount;

constexpr int kComps = 10;
constexpr int kSteps[] = {10, 100, 1000, 2000};
constexpr auto kBumpDeadline = 60s;

std::string compName(int i) { return "C" + std::to_string(i % kComps); }

std::string projectJson() {
  std::string json = R"({"comps": [)";
  for (int i = 0; i < kComps; ++i) {
    json += std::string(i ? "," : "") + R"({"name": ")" + compName(i) +
            R"(", "width": 16, "height": 16, "frameRate": 25, "frames": 250})";
  }
  return json + "]}";
}

// tarvel-ae-standin, beside this program, quiet; stopped with the object.
class Standin {
 public:
  Standin(const std::string& project, const std::string& socket) {
    const std::string program = EffectService::besideThisProgram("tarvel-ae-standin");
    pid_ = ::fork();
    if (pid_ == 0) {
      // It goes with this process, also when a failed run exits without its destructors.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
      ::execl(program.c_str(), program.c_str(), "--project", project.c_str(), "--socket",
              socket.c_str(), "--workers", "8", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) fail("the After Effects stand-in could not be started");
  }
  ~Standin() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // An edit of every comp.
  void editEveryComp() const { ::kill(pid_, SIGUSR1); }

 private:
  pid_t pid_ = -1;
};

struct Count {
  int clips = 0;
  long hostThreads = 0;
  long serviceThreads = 0;
  double secondsToBumpAll = 0;
  std::string hostNames;
  std::string serviceNames;
};

void BM_ThousandClipsInTheService(benchmark::State& state) {
  ServiceBench::HostLines lines;
  Tarvel::Testing::TempDir dir("tarvel-bench-svcthreads");
  std::string error;
  const auto project = aeside::TempProject::create(projectJson(), &error);
  if (!project) fail(error);
  const std::string projectPath = project->file().string();  // absolute, as the stand-in says
  const std::string socket = dir.file("s.sock");
  const std::string screen = dir.file("screen");
  ::setenv("TARVEL_SOCKET", socket.c_str(), 1);
  Standin standin(projectPath, socket);
  {
    char reason[256] = {};
    uint64_t session = 0;
    uint64_t revision = 0;
    const auto up = std::chrono::steady_clock::now() + 30s;
    while (TarvelFetchRevision("C0", projectPath.c_str(), &session, &revision, reason,
                               sizeof reason) != 0) {
      if (std::chrono::steady_clock::now() > up) fail(std::string("no stand-in: ") + reason);
      std::this_thread::sleep_for(20ms);
    }
  }

  // What this process runs before the service: the threads of anything in it already.
  const long hostBefore = threadCount();
  EffectServiceOptions options;
  options.program = EffectService::besideThisProgram("TarvelFCP");
  options.environment = {"TARVEL_SOCKET=" + socket, "TARVEL_WINDOW_SERVER=" + screen};
  const auto service = EffectService::create(std::move(options));
  auto host = std::make_unique<HostModel>(service->factory());
  if (!host->setScreenFile(screen)) fail("the screen file cannot be written: " + screen);
  service->setInstancesLostHandler(host->lostInstancesHandler());

  std::vector<ClipID> clips;
  std::vector<Count> counts;
  for (auto _ : state) {
    for (const int target : kSteps) {
      while (int(clips.size()) < target) {
        const ClipID clip = host->addClip();
        if (!host->userSetValue(clip, kTarvelParamAEComp, compName(int(clips.size()))) ||
            !host->userSetValue(clip, kTarvelParamAEProject, projectPath) ||
            !host->requestRenderState(clip, kCMTimeZero).ok) {
          fail("clip " + std::to_string(clips.size()) + " could not be linked (" + lines.last() +
               ")");
        }
        clips.push_back(clip);
      }
      host->waitUntilIdle();
      std::this_thread::sleep_for(1500ms);  // three ticks of every new watch

      // An edit in After Effects: done once every clip's generation has moved.
      std::map<ClipID, std::optional<ParameterValue>> before;
      for (const ClipID clip : clips) before[clip] = host->value(clip, kTarvelParamGeneration);
      const auto edited = std::chrono::steady_clock::now();
      standin.editEveryComp();
      size_t waiting = clips.size();
      while (waiting > 0) {
        waiting = 0;
        for (const ClipID clip : clips) {
          if (host->value(clip, kTarvelParamGeneration) == before[clip]) ++waiting;
        }
        if (waiting == 0) break;
        if (std::chrono::steady_clock::now() - edited > kBumpDeadline) {
          fail(std::to_string(waiting) + " of " + std::to_string(clips.size()) +
               " clips were not bumped within a minute of the edit (" + lines.last() + ")");
        }
        std::this_thread::sleep_for(50ms);
      }
      const double toBumpAll =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - edited).count();
      std::this_thread::sleep_for(1500ms);  // a few more ticks after the bumps

      const EffectServiceStatus status = service->status();
      if (status.processID == 0 || status.endings != 0 || status.instances != clips.size()) {
        fail("the service lost its instances (" + lines.last() + ")");
      }
      counts.push_back({target, threadCount(), threadCount(status.processID), toBumpAll,
                        ServiceBench::threadNames(), ServiceBench::threadNames(status.processID)});
    }
  }

  const Count& floor = counts.front();
  std::string perStep = "host " + std::to_string(hostBefore) + " before the service started";
  for (const Count& c : counts) {
    char text[160];
    std::snprintf(text, sizeof text, "; %d clips: host %ld, service %ld (edit bumped in %.1f s)",
                  c.clips, c.hostThreads, c.serviceThreads, c.secondsToBumpAll);
    perStep += text;
    state.counters["host_threads_" + std::to_string(c.clips)] = double(c.hostThreads);
    state.counters["service_threads_" + std::to_string(c.clips)] = double(c.serviceThreads);
  }
  // The host's count at the largest step against its count at the one before and at the first.
  const Count& last = counts.back();
  const Count& previous = counts[counts.size() - 2];
  char ratio[300];
  std::snprintf(ratio, sizeof ratio,
                ": at %d clips host %.2f of %d clips and %.2f of %d (the floor), service %.2f "
                "and %.2f",
                last.clips, double(last.hostThreads) / double(previous.hostThreads), previous.clips,
                double(last.hostThreads) / double(floor.hostThreads), floor.clips,
                double(last.serviceThreads) / double(previous.serviceThreads),
                double(last.serviceThreads) / double(floor.serviceThreads));
  BenchSummary::lines()["3 threads"] = perStep + ratio;
  BenchSummary::lines()["3 threads at " + std::to_string(last.clips) + " clips, host"] =
      last.hostNames;
  BenchSummary::lines()["3 threads at " + std::to_string(last.clips) + " clips, service"] =
      last.serviceNames;

  host.reset();  // the instances go before their service
}
BENCHMARK(BM_ThousandClipsInTheService)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace ServiceThreads
