// The host's API as the effect reaches it from its service process: one parameter read
// (getIntValue through FxParameterRetrievalAPI_v6), timed inside the effect where it is made,
// on the monotonic clock. The probe effect (ProbeEffect.h) runs in a service of its own
// (TarvelBenchProbeService) and, as the peer, in this process: the same code times the same
// read made without a process boundary.
//
// Three kinds of call: the read nested in a host call (pluginState, on the render thread the
// host waits on), the ask for the protocol and the read together (what the effect pays at each
// use), and the read from a thread of the effect's own (as its watch and bump queues make
// them). Each is timed on an idle machine and under load: one thread per core spinning in this
// process at normal priority, so that every thread of the round trip (the service's caller,
// the host's serving thread, both channels' readers) competes with it for a core.
#include "ProbeBatch.h"
#include "ProbeEffect.h"
#include "ServiceBenchSupport.h"

#include <tarvel/host/EffectService.h>
#include <tarvel/host/HostModel.h>

#include "BenchSummary.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace HostCalls {

using namespace TarvelHost;
using ProbeBatch::ProbeCall;
using ServiceBench::fail;
using ServiceBench::percentile;

constexpr double kTargetP99Microseconds = 200;
constexpr int kBatches = 5;

struct ProbeHost {
  std::unique_ptr<HostModel> host;
  ClipID clip = 0;

  ProbeHost(FxEffectFactory factory, const char* what)
      : host(std::make_unique<HostModel>(std::move(factory))), clip(host->addClip()) {
    if (const auto error = host->creationError(clip)) {
      fail(std::string("the probe effect ") + what + " was not made: " + error->message);
    }
  }
};

struct Samples {
  std::vector<double> microseconds;  // sorted
  uint64_t failed = 0;
};

// Adds `batches` batches of `call` (ProbeBatch::kReadsPerBatch reads each), made through the
// clip's render state, to `samples`, and sorts them.
void addCalls(Samples& samples, ProbeHost& probe, ProbeCall call, int batches,
              const ServiceBench::HostLines& lines) {
  for (int b = 0; b < batches; ++b) {
    const RenderStateResult result =
        probe.host->requestRenderState(probe.clip, CMTimeMake(int64_t(call), 1));
    const auto batch = ProbeBatch::decode(result.state);
    if (!result.ok || !batch || batch->nanoseconds.size() != ProbeBatch::kReadsPerBatch) {
      fail("a probe batch failed: " +
           (result.error ? result.error->message : std::string("no batch")) + " (" + lines.last() +
           ")");
    }
    samples.failed += batch->failed;
    for (const uint32_t ns : batch->nanoseconds) samples.microseconds.push_back(ns * 1e-3);
  }
  std::sort(samples.microseconds.begin(), samples.microseconds.end());
}

// One spinning thread per core, from construction to destruction.
class Load {
 public:
  Load() {
    for (unsigned i = 0; i < cores(); ++i) {
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~Load() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  static unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

const char* callName(ProbeCall call) {
  switch (call) {
    case ProbeCall::Read:
      return "read nested in pluginState";
    case ProbeCall::AskAndRead:
      return "apiForProtocol + read";
    case ProbeCall::ReadOffThread:
      return "read from the effect's own thread";
  }
  return "?";
}

std::string describe(const Samples& s) {
  char text[200];
  std::snprintf(text, sizeof text, "p50 %.1f us, p99 %.1f us, max %.0f us (%zu reads, %llu failed)",
                percentile(s.microseconds, 0.5), percentile(s.microseconds, 0.99),
                s.microseconds.empty() ? 0.0 : s.microseconds.back(), s.microseconds.size(),
                static_cast<unsigned long long>(s.failed));
  return text;
}

std::string againstTarget(double p99) {
  char text[80];
  std::snprintf(text, sizeof text, ": p99 %.2f of the %.0f us target", p99 / kTargetP99Microseconds,
                kTargetP99Microseconds);
  return text;
}

void BM_HostAPIRoundTrip(benchmark::State& state) {
  ServiceBench::HostLines lines;
  EffectServiceOptions options;
  options.program = EffectService::besideThisProgram("TarvelBenchProbeService");
  options.effectClass = ProbeEffect::kClassName;
  const auto service = EffectService::create(std::move(options));
  ProbeHost inService(service->factory(), "in the service");
  ProbeHost inProcess(
      [](std::shared_ptr<PROAPIAccessing> api) -> std::shared_ptr<FxTileableEffect> {
        return std::make_shared<ProbeEffect>(std::move(api));
      },
      "in process");

  auto& summary = BenchSummary::lines();
  for (auto _ : state) {
    for (const ProbeCall call :
         {ProbeCall::Read, ProbeCall::AskAndRead, ProbeCall::ReadOffThread}) {
      Samples warm, peer, idle, loaded;
      addCalls(warm, inService, call, 1, lines);  // the lanes, the caches
      addCalls(peer, inProcess, call, kBatches, lines);
      addCalls(idle, inService, call, kBatches, lines);
      // Where the spinning threads fall decides much of a loaded run: a few loads, one batch
      // each, show more of the cases than one.
      for (int round = 0; round < kBatches; ++round) {
        Load load;
        addCalls(loaded, inService, call, 1, lines);
      }
      const int index = int(call);
      const std::string key = "2 host API " + std::to_string(index) + " " + callName(call);
      const double idleP99 = percentile(idle.microseconds, 0.99);
      const double loadedP99 = percentile(loaded.microseconds, 0.99);
      summary[key + ", idle"] = describe(idle) + againstTarget(idleP99);
      summary[key + ", loaded"] = describe(loaded) + " with " + std::to_string(Load::cores()) +
                                  " threads spinning in the host process" +
                                  againstTarget(loadedP99);
      char ratio[120];
      std::snprintf(
          ratio, sizeof ratio, ": the service's p50 is %.0f times the peer's",
          percentile(idle.microseconds, 0.5) / std::max(percentile(peer.microseconds, 0.5), 1e-3));
      summary[key + ", peer in process"] = describe(peer) + ratio;
      if (idle.failed + loaded.failed + peer.failed > 0) {
        state.SkipWithError("a probe read failed or read a wrong value");
      }
      state.counters[std::string("p99_us_idle_") + std::to_string(index)] = idleP99;
      state.counters[std::string("p99_us_loaded_") + std::to_string(index)] = loadedP99;
    }
  }
}
BENCHMARK(BM_HostAPIRoundTrip)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace HostCalls
