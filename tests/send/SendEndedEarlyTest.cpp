// A Send whose pass the host ends early, through the host stand-in's own analysis pass: the
// frames written so far make a movie that stays, and the Send fails as interrupted.
#include "MenuFixture.h"

#include <tarvel/menu/TarvelMenuEntries.h>
#include <tarvel/send/TarvelSendWriter.h>
#include <tarvel/testing/WaitUntil.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

using namespace TarvelHost;

namespace {

class SendEndedEarly : public MenuTest {};

TEST_F(SendEndedEarly, LeavesNoMovieAndFailsAsInterrupted) {
  // The encoder holds frame 3 until the host has ended the pass, so the pass is under way, a
  // few frames in, when the user stops it.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  TarvelSendWriterTuning tuning;
  tuning.beforeEncode = [&](int64_t frame) {
    if (frame != 3) return;
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  TarvelSetSendWriterTuningForTesting(tuning);
  struct Restore {
    ~Restore() { TarvelSetSendWriterTuningForTesting({}); }
  } restore;

  const std::string interrupted = "the analysis pass was interrupted";
  ClipSettings settings;
  settings.timing.duration = CMTimeMake(48, 24);
  settings.timing.fpsNumerator = 24;
  const ClipID clip = host->addClip(settings);
  const auto e = instance(clip);
  onHost([&] { e->tarvelStartSendWithProject(projectPath); });
  ASSERT_TRUE(e->sendRequested());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
  }
  host->cancelAnalysis(clip);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  host->waitForAnalysis(clip);

  const std::optional<AnalysisReport> report = host->lastAnalysis(clip);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->cancelled);
  EXPECT_GE(report->framesAppended, 4u);
  EXPECT_LT(report->framesAppended, 48u);
  EXPECT_EQ(report->framesAppended, e->sendFrames());
  EXPECT_FALSE(e->sendRequested());
  EXPECT_EQ(interrupted, e->sendStatus());
  std::string entry(kTarvelSendFailedPrefix);
  entry.append(interrupted);
  EXPECT_TRUE(Tarvel::Testing::waitUntil([&] {
    const auto entries = popupEntries(clip);
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
  }));
  // No movie poses as the clip's (its partial file went), and no comp was asked for.
  ASSERT_TRUE(e->sendPath());
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(*e->sendPath()).parent_path()));
  EXPECT_EQ(0u, server->requestCount(LinkOp::CreateCompFromFile));
  EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP send: wrote " +
                                      std::to_string(report->framesAppended) + " frames ok=1")
                    .size());
}

}  // namespace
