// The Send's start, its failures, and the first two steps of its analysis pass, against the
// host stand-in's analysis.
#include "MenuFixture.h"
#include "TarvelFCPPlugInTestAccess.h"

#include <tarvel/effect/TarvelAbsoluteTime.h>

#include <tarvel/fxplug/FxHostServiceAPIs.h>
#include <tarvel/menu/TarvelMenuEntries.h>
#include <tarvel/process/ProcessOwner.h>
#include <tarvel/send/TarvelPartialMovie.h>
#include <tarvel/send/TarvelSendNames.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/testing/WaitUntil.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

using namespace TarvelHost;
using Access = TarvelFCPPlugInTestAccess;

namespace {

using Names = std::vector<std::string>;

class SendStart : public MenuTest {
 protected:
  void SetUp() override {
    MenuTest::SetUp();
    if (const char* old = std::getenv("TZ")) previousZone_ = old;
    ::setenv("TZ", "XST-3", 1);
    // 09:05:07 on 4 March 2025 in that zone.
    TarvelSetSendClockForTesting(1741068307);
  }
  void TearDown() override {
    TarvelSetSendClockForTesting(std::nullopt);
    if (previousZone_) {
      ::setenv("TZ", previousZone_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    MenuTest::TearDown();
  }

  // Starts a Send of `clip` as a pick of the command does, on the host thread.
  void start(ClipID clip, const TarvelOptionalString& projectFile) {
    onHost([&] { instance(clip)->tarvelStartSendWithProject(projectFile); });
  }
  // A project file path in a folder of the test's own (the file need not exist).
  std::string projectIn(const std::string& relative) const {
    return (media.path() / relative).string();
  }

  Tarvel::Testing::TempDir media{"tarvel-send"};

 private:
  std::optional<std::string> previousZone_;
};

// Pictures that hold the pass at its first frame until released, and then none: while held,
// the pass is under way and the Send requested (a pass without frames ends at once, maybe
// before a test has looked).
class HeldPictures {
 public:
  HeldPictures() = default;
  HeldPictures(const HeldPictures&) = delete;
  HeldPictures& operator=(const HeldPictures&) = delete;
  ~HeldPictures() { release(); }

  ClipPictureSource source() const {
    return [state = state_](const ClipFrameRequest&) -> std::shared_ptr<FxImageTile> {
      std::unique_lock lock(state->mutex);
      state->released.wait(lock, [&] { return state->open; });
      return nullptr;  // no picture: the host skips the frame
    };
  }
  void release() {
    {
      std::lock_guard lock(state_->mutex);
      state_->open = true;
    }
    state_->released.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(SendStart, AnAcceptedPassIsSetUpBesideTheProject) {
  // A clip without pictures: the pass sets up and ends without a frame once let go.
  HeldPictures pictures;
  ClipSettings settings;
  settings.pictures = pictures.source();
  const ClipID clip = host->addClip(settings);
  const auto e = instance(clip);
  const std::string projectFile = projectIn("Shots/film.aep");
  const std::string folder = (media.path() / "Shots" / "Tarvel Media").string();
  start(clip, projectFile);
  EXPECT_TRUE(e->sendRequested());
  EXPECT_EQ(folder, e->sendFolder());
  // The pass may already be under way (its setup line comes below).
  EXPECT_EQ((Names{"TARVELFCP send: start forward analysis ok=1 err=(null) state=1"}),
            log.linesStartingWith("TARVELFCP send: "));

  pictures.release();
  host->waitForAnalysis(clip);
  const auto report = host->lastAnalysis(clip);
  ASSERT_TRUE(report);
  ASSERT_TRUE(report->ran);
  EXPECT_TRUE(report->desiredOk);
  EXPECT_EQ(0, CMTimeCompare(report->offered.start, report->desired.start));
  EXPECT_EQ(0, CMTimeCompare(report->offered.duration, report->desired.duration));
  EXPECT_TRUE(report->setupOk);
  EXPECT_EQ("FCP Send 20250304-090507", e->sendName());
  EXPECT_EQ(folder + "/FCP Send 20250304-090507.mov", e->sendPath());
  // Its missing parent was made with it.
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(0, CMTimeCompare(report->frameDuration, e->sendFrameDuration()));
  EXPECT_EQ(0, CMTimeCompare(report->offered.duration, e->sendRangeDuration()));
  EXPECT_EQ(0u, e->sendFrames());
  EXPECT_EQ(nullptr, e->sendWriter());
  EXPECT_FALSE(e->sendWide());
  // Its cleanup ended the Send.
  EXPECT_FALSE(e->sendRequested());
  EXPECT_EQ("no frames were written", e->sendStatus());
  const ClipTiming timing = host->timing(clip);
  char input[128];
  std::snprintf(input, sizeof input, "TARVELFCP analysis input start=%lld/%d dur=%lld/%d",
                static_cast<long long>(timing.timelineStart.value), timing.timelineStart.timescale,
                static_cast<long long>(timing.duration.value), timing.duration.timescale);
  EXPECT_EQ((Names{input}), log.linesStartingWith("TARVELFCP analysis"));
  char setup[128];
  std::snprintf(setup, sizeof setup, "TARVELFCP send setup range=%lld/%d frame=%lld/%d",
                static_cast<long long>(timing.duration.value), timing.duration.timescale,
                static_cast<long long>(report->frameDuration.value),
                report->frameDuration.timescale);
  EXPECT_EQ(1u, log.linesStartingWith(setup).size());
}

TEST_F(SendStart, ASecondSendWhileThePassIsRequested) {
  // The clip's first picture is held back until the test lets it go, so the pass is still
  // under way (and the Send requested) when the user picks Send again.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  ClipSettings settings;
  settings.pictures = [&, released](const ClipFrameRequest&) -> std::shared_ptr<FxImageTile> {
    holding = true;
    released.wait();
    return nullptr;  // no picture: the host skips the frame
  };
  const ClipID clip = host->addClip(settings);
  const auto e = instance(clip);
  start(clip, projectIn("film.aep"));
  ASSERT_TRUE(e->sendRequested());
  ASSERT_TRUE(Tarvel::Testing::waitUntil([&] { return holding.load(); }));
  onHost([&] { e->tarvelSendFailed("frame size changed"); });
  ASSERT_EQ("frame size changed", e->sendStatus());
  const std::string failedEntry = std::string(kTarvelSendFailedPrefix) + "frame size changed";
  auto failureShown = [&] {
    const TarvelOptionalStrings choices = e->compChoices();
    return choices && std::find(choices->begin(), choices->end(), failedEntry) != choices->end();
  };
  ASSERT_TRUE(Tarvel::Testing::waitUntil(failureShown));
  log.clear();
  start(clip, projectIn("film.aep"));
  EXPECT_EQ((Names{"TARVELFCP send: already requested"}), log.linesStartingWith("TARVELFCP send"));
  // The second pick leaves the running Send's status alone: its failure stays in the popup.
  EXPECT_EQ("frame size changed", e->sendStatus());
  EXPECT_TRUE(e->sendRequested());
  EXPECT_TRUE(failureShown());
  // Once the pass ends, its cleanup ends the Send: a new one may start. The popup shows the
  // Send's first failure.
  release.set_value();
  host->waitForAnalysis(clip);
  EXPECT_FALSE(e->sendRequested());
  EXPECT_FALSE(e->sendUnderWay());
  EXPECT_EQ("frame size changed", e->sendStatus());
}

TEST_F(SendStart, APassTheHostNeverBeganEndsAfterThirtySeconds) {
  const ClipID clip = host->addClip();
  const auto e = instance(clip);
  TarvelSetAbsoluteTimeForTesting(5000.0);
  Access::setSendAccepted(*e, 5000.0 - 29.9, false);
  log.clear();
  // Not yet: a second pick is refused, the tick leaves the Send alone.
  start(clip, projectIn("film.aep"));
  onHost([&] { e->tarvelWatchTick(); });
  EXPECT_EQ((Names{"TARVELFCP send: already requested"}), log.linesStartingWith("TARVELFCP send"));
  EXPECT_TRUE(e->sendRequested());

  // Thirty seconds on, the watch ends it as refused and the popup says so.
  TarvelSetAbsoluteTimeForTesting(5000.1);
  onHost([&] { e->tarvelWatchTick(); });
  EXPECT_FALSE(e->sendRequested());
  EXPECT_FALSE(e->sendUnderWay());
  EXPECT_EQ("Final Cut did not begin the analysis pass", e->sendStatus());

  // Picked again at once, a new Send starts (the same holds when the pick comes first).
  Access::setSendAccepted(*e, 5000.1 - 30, false);
  log.clear();
  start(clip, projectIn("film.aep"));
  TarvelSetAbsoluteTimeForTesting(std::nullopt);
  EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP send failed: Final Cut did not begin").size());
  EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP send: start forward analysis ok=1").size());
  host->waitForAnalysis(clip);
  EXPECT_FALSE(e->sendRequested());
}

TEST_F(SendStart, TheSetupRemovesPartialMoviesOfEndedProcesses) {
  const std::filesystem::path folder = media.path() / "Tarvel Media";
  std::filesystem::create_directories(folder);
  // A process that has ended: a child that exits at once, its id and start time noted first.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  const Tarvel::ProcessOwner ended{child, Tarvel::processStartTime(child).value_or(0)};
  ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
  const std::filesystem::path dead =
      folder / (".FCP Send 1.mov." + Tarvel::ownerTag(ended) + ".partial");
  const std::filesystem::path live = TarvelPartialMoviePath((folder / "FCP Send 2.mov").string());
  const std::filesystem::path movie = folder / "FCP Send 3.mov";
  for (const auto& path : {dead, live, movie}) std::ofstream(path) << "half";
  const ClipID clip = host->addClip();
  start(clip, projectIn("film.aep"));
  host->waitForAnalysis(clip);
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(live));  // this process runs: its Send may be writing
  EXPECT_TRUE(std::filesystem::exists(movie));
  EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP send: removed 1 partial movies").size());
}

TEST_F(SendStart, StartsThatFail) {
  const struct {
    const char* what;
    std::function<void(HostModel&)> host;
    TarvelOptionalString project;
    std::string status;
    bool asked;  // the host was asked for a pass
  } rows[] = {
      {"no project", [](HostModel&) {}, std::nullopt, "open and save a project in After Effects",
       false},
      {"an empty project", [](HostModel&) {}, std::string(),
       "open and save a project in After Effects", false},
      {"no analysis interface",
       [](HostModel& h) { h.withholdProtocol(FxAnalysisAPI::kProtocolName); }, "/p/film.aep",
       "Final Cut did not offer frame analysis", false},
      {"refused with a reason",
       [](HostModel& h) { h.setAnalysisPolicy(AnalysisPolicy::RefuseWithError, "busy rendering"); },
       "/p/film.aep", "busy rendering", true},
      {"refused with an error without a text",
       [](HostModel& h) { h.setAnalysisPolicy(AnalysisPolicy::RefuseWithError, ""); },
       "/p/film.aep", "Final Cut refused the analysis pass", true},
      {"refused without an error",
       [](HostModel& h) { h.setAnalysisPolicy(AnalysisPolicy::RefuseWithoutError); }, "/p/film.aep",
       "Final Cut refused the analysis pass", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    HeldPictures pictures;
    ClipSettings settings;
    settings.pictures = pictures.source();
    const ClipID clip = host->addClip(settings);
    const auto e = instance(clip);
    row.host(*host);
    log.clear();
    start(clip, row.project);
    host->withholdProtocol(FxAnalysisAPI::kProtocolName, false);
    host->setAnalysisPolicy(AnalysisPolicy::Accept);
    EXPECT_EQ(row.status, e->sendStatus());
    // The failure marks the menu for a rebuild and queues a bump, which shows it in the popup.
    const std::string failedEntry = std::string(kTarvelSendFailedPrefix) + row.status;
    EXPECT_TRUE(Tarvel::Testing::waitUntil([&] {
      const TarvelOptionalStrings choices = e->compChoices();
      return choices && std::find(choices->begin(), choices->end(), failedEntry) != choices->end();
    }));
    EXPECT_FALSE(e->sendRequested());
    EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP send failed: " + row.status).size());
    EXPECT_EQ(row.asked ? 1u : 0u,
              log.linesStartingWith("TARVELFCP send: start forward analysis ok=0 err=").size());
    EXPECT_FALSE(host->lastAnalysis(clip));
    // Refused, not requested: the user can pick Send again at once.
    start(clip, projectIn("film.aep"));
    EXPECT_TRUE(e->sendRequested());
    EXPECT_FALSE(e->sendStatus());
    pictures.release();
    host->waitForAnalysis(clip);
  }
}

TEST_F(SendStart, TheHostsErrorIsLogged) {
  host->setAnalysisPolicy(AnalysisPolicy::RefuseWithError, "busy rendering");
  const ClipID clip = addClip();
  start(clip, std::string("/p/film.aep"));
  EXPECT_EQ((Names{"TARVELFCP send failed: busy rendering",
                   "TARVELFCP send: start forward analysis ok=0 err=Error "
                   "Domain=FxPlugErrorDomain Code=5 \"busy rendering\" state=0"}),
            log.linesStartingWith("TARVELFCP send"));
}

TEST_F(SendStart, TheFirstFailureOfASendStays) {
  const auto e = instance(addClip());
  e->tarvelSendFailed("frame size changed");
  e->tarvelSendFailed("the analysis pass was interrupted");
  EXPECT_EQ("frame size changed", e->sendStatus());
  EXPECT_EQ((Names{"TARVELFCP send failed: frame size changed",
                   "TARVELFCP send failed: the analysis pass was interrupted"}),
            log.linesStartingWith("TARVELFCP send"));
  EXPECT_FALSE(e->sendRequested());
}

TEST_F(SendStart, TheGamutOfTheHost) {
  const struct {
    const char* what;
    std::optional<FxColorPrimaries> primaries;  // absent: no gamut interface
    bool wide;
  } rows[] = {
      {"Rec. 2020", kFxColorPrimaries_Rec2020, true},
      {"Rec. 709", kFxColorPrimaries_Rec709, false},
      {"another value", FxColorPrimaries{7}, false},
      {"no gamut interface", std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const ClipID clip = addClip();
    if (row.primaries) {
      host->setColorPrimaries(*row.primaries);
    } else {
      host->withholdProtocol(FxColorGamutAPI_v2::kProtocolName);
    }
    start(clip, projectIn("film.aep"));
    host->waitForAnalysis(clip);
    host->withholdProtocol(FxColorGamutAPI_v2::kProtocolName, false);
    host->setColorPrimaries(kFxColorPrimaries_Rec709);
    ASSERT_TRUE(host->lastAnalysis(clip));
    EXPECT_TRUE(host->lastAnalysis(clip)->setupOk);
    EXPECT_EQ(row.wide, instance(clip)->sendWide());
  }
}

TEST_F(SendStart, AnExistingFolderIsUsed) {
  const std::filesystem::path folder = media.path() / "Tarvel Media";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "earlier.mov") << "kept";
  const ClipID clip = addClip();
  start(clip, projectIn("film.aep"));
  host->waitForAnalysis(clip);
  ASSERT_TRUE(host->lastAnalysis(clip));
  EXPECT_TRUE(host->lastAnalysis(clip)->setupOk);
  EXPECT_EQ((folder / "FCP Send 20250304-090507.mov").string(), instance(clip)->sendPath());
  EXPECT_TRUE(std::filesystem::exists(folder / "earlier.mov"));
}

TEST_F(SendStart, AFolderThatCannotBeMade) {
  // A file stands where the folder, or one of its parents, would go.
  std::ofstream(media.path() / "Tarvel Media") << "in the way";
  std::ofstream(media.path() / "plain") << "a file";
  const struct {
    const char* what;
    std::string project;
    std::string folder;
    int code;
  } rows[] = {
      {"a file named like the folder", projectIn("film.aep"), projectIn("Tarvel Media"), ENOTDIR},
      {"a file as its parent", projectIn("plain/film.aep"), projectIn("plain/Tarvel Media"),
       ENOTDIR},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const ClipID clip = addClip();
    const auto e = instance(clip);
    log.clear();
    start(clip, row.project);
    host->waitForAnalysis(clip);
    ASSERT_TRUE(host->lastAnalysis(clip));
    EXPECT_FALSE(host->lastAnalysis(clip)->setupOk);
    // The folder and why it cannot be made.
    const std::string status = "cannot create " + row.folder + ": " + std::strerror(row.code);
    EXPECT_EQ(status, e->sendStatus());
    EXPECT_FALSE(e->sendPath());
    EXPECT_EQ("FCP Send 20250304-090507", e->sendName());
    const auto lines = log.linesStartingWith(
        "TARVELFCP send: " + status +
        " Error Domain=NSPOSIXErrorDomain Code=" + std::to_string(row.code) + " \"");
    EXPECT_EQ(1u, lines.size());

    // The system's error goes to the host; the Send's first failure stays the one shown.
    onHost([&] { e->tarvelSendFailed("an earlier failure"); });
    FxError error;
    const CMTimeRange range = CMTimeRangeMake(kCMTimeZero, CMTimeMake(10, 25));
    EXPECT_FALSE(e->setupAnalysisForTimeRange(range, CMTimeMake(1, 25), &error));
    EXPECT_EQ("NSPOSIXErrorDomain", error.domain);
    EXPECT_EQ(row.code, error.code);
    EXPECT_NE(std::string::npos, error.message.find(row.folder));
    EXPECT_EQ(status, e->sendStatus());
    EXPECT_FALSE(e->setupAnalysisForTimeRange(range, CMTimeMake(1, 25), nullptr));
  }
}

TEST_F(SendStart, WhatACompCannotHaveEndsTheSendAtItsSetup) {
  const struct {
    CMTime frame;
    CMTime range;
    const char* status;
  } rows[] = {
      {CMTimeMake(1, 240), CMTimeMake(10, 1),
       "240 frames a second is more than the 120 a comp can have"},
      {CMTimeMake(1, 121), CMTimeMake(10, 1),
       "121 frames a second is more than the 120 a comp can have"},
      {CMTimeMake(2, 1), CMTimeMake(10, 1), "0.5 frames a second is less than the 1 a comp needs"},
      {CMTimeMake(1000001, 30000000), CMTimeMake(10, 1),
       "a frame rate of 30000000/1000001 has a denominator over the 1000000 a comp can have"},
      {CMTimeMake(1, 1), CMTimeMake(21601, 1),
       "21601 seconds is longer than the 21600 a comp can last"},
      {CMTimeMake(1, 30), CMTimeMake(1, 120), "the clip is shorter than one frame"},
      {kCMTimeInvalid, CMTimeMake(10, 1), "a frame of 0/0 s gives no frame rate"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    const auto e = instance(addClip());
    Access::setSendFolder(*e, (media.path() / "Tarvel Media").string());
    log.clear();
    FxError error;
    EXPECT_FALSE(
        e->setupAnalysisForTimeRange(CMTimeRangeMake(kCMTimeZero, row.range), row.frame, &error));
    EXPECT_EQ(row.status, e->sendStatus());
    EXPECT_EQ(row.status, std::string(error.message.view()));
    EXPECT_EQ((Names{std::string("TARVELFCP send: ") + row.status}),
              log.linesStartingWith("TARVELFCP send"));
    EXPECT_FALSE(std::filesystem::exists(media.path() / "Tarvel Media"));  // no movie, no folder
  }
  // The bounds themselves are a comp's.
  for (const auto& [frame, range] : {std::pair{CMTimeMake(1, 120), CMTimeMake(1, 120)},
                                     {CMTimeMake(1001, 24000), CMTimeMake(21600, 1)},
                                     {CMTimeMake(1, 1), CMTimeMake(1, 1)}}) {
    const auto e = instance(addClip());
    Access::setSendFolder(*e, (media.path() / "Tarvel Media").string());
    FxError error;
    EXPECT_TRUE(e->setupAnalysisForTimeRange(CMTimeRangeMake(kCMTimeZero, range), frame, &error))
        << e->sendStatus().value_or("");
  }
}

TEST_F(SendStart, TheDesiredRangeIsTheOfferedOne) {
  const auto e = instance(addClip());
  const CMTimeRange rows[] = {
      CMTimeRangeMake(CMTimeMake(50, 25), CMTimeMake(10, 25)),
      CMTimeRangeMake(kCMTimeZero, kCMTimeZero),
      CMTimeRangeMake(CMTimeMake(-1001, 30000), CMTimeMake(9223372036854775807, 1)),
      CMTimeRangeMake(kCMTimeInvalid, kCMTimeInvalid),
      CMTimeRangeMake(kCMTimeZero, kCMTimePositiveInfinity),
  };
  for (const CMTimeRange& offered : rows) {
    SCOPED_TRACE(offered.start.value);
    CMTimeRange desired = CMTimeRangeMake(CMTimeMake(7, 7), CMTimeMake(7, 7));
    EXPECT_TRUE(e->desiredAnalysisTimeRange(&desired, offered, nullptr));
    EXPECT_EQ(offered.start.value, desired.start.value);
    EXPECT_EQ(offered.start.timescale, desired.start.timescale);
    EXPECT_EQ(offered.start.flags, desired.start.flags);
    EXPECT_EQ(offered.start.epoch, desired.start.epoch);
    EXPECT_EQ(offered.duration.value, desired.duration.value);
    EXPECT_EQ(offered.duration.timescale, desired.duration.timescale);
    EXPECT_EQ(offered.duration.flags, desired.duration.flags);
    EXPECT_EQ(offered.duration.epoch, desired.duration.epoch);
  }
}

}  // namespace
