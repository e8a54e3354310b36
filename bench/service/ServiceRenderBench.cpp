// A cached 3840x2160 frame rendered by the effect in its own service process, against the same
// render by the effect in the host's process (the peer), measured in turns in one run.
//
// Both instances show the same comp of one After Effects stand-in, each in a clip of a host of
// its own; both draw the same four destination tiles (bands of 3840x540, RGBA16Float) on the
// same four render threads, from the same render state request of their host. Both caches hold
// the frame before timing starts, so no fetch is timed: what the service adds is the calls
// crossing over and the tiles' surfaces mapped in the service.
#include "ServiceBenchSupport.h"

#include <tarvel/aeside/LinkServer.h>
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/host/EffectService.h>
#include <tarvel/host/HostModel.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/testing/TempProject.h>

#include "BenchSummary.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace ServiceRender {

using namespace TarvelHost;
using ServiceBench::fail;

constexpr int32_t kWidth = 3840;
constexpr int32_t kHeight = 2160;
constexpr uint32_t kTiles = 4;
const CMTime kTime = CMTimeMake(12, 24);

// One host with the effect on a clip linked to the comp, its render state for kTime, and the
// frame cached by one render.
struct Side {
  std::unique_ptr<HostModel> host;
  ClipID clip = 0;
  std::shared_ptr<FxTileableEffect> effect;
  FxPluginStateData state;
  RenderedFrame first;

  Side(FxEffectFactory factory, const std::string& project, const char* what) {
    host = std::make_unique<HostModel>(std::move(factory));
    ClipSettings settings;
    settings.pictureWidth = kWidth;
    settings.pictureHeight = kHeight;
    settings.timing.fpsNumerator = 24;
    clip = host->addClip(settings);
    if (!host->userSetValue(clip, kTarvelParamAEComp, std::string("UHD")) ||
        !host->userSetValue(clip, kTarvelParamAEProject, project)) {
      fail(std::string("the clip ") + what + " could not be linked");
    }
    effect = host->effect(clip);
    first = host->renderFrame(
        clip, kTime, {.tiles = kTiles, .threads = kTiles, .format = RenderFormat::RGBA16Float});
    if (!first.ok) fail(std::string("the first render ") + what + " failed: " + first.failure);
    state = host->requestRenderState(clip, kTime).state;
    if (!state) fail(std::string("no render state ") + what);
  }
};

struct Rig {
  ServiceBench::HostLines lines;
  std::unique_ptr<aeside::TempProject> project;
  Tarvel::Testing::TempDir socketDir{"tarvel-bench-service"};
  std::unique_ptr<aeside::LinkServer> server;
  std::shared_ptr<EffectService> service;
  std::unique_ptr<Side> inProcess;
  std::unique_ptr<Side> throughService;
  std::shared_ptr<FxImageTile> source;
  std::vector<std::shared_ptr<FxImageTile>> destinations;
  ServiceBench::WorkerThreads renderThreads{kTiles};

  Rig() {
    std::string error;
    project = aeside::TempProject::create(
        R"({"comps":[{"name":"UHD","width":3840,"height":2160,"frameRate":24,"duration":10}]})",
        &error);
    if (!project) fail(error);
    aeside::ServerOptions options;
    options.socketPath = socketDir.file("s.sock");
    options.projectPath = project->file().string();
    options.watchInterval = std::chrono::milliseconds(0);
    server = aeside::LinkServer::start(options, &error);
    if (!server) fail(error);
    // The service inherits it, as it inherits the rest of this process's environment.
    ::setenv("TARVEL_SOCKET", options.socketPath.c_str(), 1);

    inProcess = std::make_unique<Side>(
        [](std::shared_ptr<PROAPIAccessing> api) -> std::shared_ptr<FxTileableEffect> {
          return TarvelFCPPlugIn::initWithAPIManager(api);
        },
        server->projectPath(), "in process");
    const auto effect = std::dynamic_pointer_cast<TarvelFCPPlugIn>(inProcess->effect);
    if (!effect || !effect->frameKey()) fail("the render in process drew no fetched frame");

    EffectServiceOptions serviceOptions;
    serviceOptions.program = EffectService::besideThisProgram("TarvelFCP");
    service = EffectService::create(std::move(serviceOptions));
    throughService =
        std::make_unique<Side>(service->factory(), server->projectPath(), "through the service");
    // The service drew the fetched frame too (a card would differ): the same pixels.
    if (throughService->first.bytes != inProcess->first.bytes) {
      fail("the service's first frame differs from the one rendered in process (" + lines.last() +
           ")");
    }

    const uint64_t device = defaultDeviceRegistryID();
    const FxRect image{0, 0, kWidth, kHeight};
    source = makeSourceTile(makeTestPicture(kWidth, kHeight, 0), device, kTime);
    for (const FxRect& tile : tileRects(image, kTiles, TileLayout::Bands)) {
      destinations.push_back(
          makeDestinationTile(image, tile, RenderFormat::RGBA16Float, device, kTime));
    }
    if (!source || destinations.size() != kTiles) fail("the tiles could not be made");
  }

  // Seconds for one frame: every tile drawn at once, each on its render thread.
  double render(const Side& side, bool* ok) {
    return BenchSummary::secondsOf([&] {
      renderThreads.run([&](unsigned t) {
        if (!side.effect->renderDestinationImage(destinations[t], {source}, side.state, kTime,
                                                 nullptr)) {
          *ok = false;
        }
      });
    });
  }
};

Rig& rig() {
  static Rig made;  // lives until the process ends, the service with it
  return made;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return ServiceBench::percentile(values, 0.5);
}

double mean(const std::vector<double>& values) {
  return std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}

// Times `once` for both sides, once each per iteration, so that a neighbour's load on the
// machine falls on both alike; the time the benchmark reports is the service's. Prints the
// medians and their ratio under `name`.
void timeInTurns(benchmark::State& state, const std::string& name, double target,
                 const std::function<double(const Side&, bool* ok)>& once) {
  Rig& r = rig();
  bool ok = true;
  // Warm: the service's lanes, the threads' caches.
  for (int i = 0; i < 3; ++i) {
    (void)once(*r.inProcess, &ok);
    (void)once(*r.throughService, &ok);
  }
  std::vector<double> inProcess;
  std::vector<double> throughService;
  const pid_t servicePid = r.service->status().processID;
  const long long faultsBefore = ServiceBench::minorFaults(servicePid);
  for (auto _ : state) {
    // Which goes first alternates: the second finds the caches as the first left them.
    if (inProcess.size() % 2 == 0) {
      inProcess.push_back(once(*r.inProcess, &ok));
      throughService.push_back(once(*r.throughService, &ok));
    } else {
      throughService.push_back(once(*r.throughService, &ok));
      inProcess.push_back(once(*r.inProcess, &ok));
    }
    state.SetIterationTime(throughService.back());
  }
  if (!ok) {
    state.SkipWithError(("a render failed: " + r.lines.last()).c_str());
    return;
  }
  const double faultsPerFrame =
      double(ServiceBench::minorFaults(servicePid) - faultsBefore) / double(throughService.size());
  const double peer = median(inProcess);
  const double candidate = median(throughService);
  state.counters["in_process_ms"] = peer * 1e3;
  state.counters["service_ms"] = candidate * 1e3;
  state.counters["ratio"] = candidate / peer;
  state.counters["service_faults_per_frame"] = faultsPerFrame;
  char line[400];
  std::snprintf(line, sizeof line,
                "through the service %.1f ms, in process %.1f ms (medians of %zu frames in "
                "turns; means %.1f and %.1f ms; %.0f page faults in the service per frame): "
                "ratio %.3f (target %.2f)",
                candidate * 1e3, peer * 1e3, throughService.size(), mean(throughService) * 1e3,
                mean(inProcess) * 1e3, faultsPerFrame, candidate / peer, target);
  BenchSummary::lines()[name] = line;
}

// The tiles alone, as the host's render threads call them: the same destination tiles and
// render state every frame.
void BM_Render4KThroughService(benchmark::State& state) {
  timeInTurns(state, "1 render 3840x2160, 4 tiles on 4 threads", 1.10,
              [](const Side& side, bool* ok) { return rig().render(side, ok); });
}
BENCHMARK(BM_Render4KThroughService)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(60);

// The whole frame as the host's renderFrame makes it: render state, image and tile bounds, the
// source and destination surfaces from the host's pools, the tiles, and the image read back.
void BM_RenderFrame4KThroughService(benchmark::State& state) {
  timeInTurns(state, "1 renderFrame 3840x2160 (host's whole frame), 4 tiles on 4 threads", 1.05,
              [](const Side& side, bool* ok) {
                RenderedFrame frame;
                const double seconds = BenchSummary::secondsOf([&] {
                  frame = side.host->renderFrame(
                      side.clip, kTime,
                      {.tiles = kTiles, .threads = kTiles, .format = RenderFormat::RGBA16Float});
                });
                if (!frame.ok) *ok = false;
                return seconds;
              });
}
BENCHMARK(BM_RenderFrame4KThroughService)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(30);

}  // namespace ServiceRender
