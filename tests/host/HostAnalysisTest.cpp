/*
 * Drives HostModel's frame analysis through a recording effect and checks call order, threads,
 * refusals, the range the effect picks, the picture source and removal of a clip during a pass.
 * The usual path is to add a clip from tenFrames(), call start(), block in waitForAnalysis(), then
 * read lastAnalysis() or the effect's recorded calls. The pass runs on a thread other than the
 * host thread, so reading those results before the wait could show an unfinished pass.
 */
#include "RecordingEffect.h"

#include <tarvel/host/HostModel.h>
#include <tarvel/host/HostPicture.h>
#include <tarvel/log/SystemLog.h>

#include <gtest/gtest.h>

#include <thread>

using namespace TarvelHost;

namespace {

class HostAnalysisTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::setSyslogEnabled(false); }

  // Starts at 50/25, two seconds into the timeline, and lasts 10/25 of a second, which gives ten
  // frames. The nonzero start lets a test tell timeline times (50/25 to 59/25) from times counted
  // from the clip's start.
  ClipSettings tenFrames() {
    ClipSettings settings;
    settings.timing.timelineStart = CMTimeMake(50, 25);
    settings.timing.duration = CMTimeMake(10, 25);
    settings.pictureWidth = 8;
    settings.pictureHeight = 4;
    return settings;
  }

  // Asks for a pass from the host thread and hands back the host's answer. True means only that
  // the pass was accepted, so callers still have to wait for it. A null error is allowed.
  bool start(HostModel& host, ClipID clip, FxError* error) {
    bool ok = false;
    auto analysis = host.apiManager(clip)->apiForProtocol<FxAnalysisAPI>();
    host.runOnHostThread([&] { ok = analysis->startForwardAnalysis(1, error); });
    return ok;
  }
};

TEST_F(HostAnalysisTest, AnAcceptedPassCallsTheAnalyzerInOrderOnItsOwnThread) {
  std::shared_ptr<RecordingEffect> effect;
  HostModel host(recordingFactory(&effect));
  const ClipID clip = host.addClip(tenFrames());
  FxError error;
  ASSERT_TRUE(start(host, clip, &error));
  host.waitForAnalysis(clip);

  // The effect also records calls from its creation, such as "init", so the analysis calls are
  // picked out first.
  std::vector<RecordedCall> pass;
  for (const auto& c : effect->calls()) {
    if (c.name == "desiredRange" || c.name == "setup" || c.name == "frame" || c.name == "cleanup")
      pass.push_back(c);
  }
  // One desiredRange, one setup, ten frames and one cleanup.
  ASSERT_EQ(13u, pass.size());
  EXPECT_EQ("desiredRange", pass.front().name);
  EXPECT_EQ("setup", pass[1].name);
  EXPECT_EQ("cleanup", pass.back().name);
  std::thread::id hostThread;
  host.runOnHostThread([&] { hostThread = std::this_thread::get_id(); });
  for (int k = 0; k < 10; ++k) {
    // Two calls come before the frames, so frame k sits at 2 + k: the last, k = 9, is pass[11] at
    // time 59/25, and pass[12] is cleanup.
    const RecordedCall& frame = pass[2 + k];
    EXPECT_EQ("frame", frame.name);
    EXPECT_EQ(0, CMTimeCompare(CMTimeMake(50 + k, 25), frame.time)) << k;
    EXPECT_EQ(8, frame.observedInt);  // the clip's own picture size
  }
  for (const auto& c : pass) {
    EXPECT_FALSE(c.reentered) << c.name;
    EXPECT_EQ(pass.front().thread, c.thread) << c.name;
    EXPECT_NE(hostThread, c.thread) << c.name;
  }
  const auto report = host.lastAnalysis(clip);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->cleanupOk);
  EXPECT_EQ(10u, report->frameTimes.size());
  // The state is 0 again after the pass; the next test sees 1 while a pass is pending.
  EXPECT_EQ(0u, host.apiManager(clip)->apiForProtocol<FxAnalysisAPI>()->analysisStateForEffect());
}

TEST_F(HostAnalysisTest, ThePassBeginsOnlyAfterTheCallThatAskedForItReturns) {
  std::shared_ptr<RecordingEffect> effect;
  HostModel host(recordingFactory(&effect));
  const ClipID clip = host.addClip(tenFrames());
  std::vector<std::string> seenDuringCall;
  uint64_t stateAfterStart = 0;
  effect->onParameterChanged = [&](RecordingEffect& self, uint32_t id) {
    if (id != 5) return;
    auto analysis = self.api()->apiForProtocol<FxAnalysisAPI>();
    FxError error;
    ASSERT_TRUE(analysis->startForwardAnalysis(1, &error));
    stateAfterStart = analysis->analysisStateForEffect();
    // Gives a pass that began too early the time to record desiredRange before the names are
    // copied.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seenDuringCall = self.callNames();
  };
  ASSERT_TRUE(host.userSetValue(clip, 5, int32_t{1}));
  // Idle comes first, so that the change callback has asked for the pass before the test waits for
  // that pass.
  host.waitUntilIdle();
  host.waitForAnalysis(clip);
  EXPECT_EQ(1u, stateAfterStart);
  for (const auto& name : seenDuringCall) EXPECT_NE("desiredRange", name);
  EXPECT_EQ(10u, host.lastAnalysis(clip)->frameTimes.size());
}

TEST_F(HostAnalysisTest, RefusalsAndASecondStart) {
  HostModel host(recordingFactory());
  const ClipID clip = host.addClip(tenFrames());

  host.setAnalysisPolicy(AnalysisPolicy::RefuseWithError, "analysis is not possible here");
  FxError error;
  EXPECT_FALSE(start(host, clip, &error));
  EXPECT_EQ("analysis is not possible here", error.message);

  host.setAnalysisPolicy(AnalysisPolicy::RefuseWithoutError);
  // A fresh error object: its empty domain shows that this refusal wrote nothing, which the one
  // filled above could not.
  FxError untouched;
  EXPECT_FALSE(start(host, clip, &untouched));
  EXPECT_TRUE(untouched.domain.empty());
  EXPECT_FALSE(host.lastAnalysis(clip));

  host.setAnalysisPolicy(AnalysisPolicy::Accept);
  bool first = false;
  bool second = true;
  FxError secondError;
  auto analysis = host.apiManager(clip)->apiForProtocol<FxAnalysisAPI>();
  // Both starts share one host-thread call. The pass cannot begin until that call returns, so the
  // second start finds the first still pending.
  host.runOnHostThread([&] {
    first = analysis->startForwardAnalysis(1, nullptr);
    second = analysis->startForwardAnalysis(1, &secondError);
  });
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_FALSE(secondError.message.empty());
  host.waitForAnalysis(clip);
  EXPECT_TRUE(start(host, clip, nullptr));  // once the pass is over, a new one may start
  host.waitForAnalysis(clip);
}

TEST_F(HostAnalysisTest, TheEffectChoosesTheRangeAndAFailedSetupStillCleansUp) {
  std::shared_ptr<RecordingEffect> effect;
  HostModel host(recordingFactory(&effect));
  const ClipID clip = host.addClip(tenFrames());
  effect->onDesiredRange = [](CMTimeRange* desired) {
    // Shortens the duration alone and leaves the start as the host filled it in.
    desired->duration = CMTimeMake(3, 25);
    return true;
  };
  ASSERT_TRUE(start(host, clip, nullptr));
  host.waitForAnalysis(clip);
  EXPECT_EQ(3u, host.lastAnalysis(clip)->frameTimes.size());

  effect->setupAnswer = false;
  // A failing setup is not a refused start: the request is still accepted, and the failure shows
  // up in the report.
  ASSERT_TRUE(start(host, clip, nullptr));
  host.waitForAnalysis(clip);
  const auto report = host.lastAnalysis(clip);
  EXPECT_FALSE(report->setupOk);
  EXPECT_TRUE(report->frameTimes.empty());
  const auto names = effect->callNames();
  EXPECT_EQ("cleanup", names.back());
  EXPECT_EQ("setup", names[names.size() - 2]);
}

TEST_F(HostAnalysisTest, PicturesComeFromTheClipsSource) {
  std::shared_ptr<RecordingEffect> effect;
  HostModel host(recordingFactory(&effect));
  ClipSettings settings = tenFrames();
  std::vector<int64_t> asked;
  settings.pictures = [&](const ClipFrameRequest& request) -> std::shared_ptr<FxImageTile> {
    asked.push_back(request.frameIndex);
    // The index counts from the clip's start: frame 3 has input time 3/25, although it lies at
    // 53/25 on the timeline.
    EXPECT_EQ(0, CMTimeCompare(CMTimeMake(request.frameIndex, 25), request.inputTime));
    if (request.frameIndex == 4) return nullptr;  // a frame the source cannot make is skipped
    return std::make_shared<HostImageTile>(
        std::make_shared<const HostPicture>(makeTestPicture(16, 9, request.frameIndex)),
        request.inputTime);
  };
  const ClipID clip = host.addClip(settings);
  ASSERT_TRUE(start(host, clip, nullptr));
  host.waitForAnalysis(clip);
  EXPECT_EQ((std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), asked);
  // Ten were asked for and frame 4 gave no picture, so nine are reported; the pass went on to
  // frames 5 to 9.
  EXPECT_EQ(9u, host.lastAnalysis(clip)->frameTimes.size());
}

TEST_F(HostAnalysisTest, TestPicturesHaveDistinctPixels) {
  const HostPicture p = makeTestPicture(5, 3, 2);
  ASSERT_EQ(5u * 3u * 4u, p.rgba.size());
  // Pixel (x 4, y 2), counted from the top.
  const size_t i = (2 * 5 + 4) * 4;
  // The first three channels hold x, y and the picture's index, each divided by 1024, a power of
  // two, so exact float comparison works. Here i is 14 * 4 = 56.
  EXPECT_EQ(4.0f / 1024.0f, p.rgba[i]);
  EXPECT_EQ(2.0f / 1024.0f, p.rgba[i + 1]);
  EXPECT_EQ(2.0f / 1024.0f, p.rgba[i + 2]);
  EXPECT_EQ(1.0f, p.rgba[i + 3]);
  EXPECT_NE(makeTestPicture(5, 3, 3).rgba, p.rgba);
}

TEST_F(HostAnalysisTest, RemovingTheClipEndsARunningPass) {
  std::shared_ptr<RecordingEffect> effect;
  HostModel host(recordingFactory(&effect));
  ClipSettings settings = tenFrames();
  // Long enough that the pass is still running when the clip is removed.
  settings.timing.duration = CMTimeMake(100000, 25);
  // Atomic because the test thread polls it while the pass is counting.
  std::atomic<int> frames{0};
  settings.pictures = [&](const ClipFrameRequest& request) -> std::shared_ptr<FxImageTile> {
    ++frames;
    return std::make_shared<HostImageTile>(
        std::make_shared<const HostPicture>(makeTestPicture(2, 2, 0)), request.inputTime);
  };
  const ClipID clip = host.addClip(settings);
  ASSERT_TRUE(start(host, clip, nullptr));
  while (frames.load() < 5) std::this_thread::yield();
  // Has to end the pass before it returns, since the checks below read the last call without
  // another wait.
  host.removeClip(clip);
  EXPECT_LT(frames.load(), 100000);
  EXPECT_EQ("cleanup", effect->callNames().back());
}

}  // namespace
