// The GPU stand-in's row stores at 1920x1080 on one thread, against one memcpy of their output
// in the same run: the store a texture uses, the store of every target this processor runs, and
// beside the hand-written AVX2 one while it exists. Pairs are timed alternately, best of the
// rounds; each prints its ratio as a counter and, at the end, as a line.
#include "BenchSummary.h"

#include <tarvel/metal/MTLPixelConversion.h>
#include <tarvel/simd/KernelTargets.h>

#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The summary keys below spell out 1920x1080 as plain text, so a change of size here has to be
// made there too.
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

// Four floats per pixel, built once on first use and then shared by every store. The fixed seed
// gives each run the same samples, and the range reaches past 0 and 1 on both sides, so about one
// sample in six lies outside the unit range. The first call comes from inside a timed store;
// taking the best round keeps that fill out of the ratio.
const std::vector<float>& picture() {
  static const std::vector<float> values = [] {
    std::vector<float> v(std::size_t(kWidth) * kHeight * 4);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(-0.1f, 1.1f);
    for (float& x : v) x = unit(random);
    return v;
  }();
  return values;
}

// Rows are packed without padding on both sides. At 8 bytes per pixel, row 1 starts at byte 15360
// of `out` and at float 7680 of the picture. `pixelBytes` must belong to the store's format, and
// `out` must already hold the whole frame.
void storeFrame(MTLStoreRowFunction store, std::vector<std::byte>& out, std::size_t pixelBytes) {
  const float* src = picture().data();
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    store(out.data() + std::size_t(y) * kWidth * pixelBytes, src + std::size_t(y) * kWidth * 4,
          kWidth);
  }
}

template <class C, class O>
void timePair(benchmark::State& state, const std::string& key, const char* otherName, C&& candidate,
              O&& other) {
  // Larger than any real time, so the first round replaces both.
  double best = 1e30;
  double bestOther = 1e30;
  for (auto _ : state) {
    const double c = BenchSummary::secondsOf(candidate);
    const double o = BenchSummary::secondsOf(other);
    // Makes the compiler treat the written buffers as observed, so the stores cannot be dropped as
    // dead.
    benchmark::ClobberMemory();
    best = std::min(best, c);
    bestOther = std::min(bestOther, o);
    // Only the candidate's time becomes the benchmark's own figure; the other side shows up in the
    // ratio alone.
    state.SetIterationTime(c);
  }
  // The two bests may come from different rounds: 2.0 and 2.4 ms against 1.6 and 1.5 ms gives 2.0
  // / 1.5 = 1.33.
  state.counters["ratio"] = best / bestOther;
  char line[200];
  std::snprintf(line, sizeof line, "ratio %.2f (ours %.2f ms, %s %.2f ms)", best / bestOther,
                best * 1e3, otherName, bestOther * 1e3);
  // A repeated key would overwrite the earlier line, so callers put the format and target into it.
  BenchSummary::lines()[key] = line;
}

const char* formatName(MTLPixelFormat format) {
  return format == MTLPixelFormatRGBA16Float ? "RGBA16Float" : "BGRA8Unorm";
}

// Any argument but 0 means BGRA8Unorm. A third format needs a case here and in formatName, which
// also has only two answers.
MTLPixelFormat formatOf(std::int64_t arg) {
  return arg == 0 ? MTLPixelFormatRGBA16Float : MTLPixelFormatBGRA8Unorm;
}

// which 0: the store a texture uses; 1 + i: target i of Simd::runnableTargets().
void BM_StoreVsMemcpy(benchmark::State& state) {
  const MTLPixelFormat format = formatOf(state.range(0));
  const auto which = std::size_t(state.range(1));
  const auto targets = Tarvel::Simd::runnableTargets();
  // Equality is valid because targets are counted from 1: with three targets, 0 to 3 run and 4 to
  // 6 are skipped.
  if (which > targets.size()) {
    state.SkipWithError("no such target on this processor");
    return;
  }
  const MTLStoreRowFunction store =
      which == 0 ? MTLStoreRowFunctionForPixelFormat(format)
                 : MTLStoreRowFunctionForPixelFormat(format, targets[which - 1]);
  const std::string name = which == 0 ? "chosen: " + Tarvel::Simd::targetName(targets.front())
                                      : "target: " + Tarvel::Simd::targetName(targets[which - 1]);
  const std::size_t pixelBytes = MTLPixelFormatBytesPerPixel(format);
  std::vector<std::byte> out(std::size_t(kWidth) * kHeight * pixelBytes);
  // Same size as the store's output, so memcpy moves exactly the bytes the store writes.
  std::vector<std::byte> copy(out.size());
  state.SetLabel(name);
  timePair(
      state,
      std::string("row store vs memcpy, one thread, 1920x1080, ") + formatName(format) + ", " +
          name,
      "memcpy", [&] { storeFrame(store, out, pixelBytes); },
      [&] { std::memcpy(copy.data(), out.data(), out.size()); });
}
// Seven values of `which` cover the chosen store and up to six targets; a seventh target would
// need another value.
BENCHMARK(BM_StoreVsMemcpy)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5, 6}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

void BM_StoreVsHandWritten(benchmark::State& state) {
  const MTLPixelFormat format = formatOf(state.range(0));
  const MTLStoreRowFunction hand = MTLHandWrittenStoreRowFunctionForPixelFormat(format);
  const MTLStoreRowFunction vector = MTLStoreRowFunctionForPixelFormat(format, HWY_AVX2);
  // Either lookup may come back null, and both stores are needed for a pair.
  if (hand == nullptr || vector == nullptr) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const std::size_t pixelBytes = MTLPixelFormatBytesPerPixel(format);
  std::vector<std::byte> out(std::size_t(kWidth) * kHeight * pixelBytes);
  std::vector<std::byte> other(out.size());
  timePair(
      state,
      std::string("row store vs hand-written, one thread, 1920x1080, ") + formatName(format) +
          ", avx2",
      "hand-written avx2", [&] { storeFrame(vector, out, pixelBytes); },
      [&] { storeFrame(hand, other, pixelBytes); });
}
BENCHMARK(BM_StoreVsHandWritten)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

}  // namespace

int main(int argc, char** argv) { return BenchSummary::runBenchmarks(argc, argv); }
