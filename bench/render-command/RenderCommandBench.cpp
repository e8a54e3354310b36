// `tarvel-host render --size 3840x2160 --tiles 4` as its users run it, against the same frames
// rendered alone (no files written), measured in turns in one run.
//
// Three ways to the same frames of a 3840x2160 comp of one After Effects stand-in (each frame
// a new comp time, so each is fetched), four tiles on four threads in RGBA16Float:
//   - the command: the tarvel-host program, its effect in the service program beside it,
//     writing each frame's EXR and preview PNG;
//   - the render alone through the service: a host with the effect in the service program,
//     rendering the frames one after another and writing nothing;
//   - the render alone in process: the same with the effect in this process.
// Time per frame is the time from the first frame's end to the last's, over the frames between
// (the command's frame lines mark a frame's end once its files are written): what a long run
// takes per frame, without the start of the programs and the first frame's warm-up.
#include <tarvel/aeside/LinkServer.h>
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/framememory/FrameMemory.h>
#include <tarvel/host/EffectService.h>
#include <tarvel/host/HostModel.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/testing/TempProject.h>

#include "BenchSummary.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace TarvelHost;
using Clock = std::chrono::steady_clock;

constexpr int32_t kWidth = 3840;
constexpr int32_t kHeight = 2160;
constexpr uint32_t kTiles = 4;
constexpr int kFrames = 13;  // per run: the first warms up, the other twelve are timed

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_render_command: %s\n", why.c_str());
  std::exit(1);
}

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A host with the effect on a clip linked to the comp, its source one still picture on one
// surface, as tarvel-host's clips are.
struct RenderAlone {
  std::unique_ptr<HostModel> host;
  ClipID clip = 0;

  RenderAlone(FxEffectFactory factory, const std::string& project, const char* what) {
    host = std::make_unique<HostModel>(std::move(factory));
    ClipSettings settings;
    settings.pictureWidth = kWidth;
    settings.pictureHeight = kHeight;
    settings.timing.fpsNumerator = 24;
    settings.timing.duration = CMTimeMake(240, 24);
    auto still = std::make_shared<HostPicture>();
    still->width = kWidth;
    still->height = kHeight;
    still->rgba.assign(std::size_t(kWidth) * kHeight * 4, 0.0f);
    std::shared_ptr<IOSurface> surface = makePictureSurface(*still);
    std::shared_ptr<const HostPicture> picture = std::move(still);
    settings.pictures = [picture, surface](const ClipFrameRequest& request) {
      return std::make_shared<HostImageTile>(picture, request.inputTime, kFxImageOrigin_TopLeft, 0,
                                             surface);
    };
    clip = host->addClip(std::move(settings));
    if (!host->userSetValue(clip, kTarvelParamAEComp, std::string("UHD")) ||
        !host->userSetValue(clip, kTarvelParamAEProject, project)) {
      fail(std::string("the clip ") + what + " could not be linked");
    }
    host->waitUntilIdle();
  }

  // Seconds per frame over frames first to first + kFrames - 1.
  double run(int first) {
    std::vector<Clock::time_point> ends;
    for (int k = first; k < first + kFrames; ++k) {
      const RenderedFrame frame = host->renderFrame(
          clip, CMTimeMake(k, 24),
          {.tiles = kTiles, .threads = kTiles, .format = RenderFormat::RGBA16Float});
      if (!frame.ok) fail("a render alone failed: " + frame.failure);
      ends.push_back(Clock::now());
    }
    return secondsBetween(ends.front(), ends.back()) / double(kFrames - 1);
  }
};

struct Rig {
  std::unique_ptr<aeside::TempProject> project;
  Tarvel::Testing::TempDir dir{"tarvel-bench-render-command"};
  std::unique_ptr<aeside::LinkServer> server;
  std::shared_ptr<EffectService> service;
  std::unique_ptr<RenderAlone> inProcess;
  std::unique_ptr<RenderAlone> throughService;
  std::string hostProgram = EffectService::besideThisProgram("tarvel-host");

  Rig() {
    std::string error;
    project = aeside::TempProject::create(
        R"({"comps":[{"name":"UHD","width":3840,"height":2160,"frameRate":24,"duration":10}]})",
        &error);
    if (!project) fail(error);
    aeside::ServerOptions options;
    options.socketPath = dir.file("s.sock");
    options.projectPath = project->file().string();
    server = aeside::LinkServer::start(options, &error);
    if (!server) fail(error);
    // tarvel-host and the services inherit it.
    ::setenv("TARVEL_SOCKET", options.socketPath.c_str(), 1);
    Log::setSyslogEnabled(false);

    inProcess = std::make_unique<RenderAlone>(
        [](std::shared_ptr<PROAPIAccessing> api) -> std::shared_ptr<FxTileableEffect> {
          return TarvelFCPPlugIn::initWithAPIManager(api);
        },
        server->projectPath(), "in process");
    EffectServiceOptions serviceOptions;
    serviceOptions.program = EffectService::besideThisProgram("TarvelFCP");
    service = EffectService::create(std::move(serviceOptions));
    throughService = std::make_unique<RenderAlone>(service->factory(), server->projectPath(),
                                                   "through the service");
  }

  // Seconds per frame of one tarvel-host run over frames first to first + kFrames - 1.
  double command(int first) {
    const std::string out = dir.file("out");
    const std::string line = "'" + hostProgram + "' render --comp UHD --project '" +
                             server->projectPath() + "' --size 3840x2160 --tiles 4 --frames " +
                             std::to_string(first) + "-" + std::to_string(first + kFrames - 1) +
                             " --out '" + out + "'";
    std::FILE* program = ::popen(line.c_str(), "r");
    if (program == nullptr) fail("cannot start " + hostProgram);
    std::vector<Clock::time_point> ends;
    char text[4096];
    while (std::fgets(text, sizeof text, program) != nullptr) {
      if (std::string_view(text).starts_with("frame ")) ends.push_back(Clock::now());
    }
    const int status = ::pclose(program);
    if (status != 0 || ends.size() != std::size_t(kFrames)) {
      fail("tarvel-host render ended with status " + std::to_string(status) + " after " +
           std::to_string(ends.size()) + " frame lines");
    }
    return secondsBetween(ends.front(), ends.back()) / double(kFrames - 1);
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_RenderCommand4K(benchmark::State& state) {
  static Rig rig;
  std::vector<double> command, throughService, inProcess;
  int round = 0;
  for (auto _ : state) {
    // The same frames for all three, a new set each round; who goes first turns.
    const int first = 1 + round * kFrames;
    double seconds[3] = {0, 0, 0};
    for (int turn = 0; turn < 3; ++turn) {
      const int which = (round + turn) % 3;
      seconds[which] = which == 0   ? rig.command(first)
                       : which == 1 ? rig.throughService->run(first)
                                    : rig.inProcess->run(first);
    }
    command.push_back(seconds[0]);
    throughService.push_back(seconds[1]);
    inProcess.push_back(seconds[2]);
    state.SetIterationTime(command.back());
    ++round;
  }
  const double c = median(command), s = median(throughService), p = median(inProcess);
  state.counters["command_ms"] = c * 1e3;
  state.counters["alone_service_ms"] = s * 1e3;
  state.counters["alone_in_process_ms"] = p * 1e3;
  char line[400];
  std::snprintf(line, sizeof line,
                "%.1f ms a frame, the render alone through the service %.1f ms (medians of %zu "
                "runs of %d frames in turns): ratio %.3f (target 1.25)",
                c * 1e3, s * 1e3, command.size(), kFrames - 1, c / s);
  BenchSummary::lines()["tarvel-host render 3840x2160, 4 tiles, files written"] = line;
  std::snprintf(line, sizeof line,
                "through the service %.1f ms a frame, in process %.1f ms (medians of %zu runs of "
                "%d frames in turns): ratio %.3f (target 1.10)",
                s * 1e3, p * 1e3, command.size(), kFrames - 1, s / p);
  BenchSummary::lines()["render alone 3840x2160, 4 tiles, one frame after another"] = line;
}
BENCHMARK(BM_RenderCommand4K)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: frame-sized blocks stay warm on the heap, as in the service.
  (void)Tarvel::Sys::retainFrameMemory();
  return BenchSummary::runBenchmarks(argc, argv);
}
