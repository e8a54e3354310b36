// The frame render's colour conversion on a 3840x2160 frame against its floor (one memcpy of
// the same bytes) and its peer (OpenColorIO's CPU processor with the same transform: an
// ExponentTransform 1.961 mirrored for negatives, then the Rec. 709 to Rec. 2020 matrix), all
// measured in the same run. Pairs are timed alternately, best of the rounds, so that a noisy
// machine slows both sides alike; each pair prints its ratio as a counter and, at the end, as
// a line.
#include <OpenColorIO/OpenColorIO.h>
#include "BenchPicture.h"
#include "BenchSummary.h"

#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <tarvel/dispatch/DispatchProcessorCount.h>
#include <tarvel/effect/TarvelColorConversion.h>
#include <tarvel/effect/TarvelColorTables.h>

namespace OCIO = OCIO_NAMESPACE;

namespace {

constexpr std::size_t kWidth = 3840;
constexpr std::size_t kHeight = 2160;
constexpr std::size_t kPixels = kWidth * kHeight;
constexpr std::size_t kBytes = kPixels * 16;

struct FreeDeleter {
  void operator()(float* p) const { std::free(p); }
};
using Frame = std::unique_ptr<float, FreeDeleter>;

// Page-aligned like a fetched frame's mapping, and touched so that no run pays first faults.
Frame makeFrame() {
  Frame f(static_cast<float*>(std::aligned_alloc(4096, kBytes)));
  if (!f) std::abort();
  std::memset(f.get(), 0, kBytes);
  return f;
}

// `alphaStyle` as TarvelBench::BenchAlpha: 0 opaque, 1 matte, 2 fractional.
Frame makeSource(int alphaStyle) {
  Frame f = makeFrame();
  TarvelBench::fillBenchPicture(f.get(), kWidth, kHeight, kWidth * 4,
                                static_cast<TarvelBench::BenchAlpha>(alphaStyle));
  return f;
}

struct Frames {
  Frame opaque = makeSource(0);
  Frame matte = makeSource(1);
  Frame fractional = makeSource(2);
  Frame out = makeFrame();
};

Frames& frames() {
  static Frames f;
  return f;
}

const Tarvel::ColorConversion& conversion(bool wide) {
  static const Tarvel::ColorConversion narrowConversion = Tarvel::ColorConversion::make(false);
  static const Tarvel::ColorConversion wideConversion = Tarvel::ColorConversion::make(true);
  return wide ? wideConversion : narrowConversion;
}

OCIO::ConstCPUProcessorRcPtr ocioProcessor() {
  OCIO::ConstConfigRcPtr config = OCIO::Config::CreateRaw();
  OCIO::ExponentTransformRcPtr exponent = OCIO::ExponentTransform::Create();
  const double power[4] = {Tarvel::ColorTables::kPower, Tarvel::ColorTables::kPower,
                           Tarvel::ColorTables::kPower, 1.0};
  exponent->setValue(power);
  exponent->setNegativeStyle(OCIO::NEGATIVE_MIRROR);
  OCIO::MatrixTransformRcPtr matrix = OCIO::MatrixTransform::Create();
  const double* m = Tarvel::ColorTables::kRec709To2020;
  const double m44[16] = {m[0], m[1], m[2], 0, m[3], m[4], m[5], 0,
                          m[6], m[7], m[8], 0, 0,    0,    0,    1};
  matrix->setMatrix(m44);
  OCIO::GroupTransformRcPtr group = OCIO::GroupTransform::Create();
  group->appendTransform(exponent);
  group->appendTransform(matrix);
  return config->getProcessor(group)->getDefaultCPUProcessor();
}

// Times `candidate` and `reference` alternately; reports the candidate's best time and the
// ratio of the best times.
template <class C, class R>
void runPair(benchmark::State& state, const std::string& key, const char* ratioName,
             bool candidateOverReference, C&& candidate, R&& reference) {
  double bestCandidate = 1e30;
  double bestReference = 1e30;
  for (auto _ : state) {
    const double c = BenchSummary::secondsOf(candidate);
    const double r = BenchSummary::secondsOf(reference);
    benchmark::ClobberMemory();
    bestCandidate = std::min(bestCandidate, c);
    bestReference = std::min(bestReference, r);
    state.SetIterationTime(c);
  }
  const double ratio =
      candidateOverReference ? bestCandidate / bestReference : bestReference / bestCandidate;
  state.counters[ratioName] = ratio;
  state.counters["best_ms"] = bestCandidate * 1e3;
  state.counters["peer_ms"] = bestReference * 1e3;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  char line[256];
  std::snprintf(line, sizeof line, "%s %.2f (kernel %.2f ms, %s %.2f ms)", ratioName, ratio,
                bestCandidate * 1e3, candidateOverReference ? "memcpy" : "OpenColorIO",
                bestReference * 1e3);
  BenchSummary::lines()[key] = line;
}

const float* sourceFor(int style) {
  Frames& f = frames();
  return style == 0 ? f.opaque.get() : style == 1 ? f.matte.get() : f.fractional.get();
}

std::string labelOf(const Tarvel::ColorConversion& c, int style) {
  return c.kernelName() + (c.wide() ? " wide" : " narrow") +
         (style == 0   ? " opaque"
          : style == 1 ? " matte"
                       : " fractional");
}

// One thread, against one memcpy of the same bytes. `which` tells the kernel the render uses
// from the same kernel measured as one of all targets, so that neither line replaces the other.
void runKernelVsMemcpy(benchmark::State& state, const Tarvel::ColorConversion& c, int style,
                       const char* which) {
  const float* src = sourceFor(style);
  float* dst = frames().out.get();
  const std::string label = labelOf(c, style);
  state.SetLabel(label);
  runPair(
      state, std::string("kernel vs memcpy, one thread, ") + which + label, "ratio_to_floor", true,
      [&] { c.apply(src, dst, kPixels); }, [&] { std::memcpy(dst, src, kBytes); });
}

// The kernel the render uses on this machine.
void BM_KernelVsMemcpy(benchmark::State& state) {
  runKernelVsMemcpy(state, conversion(state.range(0) != 0), static_cast<int>(state.range(1)),
                    "chosen: ");
}
BENCHMARK(BM_KernelVsMemcpy)
    ->ArgsProduct({{1, 0}, {0, 1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(12);

// The kernel on every target this processor runs (the ones other processors get), by its
// position in Simd::runnableTargets(), wide.
void BM_TargetVsMemcpy(benchmark::State& state) {
  const std::vector<Tarvel::Simd::Target> targets = Tarvel::Simd::runnableTargets();
  const auto index = static_cast<std::size_t>(state.range(0));
  if (index >= targets.size()) {
    state.SkipWithError("no such target on this processor");
    return;
  }
  const std::optional<Tarvel::ColorConversion> c =
      Tarvel::ColorConversion::make(true, targets[index]);
  if (!c) {
    state.SkipWithError("a runnable target without its kernel");
    return;
  }
  runKernelVsMemcpy(state, *c, static_cast<int>(state.range(1)), "target: ");
}
BENCHMARK(BM_TargetVsMemcpy)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);

// The hand-written kernels and the written-once kernel on the same target beside them, wide:
// its time against theirs.
Tarvel::Simd::Target targetOf(Tarvel::ColorKernelIsa isa) {
  switch (isa) {
    case Tarvel::ColorKernelIsa::Avx512:
      return HWY_AVX3;
    case Tarvel::ColorKernelIsa::Avx2:
      return HWY_AVX2;
    case Tarvel::ColorKernelIsa::Scalar:
      break;
  }
  return Tarvel::Simd::runnableTargets().back();
}

void BM_KernelVsHandWritten(benchmark::State& state) {
  const auto isa = static_cast<Tarvel::ColorKernelIsa>(state.range(0));
  const int style = static_cast<int>(state.range(1));
  const std::optional<Tarvel::ColorConversion> hand = Tarvel::ColorConversion::make(true, isa);
  const std::optional<Tarvel::ColorConversion> vector =
      Tarvel::ColorConversion::make(true, targetOf(isa));
  if (!hand || !vector) {
    state.SkipWithError("not supported by this CPU");
    return;
  }
  const float* src = sourceFor(style);
  float* dst = frames().out.get();
  double best = 1e30;
  double bestHand = 1e30;
  for (auto _ : state) {
    const double v = BenchSummary::secondsOf([&] { vector->apply(src, dst, kPixels); });
    const double h = BenchSummary::secondsOf([&] { hand->apply(src, dst, kPixels); });
    benchmark::ClobberMemory();
    best = std::min(best, v);
    bestHand = std::min(bestHand, h);
    state.SetIterationTime(v);
  }
  const std::string label = labelOf(*vector, style) + " vs " + hand->kernelName();
  state.SetLabel(label);
  state.counters["ratio_to_hand_written"] = best / bestHand;
  char line[256];
  std::snprintf(line, sizeof line,
                "ratio_to_hand_written %.2f (kernel %.2f ms, hand-written %.2f ms)",
                best / bestHand, best * 1e3, bestHand * 1e3);
  BenchSummary::lines()["kernel vs hand-written, one thread, " + label] = line;
}
BENCHMARK(BM_KernelVsHandWritten)
    ->ArgsProduct({{static_cast<int>(Tarvel::ColorKernelIsa::Avx512),
                    static_cast<int>(Tarvel::ColorKernelIsa::Avx2),
                    static_cast<int>(Tarvel::ColorKernelIsa::Scalar)},
                   {0, 1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6);

// One thread against OpenColorIO's processor (one thread too) on the opaque frame, where both
// apply the same transform.
void BM_KernelVsOpenColorIO(benchmark::State& state) {
  static const OCIO::ConstCPUProcessorRcPtr processor = ocioProcessor();
  float* src = frames().opaque.get();
  float* dst = frames().out.get();
  OCIO::PackedImageDesc srcDesc(src, kWidth, kHeight, 4);
  OCIO::PackedImageDesc dstDesc(dst, kWidth, kHeight, 4);
  const Tarvel::ColorConversion& c = conversion(true);
  state.SetLabel(c.kernelName());
  runPair(
      state, "OpenColorIO time / kernel time, wide opaque", "times_faster", false,
      [&] { c.apply(src, dst, kPixels); }, [&] { processor->apply(srcDesc, dstDesc); });
}
BENCHMARK(BM_KernelVsOpenColorIO)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The banded apply the render can use, on every hardware thread, against one memcpy.
void BM_BandsVsMemcpy(benchmark::State& state) {
  const float* src = frames().matte.get();
  float* dst = frames().out.get();
  const Tarvel::ColorConversion& c = conversion(true);
  const unsigned threads = Dispatch::activeProcessorCount();
  state.SetLabel(std::to_string(threads) + " threads");
  runPair(
      state, "kernel in bands on " + std::to_string(threads) + " threads vs memcpy, wide matte",
      "ratio_to_floor", true,
      [&] { c.applyRows(src, kWidth, dst, kWidth, kWidth, kHeight, threads); },
      [&] { std::memcpy(dst, src, kBytes); });
}
BENCHMARK(BM_BandsVsMemcpy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(12);

// How far OpenColorIO's default (fast power) processor and the kernel differ on the opaque
// frame: a check that the two really apply the same transform.
void printAgreement() {
  const OCIO::ConstCPUProcessorRcPtr processor = ocioProcessor();
  const float* src = frames().opaque.get();
  Frame ocio = makeFrame();
  std::memcpy(ocio.get(), src, kBytes);
  OCIO::PackedImageDesc desc(ocio.get(), kWidth, kHeight, 4);
  processor->apply(desc);
  float* ours = frames().out.get();
  conversion(true).apply(src, ours, kPixels);
  double worst = 0;
  for (std::size_t i = 0; i < kPixels * 4; ++i) {
    const double scale = std::max(std::fabs(static_cast<double>(ours[i])), 1e-3);
    worst = std::max(worst, std::fabs(static_cast<double>(ours[i]) - ocio.get()[i]) / scale);
  }
  std::printf("OpenColorIO vs kernel on the opaque frame: largest relative difference %.2e\n",
              worst);
}

}  // namespace

int main(int argc, char** argv) { return BenchSummary::runBenchmarks(argc, argv, printAgreement); }
