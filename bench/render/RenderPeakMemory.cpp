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

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  std::exit(1);
}

// A field of /proc/self/status ("VmHWM", "VmRSS") in bytes.
uint64_t statusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;
    }
  }
  fail(std::string("no ") + field + " in /proc/self/status");
}

// Starts the stand-in in a child process serving `projectFile` on `socketPath`, frames inline;
// returns once it listens. The child ends when `stop` (the write end kept here) is closed.
pid_t startServer(const std::string& socketPath, const std::string& projectFile, int* stop) {
  int ready[2];
  int hold[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) fail("no pipe");
  const pid_t child = ::fork();
  if (child < 0) fail("no fork");
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    aeside::ServerOptions options;
    options.socketPath = socketPath;
    options.projectPath = projectFile;
    options.watchInterval = std::chrono::milliseconds(0);
    options.shm = aeside::ShmPolicy::Never;
    std::string error;
    auto server = aeside::LinkServer::start(options, &error);
    if (!server) {
      std::fprintf(stderr, "bench: the stand-in did not start: %s\n", error.c_str());
      ::_exit(1);
    }
    const char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    char none;
    while (::read(hold[0], &none, 1) > 0) {
    }
    server.reset();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char byte = 0;
  if (::read(ready[0], &byte, 1) != 1) fail("the stand-in did not start");
  ::close(ready[0]);
  *stop = hold[1];
  return child;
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
  const pid_t server = startServer(socketPath, project->file().string(), &stop);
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
