// Whole Sends through the host's analysis pass against the After Effects stand-in over a real
// socket, and what the user does around them: undo after the link (never a second Send,
// whatever the host's undo model), two clips sent in one second, a second pick while the first
// Send hands off.
#include "MenuFixture.h"

#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/menu/TarvelMenuEntries.h>
#include <tarvel/send/TarvelSendNames.h>
#include <tarvel/testing/WaitUntil.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

using namespace TarvelHost;

namespace {

using Names = std::vector<std::string>;

class SendUndo : public MenuTest {
 protected:
  void TearDown() override {
    TarvelSetSendClockForTesting(std::nullopt);
    MenuTest::TearDown();
  }
  // A clip of six frames whose instance knows the stand-in's project.
  ClipID addShortClip() {
    ClipSettings settings;
    settings.timing.duration = CMTimeMake(6, 25);
    const ClipID clip = host->addClip(settings);
    const auto e = instance(clip);
    EXPECT_TRUE(Tarvel::Testing::waitUntil([&] { return e->aeProject() == projectPath; }));
    return clip;
  }
  void pickSend(ClipID clip) {
    const Names entries = popupEntries(clip);
    const auto send = std::find(entries.begin(), entries.end(), kSend);
    ASSERT_NE(send, entries.end());
    pick(clip, int32_t(send - entries.begin()));
  }
  // Waits until the clip is linked to a comp of its Send, the link's action and undo step
  // ended.
  std::string waitForLink(ClipID clip) {
    const auto e = instance(clip);
    EXPECT_TRUE(Tarvel::Testing::waitUntil([&] {
      return stringValue(clip, kTarvelParamAEComp).starts_with("FCP Send ") &&
             !e->pendingLinkComp() && !e->sendUnderWay() && !host->actionHistory(clip).open;
    })) << e->sendStatus().value_or("(no status)");
    host->waitUntilIdle();
    return stringValue(clip, kTarvelParamAEComp);
  }
  Names movies() const {
    Names found;
    const auto folder = std::filesystem::path(projectPath).parent_path() / "Tarvel Media";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  uint64_t createRequests() const { return server->requestCount(LinkOp::CreateCompFromFile); }
  Names createdComps() const {
    Names names;
    for (const aeside::CompInfo& comp : server->comps()) {
      if (comp.created) names.push_back(comp.name);
    }
    return names;
  }
  // Lets the watch and its bumps run (two ticks and more), then the host's queue.
  void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    host->waitUntilIdle();
  }
};

class SendUndoModels : public SendUndo, public ::testing::WithParamInterface<UndoModel> {};

TEST_P(SendUndoModels, UndoingASentClipNeverSendsItAgain) {
  host->setUndoModel(GetParam());
  const ClipID clip = addShortClip();
  pickSend(clip);
  const std::string comp = waitForLink(clip);
  ASSERT_EQ(1u, createRequests());
  for (int i = 0; i < 6; ++i) {
    (void)host->undo();
    host->waitUntilIdle();
    settle();
  }
  EXPECT_EQ(1u, createRequests());
  EXPECT_EQ((Names{comp + ".mov"}), movies());
  EXPECT_EQ((Names{comp}), createdComps());
  EXPECT_FALSE(instance(clip)->sendRequested());
  if (GetParam() == UndoModel::Editor) {
    // An editor's undo goes all the way back: unlinked, the popup showing it.
    EXPECT_EQ("", stringValue(clip, kTarvelParamAEComp));
    EXPECT_EQ(kTarvelChooseCompEntry, popupEntries(clip).front());
    EXPECT_TRUE(host->undoStepNames().empty()) << ::testing::PrintToString(host->undoStepNames());
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, SendUndoModels,
                         ::testing::Values(UndoModel::Editor, UndoModel::PerWrite),
                         [](const ::testing::TestParamInfo<UndoModel>& model) {
                           return model.param == UndoModel::Editor ? "Editor" : "PerWrite";
                         });

TEST_F(SendUndo, AnUndoneSendLinkLeavesThePopupShowingTheCompTheClipHolds) {
  const ClipID clip = addShortClip();
  const auto indexOf = [&](const std::string& entry) {
    const Names entries = popupEntries(clip);
    return int32_t(std::find(entries.begin(), entries.end(), entry) - entries.begin());
  };
  pick(clip, indexOf("Intro"));
  pickSend(clip);
  const std::string sent = waitForLink(clip);
  ASSERT_EQ("Tarvel Send", host->undoStepNames().back());
  ASSERT_TRUE(host->undo());
  host->waitUntilIdle();
  EXPECT_EQ("Intro", stringValue(clip, kTarvelParamAEComp));
  const Names entries = popupEntries(clip);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ("Intro", entries.front());
  // The sent comp is one of After Effects' comps now, and can be picked back like any other.
  pick(clip, indexOf(sent));
  EXPECT_EQ(sent, stringValue(clip, kTarvelParamAEComp));
  EXPECT_EQ(sent, popupEntries(clip).front());
  EXPECT_EQ(1u, createRequests());
}

TEST_F(SendUndo, TwoClipsSentInOneSecondGetAMovieAndACompEach) {
  TarvelSetSendClockForTesting(1741079107);  // every Send names itself at the same second
  const ClipID a = addShortClip();
  const ClipID b = addShortClip();
  pickSend(a);
  pickSend(b);
  const std::string compA = waitForLink(a);
  const std::string compB = waitForLink(b);
  const std::string base = "FCP Send 20250304-090507";
  EXPECT_EQ((Names{base, base + " 2"}), (Names{std::min(compA, compB), std::max(compA, compB)}));
  EXPECT_EQ((Names{base + " 2.mov", base + ".mov"}), movies());
  EXPECT_EQ(2u, createRequests());
  Names comps = createdComps();
  std::sort(comps.begin(), comps.end());
  EXPECT_EQ((Names{base, base + " 2"}), comps);
  EXPECT_FALSE(instance(a)->sendStatus());
  EXPECT_FALSE(instance(b)->sendStatus());
}

TEST_F(SendUndo, APickDuringTheHandOffLeavesTheSendAlone) {
  const ClipID clip = addShortClip();
  const auto e = instance(clip);
  aeside::Faults slow;
  slow.op = LinkOp::CreateCompFromFile;
  slow.replyDelay = std::chrono::milliseconds(1500);
  server->setFaults(slow);
  pickSend(clip);
  // The movie is written; After Effects is building the comp.
  ASSERT_TRUE(Tarvel::Testing::waitUntil(
      [&] { return !log.linesStartingWith("TARVELFCP send: wrote").empty(); }));
  ASSERT_TRUE(e->sendUnderWay());
  log.clear();
  pickSend(clip);
  EXPECT_EQ((Names{"TARVELFCP send: already requested"}), log.linesStartingWith("TARVELFCP send"));
  waitForLink(clip);
  settle();
  EXPECT_FALSE(e->sendStatus());
  for (const std::string& entry : popupEntries(clip)) {
    EXPECT_FALSE(entry.starts_with(kTarvelSendFailedPrefix)) << entry;
  }
  EXPECT_EQ(1u, createRequests());
  EXPECT_EQ(1u, movies().size());
}

}  // namespace
