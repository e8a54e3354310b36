// The Send's pixel conversion at 1920x1080 on one thread against its floor, one memcpy of the
// output's bytes (8 a pixel), measured in the same run. The source is an RGfA surface and the
// output a b64a pixel buffer, as a Send has them. Pairs are timed alternately, best of the
// rounds, so that a noisy machine slows both sides alike; each pair prints its ratio as a
// counter and, at the end, as a line.
#include "BenchSummary.h"

#include <tarvel/send/TarvelSendPixels.h>
#include <tarvel/surface/CVPixelBuffer.h>
#include <tarvel/surface/IOSurface.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A frame like a clip's: smooth gradients with fine detail, a few values out of range.
// `alphaStyle` 0: opaque; 1: a soft-edged matte (opaque inside, transparent outside, fractional
// between); 2: fractional alpha everywhere (the worst case).
std::shared_ptr<IOSurface> makeSource(int alphaStyle) {
  auto surface = IOSurface::create(
      {.width = kWidth, .height = kHeight, .pixelFormat = kCVPixelFormatType_128RGBAFloat});
  if (!surface || surface->lock(0) != kIOReturnSuccess) fail("no source surface");
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    auto* p = reinterpret_cast<float*>(static_cast<std::uint8_t*>(surface->baseAddress()) +
                                       std::size_t(y) * surface->bytesPerRow());
    for (std::uint32_t x = 0; x < kWidth; ++x, p += 4) {
      noise = noise * 1664525u + 1013904223u;
      const float n = static_cast<float>(noise >> 8) * (1.0f / 16777216.0f);
      const float fx = static_cast<float>(x) / kWidth;
      const float fy = static_cast<float>(y) / kHeight;
      float a = 1.0f;
      if (alphaStyle == 1) {
        const float d = std::hypot(fx - 0.5f, fy - 0.5f) * 4.0f - 1.0f;  // edge at radius 0.25
        a = std::clamp(0.5f - d * 8.0f, 0.0f, 1.0f);
      } else if (alphaStyle == 2) {
        a = 0.05f + 0.9f * n;
      }
      p[0] = (fx * 1.2f - 0.05f + 0.02f * n) * a;
      p[1] = (fy + 0.1f * n) * a;
      p[2] = (0.5f * (fx + fy) * n) * a;
      p[3] = a;
    }
  }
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
void runPair(benchmark::State& state, const std::string& key, C&& candidate, F&& floor) {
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
  state.counters["ratio_to_floor"] = ratio;
  state.counters["best_ms"] = bestCandidate * 1e3;
  state.counters["floor_ms"] = bestFloor * 1e3;
  char line[256];
  std::snprintf(line, sizeof line, "ratio_to_floor %.2f (conversion %.2f ms, memcpy %.2f ms)",
                ratio, bestCandidate * 1e3, bestFloor * 1e3);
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

void runConversion(benchmark::State& state, const Tarvel::SendPixelConversion& conversion,
                   int style) {
  Frames& f = frames();
  const std::string label = std::string(Tarvel::sendPixelIsaName(conversion.isa())) +
                            (conversion.wide() ? " wide " : " narrow ") + styleName(style);
  state.SetLabel(label);
  runPair(
      state, "conversion vs memcpy, one thread, 1920x1080, " + label,
      [&] { convertFrame(conversion, *f.sources[style], *f.out); },
      [&] { copyOutput(*f.out, *f.copy); });
}

// The kernel a Send uses on this machine.
void BM_ConversionVsMemcpy(benchmark::State& state) {
  runConversion(state, Tarvel::SendPixelConversion::make(state.range(0) != 0),
                static_cast<int>(state.range(1)));
}
BENCHMARK(BM_ConversionVsMemcpy)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The fallback kernels for CPUs without the widest instructions, for comparison.
void BM_FallbackVsMemcpy(benchmark::State& state) {
  const auto isa = static_cast<Tarvel::SendPixelIsa>(state.range(0));
  const std::optional<Tarvel::SendPixelConversion> c = Tarvel::SendPixelConversion::make(true, isa);
  if (!c) {
    state.SkipWithError("not supported by this CPU");
    return;
  }
  runConversion(state, *c, 1);
}
BENCHMARK(BM_FallbackVsMemcpy)
    ->Arg(static_cast<int>(Tarvel::SendPixelIsa::Avx2))
    ->Arg(static_cast<int>(Tarvel::SendPixelIsa::Scalar))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return BenchSummary::runBenchmarks(argc, argv); }
