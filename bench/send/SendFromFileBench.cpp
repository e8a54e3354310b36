// A Send from a file against a Send of a generated clip, as the user runs them: tarvel-host
// plays "clip A ... ; send A" against the After Effects stand-in, for a 1920x1080 clip of
// kFrames frames made from a 16-bit PNG, from an H.264 movie, and from the host's own test
// pictures (no file to decode: the floor a file's Send is held to). The files hold those same
// test pictures, encoded as the host decodes them, since an encoder's time depends on what it
// encodes. Beside them, the peer: the ffmpeg program encoding the same file into ProRes 4444
// (prores_ks).
// Runs are timed alternately, best of the rounds, so that a noisy machine slows both sides
// alike; the ratios print at the end.
#include "BenchSummary.h"

#include <tarvel/host/HostPicture.h>
#include <tarvel/process/OwnProgram.h>

#include <tarvel/aeside/LinkServer.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/testing/TempProject.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kFrames = 72;
constexpr int kRounds = 3;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_send_from_file: %s\n", what.c_str());
  std::exit(1);
}

std::string shellWord(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs `command`, its output into `log`; a failure ends the benchmark with what it printed.
void run(const std::string& command, const std::string& log) {
  if (std::system((command + " >" + shellWord(log) + " 2>&1").c_str()) == 0) return;
  std::ifstream in(log);
  std::stringstream said;
  said << in.rdbuf();
  fail("failed: " + command + "\n" + said.str());
}

struct Rig {
  Tarvel::Testing::TempDir folder{"tarvel-bench-send-file"};
  std::unique_ptr<aeside::TempProject> project;
  std::unique_ptr<aeside::LinkServer> server;
  std::string host = Tarvel::programBesideThisOne("tarvel-host");
  std::string png = folder.file("source16.png");
  std::string h264 = folder.file("source.mp4");

  Rig() {
    std::string error;
    project = aeside::TempProject::create(
        R"({"comps":[{"name":"Main","width":64,"height":36,"frameRate":24,"frames":24}]})", &error);
    if (!project) fail(error);
    aeside::ServerOptions options;
    options.socketPath = folder.file("s.sock");
    options.projectPath = project->file().string();
    options.watchInterval = std::chrono::milliseconds(0);
    server = aeside::LinkServer::start(options, &error);
    if (!server) fail(error);
    ::setenv("TARVEL_SOCKET", options.socketPath.c_str(), 1);
    writePictures(1, "-pix_fmt rgb48be " + shellWord(png));
    writePictures(kFrames, "-c:v libx264 -pix_fmt yuv420p " + shellWord(h264));
  }

  // The host's test pictures 0 to frames - 1, straight colour c^(1/1.961) of their linear
  // values as the host reads files, through the ffmpeg program with `output` options.
  void writePictures(int frames, const std::string& output) {
    const std::string command =
        "ffmpeg -v error -y -f rawvideo -pix_fmt rgba64be -s 1920x1080 -r 24 -i - " + output +
        " >" + shellWord(log()) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) fail("cannot start ffmpeg");
    std::vector<unsigned char> row(1920 * 8);
    for (int k = 0; k < frames; ++k) {
      const TarvelHost::HostPicture picture = TarvelHost::makeTestPicture(1920, 1080, k);
      for (std::size_t y = 0; y < 1080; ++y) {
        for (std::size_t x = 0; x < 1920 * 4; ++x) {
          const float linear = std::clamp(picture.rgba[y * 1920 * 4 + x], 0.0f, 1.0f);
          const auto code = static_cast<unsigned>(
              std::lround((x % 4 == 3 ? linear : std::pow(linear, 1 / 1.961f)) * 65535));
          row[x * 2] = static_cast<unsigned char>(code >> 8);
          row[x * 2 + 1] = static_cast<unsigned char>(code);
        }
        if (std::fwrite(row.data(), 1, row.size(), pipe) != row.size()) fail("ffmpeg stopped");
      }
    }
    if (::pclose(pipe) != 0) fail("ffmpeg failed: " + output);
  }

  std::string log() const { return folder.file("output"); }

  // One Send played by tarvel-host; `source` empty for the host's test pictures.
  void send(const std::string& source) {
    const std::string script = folder.file("story");
    std::ofstream(script) << "clip A --size 1920x1080 --frames " << kFrames
                          << (source.empty() ? "" : " --source " + source)
                          << "\nsend A --deadline 600\n";
    run(shellWord(host) + " play " + shellWord(script), log());
  }

  void ffmpeg(const std::string& source, bool still) {
    run("ffmpeg -v error -y " + std::string(still ? "-loop 1 " : "") + "-i " + shellWord(source) +
            " -frames:v " + std::to_string(kFrames) +
            " -c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le " +
            shellWord(folder.file("ffmpeg.mov")),
        log());
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

double best(double a, double b) { return std::min(a, b); }

void BM_SendFromFile(benchmark::State& state) {
  Rig& r = rig();
  const bool still = state.range(0) == 0;
  const std::string source = still ? r.png : r.h264;
  const std::string what = still ? "16-bit PNG" : "H.264 movie";
  state.SetLabel(what);
  double file = std::numeric_limits<double>::infinity();
  double generated = file;
  double peer = file;
  for (auto _ : state) {
    const double f = BenchSummary::secondsOf([&] { r.send(source); });
    generated = best(generated, BenchSummary::secondsOf([&] { r.send(""); }));
    peer = best(peer, BenchSummary::secondsOf([&] { r.ffmpeg(source, still); }));
    file = best(file, f);
    state.SetIterationTime(f);
  }
  state.counters["ratio_to_generated"] = file / generated;
  state.counters["ratio_to_ffmpeg"] = file / peer;
  char line[256];
  std::snprintf(line, sizeof line,
                "ratio_to_generated %.2f, ratio_to_ffmpeg %.2f (ours %.2f s, generated clip "
                "%.2f s, ffmpeg %.2f s)",
                file / generated, file / peer, file, generated, peer);
  BenchSummary::lines()["a Send of " + std::to_string(kFrames) + " frames at 1920x1080 from a " +
                        what] = line;
}
BENCHMARK(BM_SendFromFile)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(kRounds);

}  // namespace

int main(int argc, char** argv) { return BenchSummary::runBenchmarks(argc, argv); }
