// Failures a person can act on: a file already there, a folder missing or not writable, a disk
// that fills up during the pass or as the movie ends, and a writer dropped mid-pass. Each gives
// status Failed (or Cancelled, when dropped) with a reason naming the file, refuses further
// frames, still calls the completion handler, and leaves what it wrote where it is.
#include "MovieTestSupport.h"
#include "ToolRun.h"

#include <tarvel/avfoundation/AVMediaFormat.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/testing/WaitUntil.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace movietest;
using Tarvel::Testing::kFaultDeadline;
using Tarvel::Testing::TempDir;
using Tarvel::Testing::waitUntil;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// startWriting fails: status Failed, the error's code and words; finish still calls back.
void expectStartRefused(const std::string& path, std::int64_t code, const std::string& words) {
  WriterRig rig = WriterRig::make(path, kWidth, kHeight);
  ASSERT_TRUE(rig.writer);
  EXPECT_FALSE(rig.writer->startWriting());
  EXPECT_EQ(rig.writer->status(), AVAssetWriterStatusFailed);
  const NSErrorRef error = rig.writer->error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, AVFoundationErrorDomain);
  EXPECT_EQ(error->code, code) << error;
  EXPECT_TRUE(contains(error->localizedDescription, words)) << error;
  EXPECT_TRUE(contains(error->localizedDescription, path)) << error;
  EXPECT_FALSE(rig.input->isReadyForMoreMediaData());
  EXPECT_FALSE(rig.adaptor->pixelBufferPool());
  ASSERT_TRUE(rig.finish());
  EXPECT_EQ(rig.writer->status(), AVAssetWriterStatusFailed);
}

TEST(MovieWriterFailure, AnExistingFileIsNeverReplaced) {
  TempDir dir("tarvel-movie");
  const std::string path = dir.file("taken.mov");
  { std::ofstream(path) << "somebody's movie"; }
  expectStartRefused(path, AVErrorFileAlreadyExists, "a file already exists at");
  EXPECT_EQ(readFile(path), "somebody's movie");

  const std::string folder = dir.file("folder.mov");
  std::filesystem::create_directory(folder);
  expectStartRefused(folder, AVErrorFileAlreadyExists, "a folder already exists at");
}

TEST(MovieWriterFailure, AMissingFolderIsNamed) {
  TempDir dir("tarvel-movie");
  const std::string folder = dir.file("Tarvel Media");
  expectStartRefused(folder + "/missing.mov", AVErrorInvalidOutputURL,
                     "the folder " + folder + " does not exist");
}

// The probe program, run in a mount namespace of its own on a private tmpfs mounted with
// `mountOptions`; its JSON report, or a reason to skip when this machine allows no such mount.
struct ProbeRun {
  nlohmann::json report;
  std::string skipReason;
};

ProbeRun probeOnPrivateDisk(const TempDir& dir, const std::string& mountOptions,
                            std::uint32_t width, std::uint32_t height, int frames,
                            bool fillBeforeFinish = false) {
  const std::string mountPoint = dir.file("disk");
  std::filesystem::create_directory(mountPoint);
  const std::string movie = mountPoint + "/movie.mov";
  const std::string script = "mount --make-rprivate / 2>/dev/null; mount -t tmpfs -o " +
                             mountOptions + " tarvel-test " + shellQuoted(mountPoint) +
                             " || exit 97; exec " + shellQuoted(programPath("tarvel_movie_probe")) +
                             " " + shellQuoted(movie) + " " + std::to_string(width) + " " +
                             std::to_string(height) + " " + std::to_string(frames) +
                             (fillBeforeFinish ? " fill" : "");
  const ToolRun run = runShell("unshare -m sh -c " + shellQuoted(script), dir.path().string());
  ProbeRun result;
  if (run.exitCode == 97 || (run.exitCode != 0 && contains(run.err, "unshare"))) {
    result.skipReason = "no private mount here (needs root in a mount namespace): " + run.err;
    return result;
  }
  if (run.exitCode != 0) {
    ADD_FAILURE() << "the probe failed (" << run.exitCode << "): " << run.err;
    return result;
  }
  result.report = nlohmann::json::parse(run.out, nullptr, false);
  EXPECT_TRUE(result.report.is_object()) << run.out;
  return result;
}

TEST(MovieWriterFailure, ADiskThatFillsDuringThePassFailsTheWriter) {
  TempDir dir("tarvel-movie");
  // Frames of about a megabyte between them overflow a 1 MiB disk within the first few.
  const ProbeRun run = probeOnPrivateDisk(dir, "size=1m", 480, 270, 40);
  if (!run.skipReason.empty()) GTEST_SKIP() << run.skipReason;
  const nlohmann::json& report = run.report;
  ASSERT_TRUE(report.is_object());
  EXPECT_TRUE(report["started"]);
  EXPECT_LT(report["appended"], 40) << "appends are refused once the disk is full";
  EXPECT_EQ(report["statusAtRefusal"], int(AVAssetWriterStatusFailed));
  EXPECT_EQ(report["status"], int(AVAssetWriterStatusFailed));
  EXPECT_EQ(report["code"], AVErrorDiskFull);
  const std::string description = report["description"];
  EXPECT_TRUE(contains(description, "the disk is full while writing ")) << description;
  EXPECT_TRUE(contains(description, "movie.mov")) << description;
  EXPECT_EQ(report["handlerCalls"], 1);
  EXPECT_GT(report["fileBytes"], 0) << "what was written stays";
}

TEST(MovieWriterFailure, ADiskThatFillsAsTheMovieEndsFailsTheFinish) {
  TempDir dir("tarvel-movie");
  // Every frame is in before the disk fills up; the last frame and the movie's index are
  // written at the finish, which then fails.
  const ProbeRun run = probeOnPrivateDisk(dir, "size=1m", kWidth, kHeight, 6, true);
  if (!run.skipReason.empty()) GTEST_SKIP() << run.skipReason;
  const nlohmann::json& report = run.report;
  ASSERT_TRUE(report.is_object());
  EXPECT_TRUE(report["started"]);
  EXPECT_EQ(report["appended"], 6);
  EXPECT_EQ(report["status"], int(AVAssetWriterStatusFailed));
  EXPECT_EQ(report["code"], AVErrorDiskFull);
  const std::string description = report["description"];
  EXPECT_TRUE(contains(description, "the disk is full while")) << description;
  EXPECT_TRUE(contains(description, "movie.mov")) << description;
  EXPECT_EQ(report["handlerCalls"], 1);
}

TEST(MovieWriterFailure, AReadOnlyDiskIsNamed) {
  TempDir dir("tarvel-movie");
  const ProbeRun run = probeOnPrivateDisk(dir, "ro,size=16k", kWidth, kHeight, 1);
  if (!run.skipReason.empty()) GTEST_SKIP() << run.skipReason;
  const nlohmann::json& report = run.report;
  ASSERT_TRUE(report.is_object());
  EXPECT_FALSE(report["started"]);
  EXPECT_EQ(report["startCode"], AVErrorInvalidOutputURL);
  EXPECT_TRUE(contains(report["startDescription"], "read-only")) << report["startDescription"];
  EXPECT_EQ(report["status"], int(AVAssetWriterStatusFailed));
  EXPECT_EQ(report["handlerCalls"], 1);
}

// As root the folder's permissions bind only a process without root's powers: then the probe
// runs as the unprivileged user 65534.
TEST(MovieWriterFailure, AFolderThatCannotBeWrittenIsNamed) {
  TempDir dir("tarvel-movie");
  const std::string folder = dir.file("locked");
  std::filesystem::create_directory(folder);
  const std::string path = folder + "/x.mov";
  const std::string words = "the folder " + folder + " cannot be written (permission denied)";
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    expectStartRefused(path, AVErrorInvalidOutputURL, words);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    return;
  }
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the way in, not the way to write
  const ToolRun run = runShell("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                   shellQuoted(programPath("tarvel_movie_probe")) + " " +
                                   shellQuoted(path) + " 64 36 1",
                               dir.path().string());
  if (run.exitCode != 0) GTEST_SKIP() << "cannot run the probe as another user: " << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.out;
  EXPECT_FALSE(report["started"]);
  EXPECT_EQ(report["startCode"], AVErrorInvalidOutputURL);
  EXPECT_TRUE(contains(report["startDescription"], words)) << report["startDescription"];
  EXPECT_TRUE(contains(report["startDescription"], path)) << report["startDescription"];
  EXPECT_EQ(report["status"], int(AVAssetWriterStatusFailed));
  EXPECT_EQ(report["handlerCalls"], 1);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Dropped mid-pass, with frames queued behind a slow encoder: the threads end and the file
// closes before the drop returns; the file stays; a feed kept beyond the writer is refused; a
// finish that was pending still calls back, once.
TEST(MovieWriterFailure, AWriterDroppedMidPassStopsAndLeavesItsFile) {
  TempDir dir("tarvel-movie");
  (void)writeMovie(dir.file("warm.mov"), kWidth, kHeight, 1, CMTimeMake(1, 24), 4);
  for (bool finishing : {false, true}) {
    SCOPED_TRACE(finishing ? "while finishing" : "while writing");
    const std::size_t threadsBefore = threadCount();
    const std::size_t fdsBefore = openFdCount();
    const std::string path = dir.file(finishing ? "dropped-finishing.mov" : "dropped.mov");
    WriterRig rig = WriterRig::make(path, kWidth, kHeight, 4);
    ASSERT_TRUE(rig.writer);
    rig.writer->setBeforeEncodeHook(
        [](std::int64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(40)); });
    ASSERT_TRUE(rig.writer->startWriting());
    rig.writer->startSessionAtSourceTime(kCMTimeZero);
    for (int n = 0; n < 4; ++n) {
      ASSERT_TRUE(rig.append(variedPicture(kWidth, kHeight, n), CMTimeMake(n, 24)));
    }
    auto calls = std::make_shared<std::atomic<int>>(0);
    if (finishing) rig.writer->finishWritingWithCompletionHandler([calls] { ++*calls; });
    auto adaptor = rig.adaptor;
    auto input = rig.input;
    rig = {};  // the writer goes; its input and feed stay with us

    EXPECT_EQ(threadCount(), threadsBefore);
    EXPECT_EQ(openFdCount(), fdsBefore);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(input->isReadyForMoreMediaData());
    std::shared_ptr<CVPixelBuffer> buffer;
    ASSERT_EQ(CVPixelBuffer::create(kWidth, kHeight, kCVPixelFormatType_64ARGB, &buffer),
              kCVReturnSuccess);
    EXPECT_FALSE(adaptor->appendPixelBuffer(buffer, CMTimeMake(10, 24)));
    EXPECT_EQ(calls->load(), finishing ? 1 : 0);
  }
}

}  // namespace
