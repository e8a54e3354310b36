// The link's speed against its floors, measured in the same run:
//  - a 3840x2160 frame (132.7 MB) fetched through shared memory (read from the object in
//    parallel bands), against one memcpy of the same bytes into warm memory;
//  - the same frame fetched inline, against the same bytes pushed through a Unix socket pair
//    into warm memory;
//  - a 16 MiB comp list, against 16 MiB through a socket pair;
//  - the revision probe's round trip, p50 and p99.
// The stand-in runs in this process on a private socket; its frames are cached after the
// first request, so the fetches measure the link, not the test pattern.
#include <tarvel/aeside/LinkServer.h>
#include <tarvel/framememory/FrameMemory.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/testing/TempProject.h>

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 16;
constexpr size_t kCompListBytes = 16777216;

struct Standin {
  std::unique_ptr<aeside::TempProject> project;
  std::unique_ptr<aeside::LinkServer> server;
  std::string socketDir;
};

Standin& standin() {
  static Standin s = [] {
    Standin made;
    std::string error;
    made.project = aeside::TempProject::create(
        R"({"comps":[{"name":"UHD","width":3840,"height":2160,"frameRate":24,"duration":10},)"
        R"({"name":"Probe","width":16,"height":16,"frameRate":24,"duration":1}]})",
        &error);
    if (!made.project) {
      std::fprintf(stderr, "bench: %s\n", error.c_str());
      std::exit(1);
    }
    char dir[] = "/tmp/tarvel-bench-XXXXXX";
    made.socketDir = ::mkdtemp(dir);
    aeside::ServerOptions options;
    options.socketPath = made.socketDir + "/s.sock";
    options.projectPath = made.project->file().string();
    options.watchInterval = std::chrono::milliseconds(0);
    made.server = aeside::LinkServer::start(options, &error);
    if (!made.server) {
      std::fprintf(stderr, "bench: %s\n", error.c_str());
      std::exit(1);
    }
    ::setenv("TARVEL_SOCKET", options.socketPath.c_str(), 1);
    return made;
  }();
  return s;
}

void fetchFrames(benchmark::State& state, aeside::ShmPolicy policy) {
  standin().server->setShmPolicy(policy);
  char error[256];
  for (auto _ : state) {
    FrameFetchInfo info;
    float* pixels = TarvelFetchFrame("UHD", nullptr, 0, 24, 24, 1, &info, error, sizeof error);
    if (pixels == nullptr) {
      state.SkipWithError(error);
      break;
    }
    benchmark::DoNotOptimize(pixels);
    std::free(pixels);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

void BM_FetchFrameSharedMemory(benchmark::State& state) {
  fetchFrames(state, aeside::ShmPolicy::Always);
}
void BM_FetchFrameInline(benchmark::State& state) { fetchFrames(state, aeside::ShmPolicy::Never); }

void BM_FloorMemcpy(benchmark::State& state) {
  std::vector<char> source(kFrameBytes, 1), destination(kFrameBytes, 0);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), kFrameBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

// `bytes` from a writer thread through a Unix socket pair into warm memory, per iteration.
void socketPairFloor(benchmark::State& state, size_t bytes) {
  std::vector<char> source(bytes, 1), destination(bytes, 0);
  for (auto _ : state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
      state.SkipWithError("socketpair failed");
      break;
    }
    std::thread writer([&] {
      (void)Tarvel::sendAll(pair[1], source.data(), bytes);
      ::close(pair[1]);
    });
    if (!Tarvel::receiveAll(pair[0], destination.data(), bytes)) state.SkipWithError("short read");
    writer.join();
    ::close(pair[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_FloorSocketPairFrame(benchmark::State& state) { socketPairFloor(state, kFrameBytes); }
void BM_FloorSocketPairCompList(benchmark::State& state) { socketPairFloor(state, kCompListBytes); }

void BM_CompList16MiB(benchmark::State& state) {
  aeside::Faults faults;
  faults.compListBytes = kCompListBytes;
  standin().server->setFaults(faults);
  char error[256];
  for (auto _ : state) {
    char* text = TarvelListCompsJSON(error, sizeof error);
    if (text == nullptr) {
      state.SkipWithError(error);
      break;
    }
    benchmark::DoNotOptimize(text);
    std::free(text);
  }
  standin().server->clearFaults();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCompListBytes));
}

void BM_RevisionProbe(benchmark::State& state) {
  standin();
  std::vector<double> microseconds;
  microseconds.reserve(100000);
  char error[256];
  for (auto _ : state) {
    uint64_t session = 0, revision = 0;
    const auto start = std::chrono::steady_clock::now();
    const LinkStatus status =
        TarvelFetchRevision("Probe", nullptr, &session, &revision, error, sizeof error);
    microseconds.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (status != 0) {
      state.SkipWithError(error);
      break;
    }
  }
  if (microseconds.empty()) return;
  std::sort(microseconds.begin(), microseconds.end());
  auto at = [&](double q) {
    return microseconds[std::min(
        microseconds.size() - 1,
        static_cast<size_t>(q * static_cast<double>(microseconds.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// Warm-up: the first request renders the frame into the stand-in's cache, and the first
// block comes from the kernel; neither belongs in the measurement.
void warmUp() {
  char error[256];
  FrameFetchInfo info;
  for (int i = 0; i < 2; ++i) {
    float* pixels = TarvelFetchFrame("UHD", nullptr, 0, 24, 24, 1, &info, error, sizeof error);
    if (pixels == nullptr) {
      std::fprintf(stderr, "bench: warm-up fetch failed: %s\n", error);
      std::exit(1);
    }
    std::free(pixels);
  }
}

// Collects each benchmark's time per iteration, so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
        seconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }
  void printRatio(const char* what, const char* measured, const char* floor, double target) {
    auto m = seconds_.find(measured), f = seconds_.find(floor);
    if (m == seconds_.end() || f == seconds_.end()) return;
    const double ratio = m->second / f->second;
    // Both in the benchmarks' unit, milliseconds.
    std::printf("ratio to floor: %-44s %.3f  (%.2f ms / %.2f ms; target at most %.2f: %s)\n", what,
                ratio, m->second, f->second, target, ratio <= target ? "met" : "MISSED");
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

BENCHMARK(BM_FloorMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FetchFrameSharedMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FloorSocketPairFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FetchFrameInline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FloorSocketPairCompList)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_CompList16MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_RevisionProbe)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(20000);

int main(int argc, char** argv) {
  Tarvel::Sys::retainFrameMemory();
  benchmark::Initialize(&argc, argv);
  standin();
  warmUp();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("frame through shared memory / memcpy", "BM_FetchFrameSharedMemory",
                      "BM_FloorMemcpy", 1.2);
  reporter.printRatio("frame inline / socket pair", "BM_FetchFrameInline",
                      "BM_FloorSocketPairFrame", 1.25);
  reporter.printRatio("comp list 16 MiB / socket pair", "BM_CompList16MiB",
                      "BM_FloorSocketPairCompList", 1.25);
  standin().server->stop();
  std::filesystem::remove_all(standin().socketDir);
  benchmark::Shutdown();
  return 0;
}
