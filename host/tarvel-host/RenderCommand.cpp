// tarvel-host render: frames A to B of a clip through the effect, in tiles on threads, each
// destination image written to the output folder, a line per frame and a summary on standard
// output, a progress bar on a terminal.
//
// A frame's files are written on a thread of their own while the next frame renders, so the
// run keeps up with the effect; at most two frames are held at once (one being written, one
// rendered), and each frame's line comes once its files are written, in frame order.
#include "Commands.h"
#include "Console.h"
#include "EffectLog.h"
#include "EffectSession.h"
#include "FrameFailure.h"
#include "FrameFiles.h"
#include "HostArguments.h"

#include <tarvel/host/HostRender.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <system_error>

namespace TarvelHostTool {
namespace {

using TarvelHost::RenderedFrame;
using TarvelHost::RenderFormat;
using TarvelHost::TileLayout;

constexpr std::uint32_t kMaxTiles = 256;
constexpr std::uint32_t kMaxThreads = 256;
// Tiles drawn at once unless --threads says otherwise: the effect keeps five command queues
// per GPU and format and refuses a tile that finds none free.
constexpr std::uint32_t kDefaultMaxThreads = 4;

struct RenderRequest {
  ClipSpec clip;
  FrameRange frames;
  TarvelHost::RenderOptions options;
  FrameFileOptions files;
  bool log = false;
  bool syslog = false;
};

RenderFormat parseFormat(const std::string& text) {
  if (text == "rgba32f") return RenderFormat::RGBA32Float;
  if (text == "rgba16f") return RenderFormat::RGBA16Float;
  if (text == "bgra8") return RenderFormat::BGRA8Unorm;
  usageError("--format must be rgba32f, rgba16f or bgra8: '" + text + "'");
}

TileLayout parseLayout(const std::string& text) {
  if (text == "bands") return TileLayout::Bands;
  if (text == "grid") return TileLayout::Grid;
  usageError("--layout must be bands or grid: '" + text + "'");
}

RenderRequest parseRequest(int argc, char** argv, int first) {
  const Arguments args(argc, argv, first,
                       {{"comp"},
                        {"project"},
                        {"size"},
                        {"rate"},
                        {"effect-start"},
                        {"frames"},
                        {"tiles"},
                        {"threads"},
                        {"layout"},
                        {"format"},
                        {"out"},
                        {"rec2020", false},
                        {"raw", false},
                        {"log", false},
                        {"syslog", false},
                        {"in-process", false},
                        {"fault-no-source-surface", false}},
                       false);
  RenderRequest r;
  r.clip.comp = args.required("comp");
  r.clip.project = args.option("project").value_or("");
  r.clip.size = parseSize(args.required("size"), "size");
  if (auto rate = args.option("rate")) r.clip.rate = parseRate(*rate, "rate");
  if (auto start = args.option("effect-start"))
    r.clip.effectStart = parseTime(*start, "effect-start");
  r.frames = parseFrames(args.required("frames"), "frames");
  r.clip.frames = r.frames.last + 1;
  r.clip.rec2020 = args.flag("rec2020");
  r.clip.sourceSurface = !args.flag("fault-no-source-surface");
  r.options.sourceSurface = r.clip.sourceSurface;

  r.options.tiles = 1;
  if (auto tiles = args.option("tiles"))
    r.options.tiles = parseCount(*tiles, "tiles", 1, kMaxTiles);
  r.options.threads = std::min(r.options.tiles, kDefaultMaxThreads);
  if (auto threads = args.option("threads")) {
    r.options.threads = parseCount(*threads, "threads", 1, kMaxThreads);
  }
  r.options.layout = parseLayout(args.option("layout").value_or("bands"));
  r.options.format = parseFormat(args.option("format").value_or("rgba16f"));

  r.files.folder = args.required("out");
  if (r.files.folder.empty()) usageError("--out needs a folder");
  r.files.raw = args.flag("raw");
  r.files.rec2020 = r.clip.rec2020;
  r.log = args.flag("log");
  r.clip.placement = {args.flag("in-process"), args.flag("syslog")};
  r.syslog = args.flag("syslog");
  return r;
}

std::string timeText(CMTime t) {
  return std::to_string(static_cast<long long>(t.value)) + "/" + std::to_string(t.timescale);
}

std::string countsText(const LogCounts& c) {
  return "fetches " + std::to_string(c.fetches) + ", cache hits " + std::to_string(c.cacheHits()) +
         ", cards " + std::to_string(c.cards);
}

// The files of one frame, written on a thread of their own.
struct WrittenFiles {
  std::vector<std::string> paths;
  double milliseconds = 0;
};

// A rendered frame whose files are being written: what its line says once they are.
struct FrameInWriting {
  std::int64_t frame = 0;
  CMTime time = kCMTimeZero;
  LogCounts counts;
  std::string cardMessage;
  double renderMilliseconds = 0;
  std::future<WrittenFiles> files;  // throws what writing threw
};

std::future<WrittenFiles> writeInBackground(const FrameFileOptions& options, std::int64_t frame,
                                            RenderedFrame rendered) {
  return std::async(std::launch::async, [&options, frame, rendered = std::move(rendered)] {
    const auto start = std::chrono::steady_clock::now();
    WrittenFiles written;
    written.paths = writeFrameFiles(options, frame, rendered);
    written.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return written;
  });
}

}  // namespace

int runRender(int argc, char** argv, int first) {
  const RenderRequest request = parseRequest(argc, argv, first);

  std::error_code made;
  std::filesystem::create_directories(request.files.folder, made);
  if (made || !std::filesystem::is_directory(request.files.folder)) {
    throw RunFailure{"cannot make the output folder " + request.files.folder +
                     (made ? ": " + made.message() : std::string())};
  }

  prepareFrameFiles();
  Console console;
  EffectLog log(console, request.log, request.syslog);
  LogCounts total;
  double renderMilliseconds = 0;
  double fileMilliseconds = 0;
  std::int64_t written = 0;
  const std::int64_t count = request.frames.count();
  {
    EffectSession session(request.clip);
    std::optional<FrameInWriting> writing;
    // Waits for the frame in writing, then prints its line (or throws what writing threw).
    auto finishWriting = [&] {
      if (!writing) return;
      FrameInWriting done = std::move(*writing);
      writing.reset();
      WrittenFiles files;
      try {
        files = done.files.get();
      } catch (...) {
        console.endProgress();
        throw;
      }
      fileMilliseconds += files.milliseconds;
      renderMilliseconds += done.renderMilliseconds;
      ++written;
      total.tiles += done.counts.tiles;
      total.fetches += done.counts.fetches;
      total.fetchFailures += done.counts.fetchFailures;
      total.cards += done.counts.cards;

      char timing[64];
      std::snprintf(timing, sizeof timing, "%.1f ms", done.renderMilliseconds);
      std::string line = "frame " + std::to_string(done.frame) + " at " + timeText(done.time) +
                         ": " + countsText(done.counts) + ", " + timing;
      if (done.counts.cards > 0) line += "; card: " + done.cardMessage;
      for (const std::string& path : files.paths) line += "\n  " + path;
      console.out(line);
      console.progress(progressText(written, count, renderMilliseconds / double(written)));
    };
    console.progress(progressText(0, count, 0));
    for (std::int64_t k = request.frames.first; k <= request.frames.last; ++k) {
      const CMTime time = session.frameTime(k);
      const LogCounts before = log.counts();
      RenderedFrame frame = session.host().renderFrame(session.clip(), time, request.options);
      const LogCounts counts = log.counts() - before;
      const std::string failure = frameFailure(frame);
      if (!failure.empty()) {
        finishWriting();  // the frame before keeps its files and its line
        console.endProgress();
        throw RunFailure{"frame " + std::to_string(k) + " at " + timeText(time) + ": " + failure +
                         (written > 0
                              ? " (" + std::to_string(written) + " frames written before it)"
                              : std::string())};
      }
      FrameInWriting next{k,
                          time,
                          counts,
                          counts.cards > 0 ? log.lastCardMessage() : std::string(),
                          frame.stats.totalMilliseconds,
                          {}};
      finishWriting();
      next.files = writeInBackground(request.files, k, std::move(frame));
      writing = std::move(next);
    }
    finishWriting();
    console.endProgress();
  }

  char summary[512];
  std::snprintf(
      summary, sizeof summary,
      "summary: %lld frame%s of %dx%d %s in %u tile%s on %u thread%s; %s; "
      "%.1f ms per frame to render, %.1f ms per frame to write; files in %s",
      static_cast<long long>(written), written == 1 ? "" : "s", request.clip.size.width,
      request.clip.size.height, TarvelHost::renderFormatName(request.options.format),
      request.options.tiles, request.options.tiles == 1 ? "" : "s",
      std::min(request.options.threads, request.options.tiles),
      std::min(request.options.threads, request.options.tiles) == 1 ? "" : "s",
      countsText(total).c_str(), renderMilliseconds / double(std::max<std::int64_t>(written, 1)),
      fileMilliseconds / double(std::max<std::int64_t>(written, 1)), request.files.folder.c_str());
  console.out(summary);
  return kExitOk;
}

}  // namespace TarvelHostTool
