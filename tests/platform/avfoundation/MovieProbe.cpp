// Writes one movie and tells how it went, as JSON on standard output: a program of its own, so
// that a test can run it in a mount namespace of its own, on a small private disk that fills up
// or on a read-only one.
//
// tarvel_movie_probe PATH WIDTH HEIGHT FRAMES [fill]: FRAMES varied pictures at 1/24 s apart,
// then the finish; with "fill", a file beside the movie takes up the rest of the disk once the
// frames are in, just before the finish. Prints {"started", "startCode", "startDescription",
// "appended", "statusAtRefusal", "status", "code", "description", "handlerCalls", "fileBytes"}.
#include "MovieTestSupport.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

// Writes zeros into `file` until the disk refuses more.
void fillTheDisk(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static const char zeros[4096] = {};
  while (::write(fd, zeros, sizeof zeros) > 0) {
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "fill")) {
    std::fprintf(stderr, "usage: tarvel_movie_probe PATH WIDTH HEIGHT FRAMES [fill]\n");
    return 2;
  }
  const std::string path = argv[1];
  const auto width = std::uint32_t(std::atoi(argv[2]));
  const auto height = std::uint32_t(std::atoi(argv[3]));
  const int frames = std::atoi(argv[4]);
  nlohmann::json report;
  movietest::WriterRig rig;
  report["started"] = rig.start(path, width, height);
  if (!rig.writer || !rig.input || !rig.adaptor) {
    std::fprintf(stderr, "the writer could not be set up\n");
    return 1;
  }
  if (!report["started"]) {
    const NSErrorRef error = rig.writer->error();
    report["startCode"] = error ? error->code : 0;
    report["startDescription"] = error ? error->localizedDescription : "";
  }
  int appended = 0;
  for (; report["started"] && appended < frames; ++appended) {
    if (!rig.append(movietest::variedPicture(width, height, std::uint32_t(appended)),
                    CMTimeMake(appended, 24))) {
      report["statusAtRefusal"] = int(rig.writer->status());
      break;
    }
  }
  report["appended"] = appended;
  if (argc == 6) fillTheDisk(std::filesystem::path(path).parent_path() / "filler");
  std::atomic<int> calls{0};
  rig.input->markAsFinished();
  rig.writer->finishWritingWithCompletionHandler([&calls] { ++calls; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  report["status"] = int(rig.writer->status());
  const NSErrorRef error = rig.writer->error();
  report["code"] = error ? error->code : 0;
  report["description"] = error ? error->localizedDescription : "";
  rig = {};  // the writer's threads end here: no late second call is missed
  report["handlerCalls"] = calls.load();
  struct stat info {};
  report["fileBytes"] = ::stat(path.c_str(), &info) == 0 ? std::int64_t(info.st_size) : -1;
  std::printf("%s\n", report.dump().c_str());
  return 0;
}
