// The Send at 1920x1080, measured against its floor and its peer in the same run:
//   - the pixel conversion on one thread against one memcpy of the output's bytes (8 a pixel),
//     from an RGfA surface into a b64a pixel buffer, as a Send has them;
//   - a whole Send of 60 frames (the setup, 60 analyzeFrame calls from RGfA tiles, the
//     writer's finish) against the ffmpeg program encoding the same frames from raw 16-bit RGBA
//     into ProRes 4444 (prores_ks), at 1 and at 4 encoder threads on both sides.
// Pairs are timed alternately, best of the rounds, so that a noisy machine slows both sides
// alike; each pair prints its ratio as a counter and, at the end, as a line.
#include "BenchPicture.h"
#include "BenchSummary.h"

#include <TarvelFCPPlugInTestAccess.h>
#include <tarvel/avfoundation/AVAssetWriter.h>
#include <tarvel/avfoundation/AVAssetWriterInput.h>
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/fxplug/FxImageTile.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/send/TarvelSendPixels.h>
#include <tarvel/send/TarvelSendWriter.h>
#include <tarvel/simd/KernelTargets.h>
#include <tarvel/surface/CVPixelBuffer.h>
#include <tarvel/surface/IOSurface.h>
#include <tarvel/testing/TempDir.h>

#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_send: %s\n", what);
  std::exit(1);
}

// A frame like a clip's (the benchmarks' picture); `alphaStyle` as TarvelBench::BenchAlpha.
std::shared_ptr<IOSurface> makeSource(int alphaStyle, std::uint32_t seed = 12345) {
  auto surface = IOSurface::create(
      {.width = kWidth, .height = kHeight, .pixelFormat = kCVPixelFormatType_128RGBAFloat});
  if (!surface || surface->lock(0) != kIOReturnSuccess) fail("no source surface");
  TarvelBench::fillBenchPicture(static_cast<float*>(surface->baseAddress()), kWidth, kHeight,
                                surface->bytesPerRow() / sizeof(float),
                                static_cast<TarvelBench::BenchAlpha>(alphaStyle), seed);
  (void)surface->unlock(0);
  return surface;
}

std::shared_ptr<CVPixelBuffer> makeOutput() {
  std::shared_ptr<CVPixelBuffer> buffer;
  if (CVPixelBuffer::create(kWidth, kHeight, kCVPixelFormatType_64ARGB, &buffer) !=
      kCVReturnSuccess) {
    fail("no output buffer");
  }
  return buffer;
}

struct Frames {
  std::shared_ptr<IOSurface> sources[3] = {makeSource(0), makeSource(1), makeSource(2)};
  std::shared_ptr<CVPixelBuffer> out = makeOutput();
  std::shared_ptr<CVPixelBuffer> copy = makeOutput();
};

Frames& frames() {
  static Frames f;
  return f;
}

const char* styleName(int style) {
  return style == 0 ? "opaque" : style == 1 ? "matte" : "fractional";
}

// Times `candidate` and `floor` alternately; reports the candidate's best time and the ratio
// of the best times.
template <class C, class F>
void runPair(benchmark::State& state, const std::string& key, C&& candidate, F&& floor,
             const char* ratioName = "ratio_to_floor", const char* floorName = "memcpy") {
  double bestCandidate = 1e30;
  double bestFloor = 1e30;
  for (auto _ : state) {
    const double c = BenchSummary::secondsOf(candidate);
    const double f = BenchSummary::secondsOf(floor);
    benchmark::ClobberMemory();
    bestCandidate = std::min(bestCandidate, c);
    bestFloor = std::min(bestFloor, f);
    state.SetIterationTime(c);
  }
  const double ratio = bestCandidate / bestFloor;
  state.counters[ratioName] = ratio;
  state.counters["best_ms"] = bestCandidate * 1e3;
  state.counters["other_ms"] = bestFloor * 1e3;
  char line[256];
  std::snprintf(line, sizeof line, "%s %.2f (ours %.2f ms, %s %.2f ms)", ratioName, ratio,
                bestCandidate * 1e3, floorName, bestFloor * 1e3);
  BenchSummary::lines()[key] = line;
}

// One conversion of the whole frame into the pixel buffer, locked as the capture locks them.
void convertFrame(const Tarvel::SendPixelConversion& conversion, IOSurface& source,
                  CVPixelBuffer& out) {
  if (source.lock(kIOSurfaceLockReadOnly) != kIOReturnSuccess ||
      out.lockBaseAddress(0) != kCVReturnSuccess) {
    fail("cannot lock");
  }
  conversion.convertFrame(static_cast<const std::uint8_t*>(source.baseAddress()),
                          source.bytesPerRow(), true, static_cast<std::uint8_t*>(out.baseAddress()),
                          out.bytesPerRow(), kWidth, kHeight);
  (void)out.unlockBaseAddress(0);
  (void)source.unlock(kIOSurfaceLockReadOnly);
}

void copyOutput(CVPixelBuffer& from, CVPixelBuffer& to) {
  if (from.lockBaseAddress(kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess ||
      to.lockBaseAddress(0) != kCVReturnSuccess) {
    fail("cannot lock");
  }
  std::memcpy(to.baseAddress(), from.baseAddress(), from.dataSize());
  (void)to.unlockBaseAddress(0);
  (void)from.unlockBaseAddress(kCVPixelBufferLock_ReadOnly);
}

std::string labelOf(const Tarvel::SendPixelConversion& conversion, int style) {
  return conversion.kernelName() + (conversion.wide() ? " wide " : " narrow ") + styleName(style);
}

// `which` tells the kernel a Send uses from the same kernel measured as one of all targets, so
// that neither run's line replaces the other's.
void runConversion(benchmark::State& state, const Tarvel::SendPixelConversion& conversion,
                   int style, const char* which) {
  Frames& f = frames();
  const std::string label = labelOf(conversion, style);
  state.SetLabel(label);
  runPair(
      state, std::string("conversion vs memcpy, one thread, 1920x1080, ") + which + label,
      [&] { convertFrame(conversion, *f.sources[style], *f.out); },
      [&] { copyOutput(*f.out, *f.copy); });
}

// The kernel a Send uses on this machine.
void BM_ConversionVsMemcpy(benchmark::State& state) {
  runConversion(state, Tarvel::SendPixelConversion::make(state.range(0) != 0),
                static_cast<int>(state.range(1)), "chosen: ");
}
BENCHMARK(BM_ConversionVsMemcpy)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The kernel on every target this processor runs (the ones other processors get), by its
// position in Simd::runnableTargets().
void BM_TargetVsMemcpy(benchmark::State& state) {
  const std::vector<Tarvel::Simd::Target> targets = Tarvel::Simd::runnableTargets();
  const auto index = static_cast<std::size_t>(state.range(0));
  if (index >= targets.size()) {
    state.SkipWithError("no such target on this processor");
    return;
  }
  const std::optional<Tarvel::SendPixelConversion> c =
      Tarvel::SendPixelConversion::make(state.range(1) != 0, targets[index]);
  if (!c) fail("a runnable target without its kernel");
  runConversion(state, *c, static_cast<int>(state.range(2)), "target: ");
}
BENCHMARK(BM_TargetVsMemcpy)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}, {0, 1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);

// The hand-written kernels for the instruction sets they were written for, and the written-once
// kernel on the same target beside them: its time against theirs.
Tarvel::Simd::Target targetOf(Tarvel::SendPixelIsa isa) {
  switch (isa) {
    case Tarvel::SendPixelIsa::Avx512:
      return HWY_AVX3_DL;
    case Tarvel::SendPixelIsa::Avx2:
      return HWY_AVX2;
    case Tarvel::SendPixelIsa::Scalar:
      break;
  }
  return Tarvel::Simd::runnableTargets().back();
}

void BM_VectorVsHandWritten(benchmark::State& state) {
  const auto isa = static_cast<Tarvel::SendPixelIsa>(state.range(0));
  const bool wide = state.range(1) != 0;
  const int style = static_cast<int>(state.range(2));
  const std::optional<Tarvel::SendPixelConversion> hand =
      Tarvel::SendPixelConversion::make(wide, isa);
  const std::optional<Tarvel::SendPixelConversion> vector =
      Tarvel::SendPixelConversion::make(wide, targetOf(isa));
  if (!hand || !vector) {
    state.SkipWithError("not supported by this CPU");
    return;
  }
  Frames& f = frames();
  const std::string label = labelOf(*vector, style) + " vs " + hand->kernelName();
  state.SetLabel(label);
  runPair(
      state, "conversion vs hand-written, one thread, 1920x1080, " + label,
      [&] { convertFrame(*vector, *f.sources[style], *f.out); },
      [&] { convertFrame(*hand, *f.sources[style], *f.copy); }, "ratio_to_hand_written",
      "hand-written");
}
BENCHMARK(BM_VectorVsHandWritten)
    ->ArgsProduct({{static_cast<int>(Tarvel::SendPixelIsa::Avx512),
                    static_cast<int>(Tarvel::SendPixelIsa::Avx2),
                    static_cast<int>(Tarvel::SendPixelIsa::Scalar)},
                   {0, 1},
                   {0, 1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6);

// ----- A whole Send against the ffmpeg program ----------------------------------------------

constexpr int kSendFrames = 60;
// Distinct pictures, taken in turn: 60 of them would be 2 GB of surfaces.
constexpr int kPictures = 4;

// A tile the host hands the analysis pass: the whole picture on an RGfA surface, rows from the
// top.
class BenchTile final : public FxImageTile {
 public:
  explicit BenchTile(std::shared_ptr<IOSurface> surface) : surface_(std::move(surface)) {}
  FxRect imagePixelBounds() const override { return bounds(); }
  FxRect tilePixelBounds() const override { return bounds(); }
  std::shared_ptr<IOSurface> ioSurface() const override { return surface_; }
  uint64_t deviceRegistryID() const override { return 0; }
  std::shared_ptr<MTLTexture> metalTextureForDevice(
      const std::shared_ptr<MTLDevice>&) const override {
    return nullptr;
  }
  CMTime mediaTime() const override { return kCMTimeZero; }
  FxImageOrigin imageOrigin() const override { return kFxImageOrigin_TopLeft; }

 private:
  FxRect bounds() const { return {0, 0, int32_t(kWidth), int32_t(kHeight)}; }
  std::shared_ptr<IOSurface> surface_;
};

struct SendRig {
  Tarvel::Testing::TempDir folder{"tarvel-bench-send"};
  std::vector<std::shared_ptr<FxImageTile>> tiles;
  std::string raw;  // the same pictures as ffmpeg reads them: R, G, B, A, 16-bit big-endian

  SendRig() {
    std::ofstream out(folder.file("pictures.rgba64be"), std::ios::binary);
    std::vector<std::uint8_t> argb(std::size_t(kWidth) * 8);
    std::vector<std::uint8_t> rgba(argb.size());
    const Tarvel::SendPixelConversion conversion = Tarvel::SendPixelConversion::make(false);
    for (int i = 0; i < kPictures; ++i) {
      auto surface = makeSource(1, 777u + 31u * std::uint32_t(i));
      const auto* base = static_cast<const std::uint8_t*>(surface->baseAddress());
      for (std::uint32_t y = 0; y < kHeight; ++y) {
        conversion.convertRow(reinterpret_cast<const float*>(base + y * surface->bytesPerRow()),
                              argb.data(), kWidth);
        for (std::size_t p = 0; p < kWidth; ++p) {
          std::memcpy(&rgba[8 * p], &argb[8 * p + 2], 6);  // R, G, B
          std::memcpy(&rgba[8 * p + 6], &argb[8 * p], 2);  // A
        }
        out.write(reinterpret_cast<const char*>(rgba.data()), std::streamsize(rgba.size()));
      }
      tiles.push_back(std::make_shared<BenchTile>(std::move(surface)));
    }
    raw = folder.file("pictures.rgba64be");
  }
};

SendRig& sendRig() {
  static SendRig rig;
  return rig;
}

// One Send as the host drives it, the movie finished as the pass's cleanup finishes it; the
// movie is removed afterwards.
void runSend(int threads) {
  SendRig& rig = sendRig();
  const auto e = TarvelFCPPlugIn::initWithAPIManager(nullptr);
  if (!e) fail("no instance");
  TarvelSetSendWriterTuningForTesting({threads, {}});
  TarvelFCPPlugInTestAccess::setSendFolder(*e, rig.folder.file("Tarvel Media"));
  const CMTime frame = CMTimeMake(1, 30);
  FxError error;
  if (!e->setupAnalysisForTimeRange(
          CMTimeRangeMake(kCMTimeZero, CMTimeMultiply(frame, kSendFrames)), frame, &error)) {
    fail("the setup failed");
  }
  for (int i = 0; i < kSendFrames; ++i) {
    if (!e->analyzeFrame(rig.tiles[i % kPictures], CMTimeMultiply(frame, i), &error)) {
      fail("a frame was refused");
    }
  }
  e->sendInput()->markAsFinished();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  e->sendWriter()->finishWritingWithCompletionHandler([done] { done->set_value(); });
  finished.wait();
  if (e->sendWriter()->status() != AVAssetWriterStatusCompleted) fail("the movie failed");
  std::filesystem::remove(*e->sendPath());
  TarvelSetSendWriterTuningForTesting({});
}

void runFfmpeg(int threads) {
  SendRig& rig = sendRig();
  const std::string out = rig.folder.file("ffmpeg.mov");
  const std::string command =
      "ffmpeg -v error -y -f rawvideo -pix_fmt rgba64be -s 1920x1080 -r 30 -stream_loop " +
      std::to_string(kSendFrames / kPictures - 1) + " -i '" + rig.raw +
      "' -c:v prores_ks -profile:v 4444 -threads " + std::to_string(threads) + " '" + out + "'";
  if (std::system(command.c_str()) != 0) fail("ffmpeg failed");
  std::filesystem::remove(out);
}

void BM_SendVsFfmpeg(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  sendRig();
  state.SetLabel(std::to_string(threads) + " encoder threads");
  runPair(
      state,
      "a Send of 60 frames at 1920x1080 vs ffmpeg, " + std::to_string(threads) + " encoder threads",
      [&] { runSend(threads); }, [&] { runFfmpeg(threads); }, "ratio_to_ffmpeg", "ffmpeg");
}
BENCHMARK(BM_SendVsFfmpeg)
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // The effect's log lines would go to the system log by the thousand.
  Log::Capture quiet;
  return BenchSummary::runBenchmarks(argc, argv);
}
