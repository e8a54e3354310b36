// The memory an 8192x8192 frame takes to render in four tiles at once, against its floor, both
// measured in one run.
//
// The case: a clip linked to an 8192x8192 comp, its frame fetched inline by the first of four
// tiles (bands of 8192x2048, RGBA16Float) rendered on four threads at once, as a host renders a
// big frame. The After Effects stand-in runs in a child process, so that its own copy of the
// frame is not counted here, and the source image is 8192x8192 in its bounds only (the render
// never reads the source's pixels).
//
// Peak: the high-water mark of this process's resident memory (VmHWM, reset just before the
// render through /proc/self/clear_refs) less what was resident then. Floor: the cached frame
// alone (8192 x 8192 x 16 bytes), measured as what stays resident once the render is over and
// its destination tiles are gone, which is only that frame, held by the instance for the next
// render. (Unlike the service, this program leaves glibc to give big blocks back at free, so
// that what the render frees leaves the resident set.)
#include "MemoryBenchSupport.h"

#include <tarvel/aeside/LinkServer.h>
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/host/HostModel.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/testing/TempProject.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace TarvelHost;

constexpr int32_t kSide = 8192;
constexpr uint32_t kTiles = 4;
constexpr double kMiB = 1024.0 * 1024.0;
const CMTime kTime = CMTimeMake(12, 24);

using MemoryBench::fail;

// A field of /proc/self/status ("VmHWM", "VmRSS") in bytes.
uint64_t statusBytes(const char* field) {
  return MemoryBench::procBytes("/proc/self/status", field);
}

// Renders the four tiles on four threads at once; false when one failed.
bool renderTiles(TarvelFCPPlugIn& effect, const FxPluginStateData& state,
                 const std::shared_ptr<FxImageTile>& source,
                 const std::vector<std::shared_ptr<HostSurfaceTile>>& destinations) {
  std::vector<char> ok(destinations.size(), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < destinations.size(); ++t) {
    threads.emplace_back([&, t] {
      ok[t] = effect.renderDestinationImage(destinations[t], {source}, state, kTime, nullptr);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const char tileOk : ok) {
    if (!tileOk) return false;
  }
  return true;
}

}  // namespace

int main() {
  Log::setSyslogEnabled(false);
  std::string error;
  const auto project = aeside::TempProject::create(
      R"({"comps":[{"name":"Big","width":8192,"height":8192,"frameRate":24,"duration":2}]})",
      &error);
  if (!project) fail(error);
  const std::string socketPath = (project->dir() / "s.sock").string();
  // Before any thread of this process exists.
  int stop = -1;
  const pid_t server = MemoryBench::startServer(socketPath, project->file().string(),
                                                aeside::ServerOptions{}.cacheBytes, &stop);
  ::setenv("TARVEL_SOCKET", socketPath.c_str(), 1);

  uint64_t peak = 0;
  uint64_t floor = 0;
  {
    HostModel host([](std::shared_ptr<PROAPIAccessing> api) -> std::shared_ptr<FxTileableEffect> {
      return TarvelFCPPlugIn::initWithAPIManager(api);
    });
    ClipSettings settings;
    settings.pictureWidth = kSide;
    settings.pictureHeight = kSide;
    settings.timing.fpsNumerator = 24;
    const ClipID clip = host.addClip(settings);
    (void)host.userSetValue(clip, 3, std::string("Big"));
    (void)host.userSetValue(clip, 4, project->file().string());
    const auto effect = std::dynamic_pointer_cast<TarvelFCPPlugIn>(host.effect(clip));
    const RenderStateResult state = host.requestRenderState(clip, kTime);
    if (!effect || !state.ok) fail("no render state");

    const uint64_t device = defaultDeviceRegistryID();
    const FxRect image{0, 0, kSide, kSide};
    const auto surface = makePictureSurface(makeTestPicture(1, 1, 0));
    const auto source = std::make_shared<HostSurfaceTile>(image, image, surface, device, kTime,
                                                          kFxImageOrigin_TopLeft);
    std::vector<std::shared_ptr<HostSurfaceTile>> destinations;
    for (const FxRect& tile : tileRects(image, kTiles, TileLayout::Bands)) {
      destinations.push_back(
          makeDestinationTile(image, tile, RenderFormat::RGBA16Float, device, kTime));
      if (!destinations.back()) fail("no destination tile");
    }

    const uint64_t before = statusBytes("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    if (!renderTiles(*effect, state.state, source, destinations)) fail("a tile render failed");
    peak = statusBytes("VmHWM") - before;
    destinations.clear();
    const uint64_t after = statusBytes("VmRSS");
    floor = after > before ? after - before : 0;
    if (!effect->frameKey()) fail("the frame was not cached");
  }

  ::close(stop);
  int status = 0;
  ::waitpid(server, &status, 0);

  const double frameMiB = double(kSide) * kSide * 16 / kMiB;
  std::printf("peak %.0f MiB, floor %.0f MiB (the cached frame alone: %.0f MiB)\n", peak / kMiB,
              floor / kMiB, frameMiB);
  if (floor > 0) std::printf("ratio to floor: %.2f\n", double(peak) / double(floor));
  return 0;
}
