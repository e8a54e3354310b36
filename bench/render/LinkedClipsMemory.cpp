// The memory of many clips linked to 1080p comps, with frames shared by the service's store
// against the same clips with a frame of their own each (the frame-memory setting off), both
// measured in one run.
//
// The cases: N clips linked to 10 comps of 1920x1080 (clip i to comp i % 10), each rendered
// once, then once more after their watches have settled (so that every clip shows the key it
// keeps), all clips alive at the end:
//  - "one time": every clip at the same time, so the clips of a comp show one frame;
//  - "own time": every clip at a time of its own, so every clip shows a frame of its own and
//    the store's budget (1 GiB) decides what is held.
// Each case runs in a child process of its own (this program again), with the setting in its
// environment, so that one case's heap does not carry into the next; the After Effects
// stand-in runs in a grandchild, so that its own frames are not counted. Frames come inline.
//
// Measured per case: the high-water mark of resident memory (VmHWM) and what is resident at the
// end (VmRSS), each less what was resident before the first clip, and the distinct frames the
// clips hold at the end. Beside the frames held, the peak carries the frame being fetched, the
// instances themselves and their tiles, and blocks the heap keeps for the next fetch. The peer is
// the unshared figure of the same clips; where the unshared case would not fit in this machine's
// memory (1000 clips hold some 33 GB), it is the unshared per-clip figure measured here at 200
// clips, times the clips, and the line says so.
#include "MemoryBenchSupport.h"

#include <tarvel/aeside/LinkServer.h>
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelFrameBudget.h>
#include <tarvel/effect/TarvelFrameStore.h>
#include <tarvel/framememory/FrameMemory.h>
#include <tarvel/host/HostModel.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/testing/TempProject.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace TarvelHost;

constexpr int kComps = 10;
constexpr int32_t kCompWidth = 1920;
constexpr int32_t kCompHeight = 1080;
constexpr uint64_t kFrameBytes = uint64_t(kCompWidth) * kCompHeight * 16;
// The clips' own pictures are small: the destination tiles are not what is measured.
constexpr int32_t kClipWidth = 192;
constexpr int32_t kClipHeight = 108;
constexpr double kMiB = 1024.0 * 1024.0;

using MemoryBench::fail;
using MemoryBench::procBytes;

struct Figures {
  uint64_t peak = 0;      // bytes above the start
  uint64_t resident = 0;  // bytes above the start, at the end
  uint64_t fetches = 0;
  uint64_t frames = 0;  // distinct frames the clips hold at the end
  uint64_t frameBytes = 0;
};

// One case, in this process: `clips` clips, at one time or each at its own.
Figures runCase(int clips, bool ownTime) {
  Log::setSyslogEnabled(false);
  // As the service does at its start: frame-sized blocks stay on the heap for the next fetch.
  (void)Tarvel::Sys::retainFrameMemory();
  std::string project = R"({"comps":[)";
  for (int c = 0; c < kComps; ++c) {
    project += std::string(c ? "," : "") + R"({"name":"Comp )" + std::to_string(c) +
               R"(","width":1920,"height":1080,"frameRate":24,"duration":60})";
  }
  project += "]}";
  std::string error;
  const auto files = aeside::TempProject::create(project, &error);
  if (!files) fail(error);
  const std::string socketPath = (files->dir() / "s.sock").string();
  int stop = -1;
  const pid_t server =
      MemoryBench::startServer(socketPath, files->file().string(), uint64_t{512} << 20, &stop);
  ::setenv("TARVEL_SOCKET", socketPath.c_str(), 1);

  std::atomic<uint64_t> fetches{0};
  Log::setSink([&](std::string_view line) {
    if (line.rfind("TARVELFCP fetch ", 0) == 0) ++fetches;
  });

  Figures figures;
  {
    HostModel host([](std::shared_ptr<PROAPIAccessing> api) -> std::shared_ptr<FxTileableEffect> {
      return TarvelFCPPlugIn::initWithAPIManager(api);
    });
    const uint64_t before = procBytes("/proc/self/status", "VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    std::vector<ClipID> ids;
    ClipSettings settings;
    settings.pictureWidth = kClipWidth;
    settings.pictureHeight = kClipHeight;
    settings.timing.fpsNumerator = 24;
    for (int i = 0; i < clips; ++i) {
      ids.push_back(host.addClip(settings));
      (void)host.userSetValue(ids.back(), 3, "Comp " + std::to_string(i % kComps));
      (void)host.userSetValue(ids.back(), 4, files->file().string());
    }
    const auto renderAll = [&] {
      for (int i = 0; i < clips; ++i) {
        const CMTime time = CMTimeMake(ownTime ? i / kComps : 12, 24);
        const RenderedFrame frame = host.renderFrame(ids[size_t(i)], time);
        if (!frame.ok) fail("a render failed: " + frame.failure);
      }
    };
    renderAll();
    // The first watch ticks give the clips the comps' revisions and generations, which end
    // their keys: once they have, the keys stay.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    renderAll();
    const uint64_t hwm = procBytes("/proc/self/status", "VmHWM");
    const uint64_t rss = procBytes("/proc/self/status", "VmRSS");
    figures.peak = hwm > before ? hwm - before : 0;
    figures.resident = rss > before ? rss - before : 0;
    figures.fetches = fetches.load();
    std::set<const TarvelFrame*> held;
    for (const ClipID id : ids) {
      const auto effect = std::dynamic_pointer_cast<TarvelFCPPlugIn>(host.effect(id));
      const TarvelFrameRef frame = effect ? effect->framePixels() : nullptr;
      if (frame && held.insert(frame.get()).second) {
        figures.frameBytes += uint64_t(frame->width()) * uint64_t(frame->height()) * 16;
      }
    }
    figures.frames = held.size();
    if (TarvelFrameStore* store = TarvelFrameStore::process()) {
      if (store->bytes() != figures.frameBytes) fail("the store does not hold what the clips do");
    }
  }
  Log::setSink(nullptr);
  ::close(stop);
  int status = 0;
  ::waitpid(server, &status, 0);
  return figures;
}

// One case in a child process of this program with the setting at `budget`.
std::optional<Figures> runChild(const char* self, int clips, bool ownTime, const char* budget) {
  int out[2];
  if (::pipe(out) != 0) fail("no pipe");
  const pid_t child = ::fork();
  if (child < 0) fail("no fork");
  if (child == 0) {
    ::close(out[0]);
    ::dup2(out[1], STDOUT_FILENO);
    ::setenv(kTarvelFrameBudgetVariable, budget, 1);
    const std::string count = std::to_string(clips);
    ::execl(self, self, "--case", count.c_str(), ownTime ? "own" : "one", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  Figures f;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64, &f.peak,
                  &f.resident, &f.fetches, &f.frames, &f.frameBytes) != 5) {
    return std::nullopt;
  }
  return f;
}

void printRow(const char* label, int clips, const Figures& f) {
  std::printf("%-9s %5d clips  peak %6.0f MiB  resident %6.0f MiB  frames held %4" PRIu64
              " (%6.0f MiB)  fetches %5" PRIu64 "\n",
              label, clips, f.peak / kMiB, f.resident / kMiB, f.frames, f.frameBytes / kMiB,
              f.fetches);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--case") == 0) {
    const Figures f = runCase(std::atoi(argv[2]), std::strcmp(argv[3], "own") == 0);
    std::printf("%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", f.peak, f.resident,
                f.fetches, f.frames, f.frameBytes);
    return 0;
  }
  const char* self = "/proc/self/exe";
  const std::vector<int> counts = {200, 1000};
  std::printf("clips linked to %d comps of %dx%d (%.1f MiB a frame), budget %.0f MiB\n", kComps,
              kCompWidth, kCompHeight, kFrameBytes / kMiB, kTarvelDefaultFrameBudget / kMiB);

  // The unshared peer, measured where it fits (with a quarter of the available memory spare).
  const uint64_t available = procBytes("/proc/meminfo", "MemAvailable");
  std::optional<double> unsharedPerClip;
  std::vector<std::optional<Figures>> unshared;
  for (const int clips : counts) {
    if (uint64_t(clips) * kFrameBytes > available / 4 * 3) {
      std::printf("unshared   %5d clips  not run: %.0f MiB of frames would not fit in %.0f MiB\n",
                  clips, clips * kFrameBytes / kMiB, available / kMiB);
      unshared.push_back(std::nullopt);
      continue;
    }
    const auto f = runChild(self, clips, false, "off");
    if (!f) fail("the unshared case of " + std::to_string(clips) + " clips failed");
    printRow("unshared", clips, *f);
    unshared.push_back(f);
    if (!unsharedPerClip) unsharedPerClip = double(f->resident) / clips;
  }
  if (!unsharedPerClip) fail("no unshared case fits in this machine's memory");
  std::printf("unshared: %.1f MiB a clip\n", *unsharedPerClip / kMiB);

  for (const bool ownTime : {false, true}) {
    for (size_t k = 0; k < counts.size(); ++k) {
      const int clips = counts[k];
      const auto f = runChild(self, clips, ownTime, "");
      if (!f) fail("the shared case of " + std::to_string(clips) + " clips failed");
      printRow(ownTime ? "own time" : "one time", clips, *f);
      const bool measured = unshared[k].has_value();
      const double peer = measured ? double(unshared[k]->resident) : *unsharedPerClip * clips;
      std::printf(
          "  ratio to unshared%s: peak %.3f, resident %.3f; to the budget: frames held %.2f,"
          " peak %.2f\n",
          measured ? "" : " (its per-clip figure x clips)", f->peak / peer, f->resident / peer,
          double(f->frameBytes) / double(kTarvelDefaultFrameBudget),
          double(f->peak) / double(kTarvelDefaultFrameBudget));
    }
  }
  return 0;
}
