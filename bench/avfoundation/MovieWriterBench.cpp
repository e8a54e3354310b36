// The movie writer against its peer and its memory bound, measured in one run.
//
// Conversion: one 1920x1080 b64a frame into its four 10-bit planes on one thread, against one
// memcpy of the planes' bytes (8 a pixel), for the converter a movie uses, the converter on
// every target this processor runs.
//
// Speed: 60 frames of 1920x1080 b64a through the writer into a finished movie (from the
// writer's creation to its completion handler), at 1 and at 4 encoder threads, against the
// ffmpeg command line encoding the same pictures (rgba64be raw input, prores_ks at profile
// 4444, the same thread count), timed alternately in this run, best of the rounds. Both read
// from memory and write into /dev/shm. The pictures are 12 different frames made once (ramps,
// noise, transparent parts), taken in turn; the command line reads them from one raw file,
// looped.
//
// Memory: a 600-frame pass at 1920x1080 with the default encoder threads: the peak of the
// resident memory (VmHWM after a reset through /proc/self/clear_refs) less what was resident
// before, in a child process of its own, against the bound of the queue of 3 and a few frames:
// the floor, the same frames encoded without the writer (the encoder's own frames and buffers,
// prores_ks keeping an output buffer of its worst-case frame size per thread), measured the
// same way in the same run, plus the writer's three queued frames and the feeder's one.
#include "B64aToYuva.h"
#include "BenchSummary.h"
#include "ProResMovieFile.h"

#include <tarvel/avfoundation/AVAssetWriter.h>
#include <tarvel/avfoundation/AVAssetWriterInput.h>
#include <tarvel/avfoundation/AVAssetWriterInputPixelBufferAdaptor.h>
#include <tarvel/avfoundation/AVMediaFormat.h>
#include <tarvel/testing/TempDir.h>

#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kFrames = 60;
constexpr int kDistinctFrames = 12;
constexpr int kMemoryFrames = 600;
constexpr std::size_t kFrameBytes = std::size_t(kWidth) * kHeight * 8;
constexpr double kMiB = 1024.0 * 1024.0;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  std::exit(1);
}

std::uint64_t mix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  return z ^ (z >> 31);
}

// One picture as b64a bytes (A, R, G, B big-endian), rows without padding: colour ramps that
// move with `seed`, noise, a transparent band, an alpha ramp.
std::vector<std::uint8_t> makeFrame(std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(kFrameBytes);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::uint64_t noise = mix((std::uint64_t(seed) << 40) ^ (std::uint64_t(y) << 20) ^ x);
      auto around = [&](std::int64_t v, int shift) {
        return std::uint16_t(
            std::clamp<std::int64_t>(v + std::int64_t((noise >> shift) & 0x7FF) - 0x400, 0, 65535));
      };
      const std::int64_t across = std::int64_t((x + seed * 97) % kWidth) * 65535 / kWidth;
      const std::int64_t down = std::int64_t(y) * 65535 / kHeight;
      const std::uint16_t alpha = x < kWidth / 8 ? 0
                                  : x < kWidth / 4
                                      ? std::uint16_t((x - kWidth / 8) * 65535 / (kWidth / 8))
                                      : 65535;
      const std::uint16_t values[4] = {alpha, around(across, 0), around(down, 12),
                                       around((across + 65535 - down) / 2, 24)};
      std::uint8_t* p = &bytes[(std::size_t(y) * kWidth + x) * 8];
      for (int c = 0; c < 4; ++c) {
        p[2 * c] = std::uint8_t(values[c] >> 8);
        p[2 * c + 1] = std::uint8_t(values[c]);
      }
    }
  }
  return bytes;
}

const std::vector<std::vector<std::uint8_t>>& frames() {
  static const std::vector<std::vector<std::uint8_t>> made = [] {
    std::vector<std::vector<std::uint8_t>> all;
    for (int n = 0; n < kDistinctFrames; ++n) all.push_back(makeFrame(std::uint32_t(n)));
    return all;
  }();
  return made;
}

// The same pictures for the command line: R, G, B, A big-endian, one after the other.
void writeRawFile(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint8_t> rgba(kFrameBytes);
  for (const auto& frame : frames()) {
    for (std::size_t p = 0; p < kFrameBytes; p += 8) {
      std::memcpy(&rgba[p], &frame[p + 2], 6);  // R, G, B
      std::memcpy(&rgba[p + 6], &frame[p], 2);  // A
    }
    out.write(reinterpret_cast<const char*>(rgba.data()), std::streamsize(rgba.size()));
  }
  if (!out) fail("cannot write " + path);
}

// Writes `count` frames through the writer into `path`; fails the program when it cannot.
void writeMovie(const std::string& path, int threads, int count) {
  NSErrorRef error;
  auto writer = AVAssetWriter::assetWriterWithURL(path, AVFileTypeQuickTimeMovie, &error);
  if (!writer) fail("no writer");
  writer->setEncoderThreadCount(threads);
  auto input = AVAssetWriterInput::assetWriterInputWithMediaType(
      AVMediaTypeVideo,
      {.codec = AVVideoCodecTypeAppleProRes4444,
       .width = kWidth,
       .height = kHeight,
       .colorProperties = {AVVideoColorPrimaries_ITU_R_709_2, AVVideoTransferFunction_ITU_R_709_2,
                           AVVideoYCbCrMatrix_ITU_R_709_2}});
  input->setExpectsMediaDataInRealTime(false);
  auto adaptor =
      AVAssetWriterInputPixelBufferAdaptor::assetWriterInputPixelBufferAdaptorWithAssetWriterInput(
          input, {.width = kWidth, .height = kHeight, .pixelFormat = kCVPixelFormatType_64ARGB});
  writer->addInput(input);
  if (!writer->startWriting()) fail("writing did not start");
  writer->startSessionAtSourceTime(kCMTimeZero);
  const auto pool = adaptor->pixelBufferPool();
  for (int n = 0; n < count; ++n) {
    while (!input->isReadyForMoreMediaData()) {
      if (writer->status() != AVAssetWriterStatusWriting) fail("the writer failed");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::shared_ptr<CVPixelBuffer> buffer;
    if (pool->createPixelBuffer(&buffer) != kCVReturnSuccess ||
        buffer->lockBaseAddress(0) != kCVReturnSuccess) {
      fail("no pixel buffer");
    }
    const auto& frame = frames()[std::size_t(n % kDistinctFrames)];
    auto* base = static_cast<std::uint8_t*>(buffer->baseAddress());
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      std::memcpy(base + std::size_t(buffer->bytesPerRow()) * y,
                  &frame[std::size_t(y) * kWidth * 8], kWidth * 8);
    }
    (void)buffer->unlockBaseAddress(0);
    if (!adaptor->appendPixelBuffer(buffer, CMTimeMake(n, 30))) fail("append refused");
  }
  input->markAsFinished();
  std::promise<void> done;
  writer->finishWritingWithCompletionHandler([&] { done.set_value(); });
  done.get_future().wait();
  if (writer->status() != AVAssetWriterStatusCompleted) fail("the movie was not finished");
}

void runCli(const std::string& raw, const std::string& out, int threads) {
  const std::string command =
      "ffmpeg -nostdin -v error -f rawvideo -pix_fmt rgba64be -s 1920x1080 -r 30 "
      "-stream_loop -1 -i '" +
      raw + "' -frames:v " + std::to_string(kFrames) + " -c:v prores_ks -profile:v 4444 -threads " +
      std::to_string(threads) + " -y '" + out + "'";
  if (std::system(command.c_str()) != 0) fail("ffmpeg failed: " + command);
}

void BM_WriterVsFfmpegCli(benchmark::State& state) {
  const int threads = int(state.range(0));
  Tarvel::Testing::TempDir dir("tarvel-moviebench", "/dev/shm");
  const std::string raw = dir.file("frames.rgba64be");
  writeRawFile(raw);
  double bestOurs = 1e30;
  double bestCli = 1e30;
  int round = 0;
  for (auto _ : state) {
    const std::string ours = dir.file("ours" + std::to_string(round) + ".mov");
    const std::string cli = dir.file("cli" + std::to_string(round) + ".mov");
    ++round;
    const double oursSeconds = BenchSummary::secondsOf([&] { writeMovie(ours, threads, kFrames); });
    const double cliSeconds = BenchSummary::secondsOf([&] { runCli(raw, cli, threads); });
    std::filesystem::remove(ours);
    std::filesystem::remove(cli);
    bestOurs = std::min(bestOurs, oursSeconds);
    bestCli = std::min(bestCli, cliSeconds);
    state.SetIterationTime(oursSeconds);
  }
  state.counters["ratio_to_cli"] = bestOurs / bestCli;
  char line[200];
  std::snprintf(line, sizeof line,
                "%d frames: writer %.2f s, ffmpeg command line %.2f s, ratio ours/CLI %.3f",
                kFrames, bestOurs, bestCli, bestOurs / bestCli);
  BenchSummary::lines()["1920x1080 ProRes 4444, " + std::to_string(threads) + " encoder thread" +
                        (threads == 1 ? "" : "s")] = line;
}
// Best of two rounds at one thread (about 25 s a pass), of four at four threads.
BENCHMARK(BM_WriterVsFfmpegCli)->Arg(1)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(BM_WriterVsFfmpegCli)->Arg(4)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(4);

// ----- The b64a to Y'CbCrA conversion -----------------------------------------------------

struct PlaneFrame {
  std::vector<std::uint16_t> words = std::vector<std::uint16_t>(std::size_t(kWidth) * kHeight * 4);
  YuvaPlanes planes() {
    YuvaPlanes p;
    for (int k = 0; k < 4; ++k) {
      p.base[k] = words.data() + std::size_t(k) * kWidth * kHeight;
      p.stride[k] = kWidth;
    }
    return p;
  }
};

void convertWith(B64aRowConverter converter, PlaneFrame& out) {
  const auto* src = reinterpret_cast<const std::byte*>(frames()[0].data());
  const YuvaPlanes planes = out.planes();
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    const YuvaRow row{planes.base[0] + planes.stride[0] * y, planes.base[1] + planes.stride[1] * y,
                      planes.base[2] + planes.stride[2] * y, planes.base[3] + planes.stride[3] * y};
    converter(src + std::size_t(y) * kWidth * 8, kWidth, row);
  }
}

// Times `candidate` and `other` alternately, best of the rounds; prints the ratio.
template <class C, class O>
void timeConversion(benchmark::State& state, const std::string& key, const char* otherName,
                    C&& candidate, O&& other) {
  double best = 1e30;
  double bestOther = 1e30;
  for (auto _ : state) {
    const double c = BenchSummary::secondsOf(candidate);
    const double o = BenchSummary::secondsOf(other);
    benchmark::ClobberMemory();
    best = std::min(best, c);
    bestOther = std::min(bestOther, o);
    state.SetIterationTime(c);
  }
  state.counters["ratio"] = best / bestOther;
  char line[200];
  std::snprintf(line, sizeof line, "ratio %.2f (ours %.2f ms, %s %.2f ms)", best / bestOther,
                best * 1e3, otherName, bestOther * 1e3);
  BenchSummary::lines()[key] = line;
}

// conversion 0: the converter a movie uses; 1 + i: target i of Simd::runnableTargets().
B64aRowConverter converterOf(std::size_t which, std::string& name) {
  const auto targets = Tarvel::Simd::runnableTargets();
  if (which == 0) {
    name = "chosen: " + Tarvel::Simd::targetName(targets.front());
    return chosenB64aRowConverter();
  }
  if (which <= targets.size()) {
    name = "target: " + Tarvel::Simd::targetName(targets[which - 1]);
    return b64aRowConverterForTarget(targets[which - 1]);
  }
  return nullptr;
}

void BM_B64aToYuvaVsMemcpy(benchmark::State& state) {
  std::string name;
  const B64aRowConverter converter = converterOf(std::size_t(state.range(0)), name);
  if (converter == nullptr || state.range(0) > 7) {
    state.SkipWithError("not on this processor");
    return;
  }
  static PlaneFrame out, copy;
  state.SetLabel(name);
  timeConversion(
      state, "b64a to Y'CbCrA vs memcpy, one thread, 1920x1080, " + name, "memcpy",
      [&] { convertWith(converter, out); },
      [&] { std::memcpy(copy.words.data(), out.words.data(), out.words.size() * 2); });
}
BENCHMARK(BM_B64aToYuvaVsMemcpy)
    ->DenseRange(0, 7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// A field of /proc/self/status ("VmHWM", "VmRSS") in bytes.
std::uint64_t statusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;
    }
  }
  fail(std::string("no ") + field + " in /proc/self/status");
}

// The floor: the same frames through the movie file alone, on the calling thread, with one
// source buffer refilled for each frame: the encoder's frames and buffers, the conversion's
// one source frame and the muxer, without the writer's queue, feeder and threads.
void encodeWithoutTheWriter(const std::string& path, int threads, int count) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  int averror = 0;
  auto file = ProResMovieFile::open(
      std::move(fd), path,
      {.width = kWidth,
       .height = kHeight,
       .colorProperties = {AVVideoColorPrimaries_ITU_R_709_2, AVVideoTransferFunction_ITU_R_709_2,
                           AVVideoYCbCrMatrix_ITU_R_709_2},
       .encoderThreads = threads},
      &averror);
  if (!file) fail("the movie file does not open");
  std::shared_ptr<CVPixelBuffer> source;
  if (CVPixelBuffer::create(kWidth, kHeight, kCVPixelFormatType_64ARGB, &source) !=
      kCVReturnSuccess) {
    fail("no source buffer");
  }
  for (int n = 0; n < count; ++n) {
    if (source->lockBaseAddress(0) != kCVReturnSuccess) fail("no lock");
    const auto& frame = frames()[std::size_t(n % kDistinctFrames)];
    auto* base = static_cast<std::uint8_t*>(source->baseAddress());
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      std::memcpy(base + std::size_t(source->bytesPerRow()) * y,
                  &frame[std::size_t(y) * kWidth * 8], kWidth * 8);
    }
    (void)source->unlockBaseAddress(0);
    if (file->encode(source, n, 30) < 0) fail("a frame was not encoded");
  }
  if (file->finish() < 0) fail("the movie was not finished");
}

// How much the resident memory of a child process grows at its peak while it runs `pass`:
// a process of its own, so that neither pass finds the heap the other one left.
double peakGrowthInChild(const std::function<void()>& pass) {
  int result[2];
  if (::pipe(result) != 0) fail("no pipe");
  const pid_t child = ::fork();
  if (child < 0) fail("no fork");
  if (child == 0) {
    ::close(result[0]);
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";  // the high-water mark starts again from here
    }
    const std::uint64_t before = statusBytes("VmRSS");
    pass();
    const std::uint64_t peak = statusBytes("VmHWM");
    const double grown = double(peak > before ? peak - before : 0);
    (void)!::write(result[1], &grown, sizeof grown);
    ::_exit(0);
  }
  ::close(result[1]);
  double grown = -1;
  const bool read = ::read(result[0], &grown, sizeof grown) == sizeof grown;
  ::close(result[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the memory pass failed");
  return grown;
}

void measurePeakMemory() {
  Tarvel::Testing::TempDir dir("tarvel-moviemem", "/dev/shm");
  (void)frames();
  const int threads = int(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
  const double floor = peakGrowthInChild(
      [&] { encodeWithoutTheWriter(dir.file("floor.mov"), threads, kMemoryFrames); });
  const double writer =
      peakGrowthInChild([&] { writeMovie(dir.file("writer.mov"), threads, kMemoryFrames); });
  // The writer adds its queue of three frames and the feeder's frame to the floor.
  const double bound = floor + 4.0 * kFrameBytes;
  char line[300];
  std::snprintf(line, sizeof line,
                "%d frames: peak %.0f MiB over the start; bound %.0f MiB = the encoder alone "
                "%.0f MiB + the queue of 3 and the feeder's frame (%.1f MiB each); ratio %.2f",
                kMemoryFrames, writer / kMiB, bound / kMiB, floor / kMiB, kFrameBytes / kMiB,
                writer / bound);
  BenchSummary::lines()["1920x1080 ProRes 4444, memory, " + std::to_string(threads) +
                        " encoder threads"] = line;
}

}  // namespace

int main(int argc, char** argv) {
  return BenchSummary::runBenchmarks(argc, argv, measurePeakMemory);
}
