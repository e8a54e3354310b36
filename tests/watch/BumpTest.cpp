#include "WatchFixture.h"

#include "TarvelFCPPlugInTestAccess.h"

#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/effect/TarvelProcessLock.h>
#include <tarvel/fxplug/FxHostServiceAPIs.h>
#include <tarvel/fxplug/FxParameterAPIs.h>
#include <tarvel/watch/TarvelLastUndo.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Access = TarvelFCPPlugInTestAccess;
using TarvelHost::ClipID;

// Starts each test with one clip linked to "Main", its effect, and the target that comp has at
// that moment. The log is emptied last in the setup, so the lines from making the instance do not
// count in a test.
class BumpTest : public WatchTest {
 public:
  void SetUp() override {
    WatchTest::SetUp();
    clip = addLinkedClip("Main");
    effect = instance(clip);
    ASSERT_TRUE(effect);
    g = generationNow("Main");
    log.clear();
  }
  void TearDown() override {
    // The test's own reference goes first, so that it does not keep the effect alive while the
    // base class takes its surroundings down.
    effect.reset();
    WatchTest::TearDown();
  }

  // The value belongs to the process, not to an effect, so it is read and written under the shared
  // process lock.
  static void setLastUndo(double when) {
    std::lock_guard lock(TarvelSharedProcessLock());
    gTarvelLastUndo = when;
  }
  static double lastUndo() {
    std::lock_guard lock(TarvelSharedProcessLock());
    return gTarvelLastUndo;
  }
  std::string inst(const TarvelFCPPlugIn& e) const { return "inst=" + address(&e); }
  // A missing popup gives an empty list, which then fails the comparison instead of dereferencing
  // nothing.
  std::vector<std::string> popupEntries(ClipID c) const {
    const auto popup = host->parameter(c, kTarvelParamComp);
    return popup ? popup->entries : std::vector<std::string>{};
  }
  // The line logged after a write: the value sent, then the value read back. The two differ when
  // the host accepts the call but keeps its old value.
  std::string writeLine(int32_t generation, int32_t read, const TarvelFCPPlugIn& e) const {
    return "TARVELFCP watch bump ->" + std::to_string(generation) +
           " set=1 read=" + std::to_string(read) + " " + inst(e);
  }
  // Puts `e` in the state of a refresh of `target` that the clip no longer holds.
  void undoneState(ClipID c, TarvelFCPPlugIn& e, int32_t target, int32_t held) {
    // Target and applied value agree and the applied comp is the watched one, so a different value
    // in the clip can only be classed as an undo. That needs held to differ from target; equal
    // values would be settled.
    Access::setTargetGen(e, target);
    Access::setApplied(e, target, "Main");
    setGeneration(c, held);
  }

  ClipID clip = 0;
  std::shared_ptr<TarvelFCPPlugIn> effect;
  int32_t g = 0;  // the target of "Main" as the stand-in has it now
};

// What one bump decides from the target, the applied target and comp, the last undone value
// and the clip's Generation value: the first row that fits decides.
TEST_F(BumpTest, TheClassifyTable) {
  // Inputs of one bump, then what must follow from them: whether the target was written, the
  // undone value remembered afterwards, and whether the undo was logged.
  struct Row {
    const char* name;
    int32_t target;
    int32_t applied;
    std::optional<std::string> appliedComp;
    int32_t lastUndone;
    double undoAgo;  // gTarvelLastUndo this long before now
    int32_t cur;
    bool written;
    int32_t lastUndoneAfter;
    bool undoneLine;
  };
  // A value sure to differ from the target: 11, or 12 when the target happens to be 11. Equality
  // would turn the later rows into settled ones.
  const int32_t other = g == 11 ? 12 : 11;
  // The last three rows differ only in the remembered value and the undo's age. Remembering 0
  // makes the value newly undone, so it waits although the last undo is 60 s old. Once remembered,
  // an age of 10 is enough to write and 9.9 is not, so the limit itself counts as expired.
  const std::vector<Row> rows = {
      {"settled: no target", 0, 0, std::nullopt, 7, 60, other, false, 0, false},
      {"settled: the clip holds the target", g, 0, std::nullopt, 7, 60, g, false, 0, false},
      {"new target", g, other, "Main", 7, 60, other, true, 0, false},
      {"comp changed", g, g, "Other", 7, 60, other, true, 0, false},
      {"comp changed: none applied", g, g, std::nullopt, 7, 60, other, true, 0, false},
      {"undone, recognised now", g, g, "Main", 0, 60, other, false, other, true},
      {"undone, seen before, 10 s after the last undo", g, g, "Main", other, 10, other, true, other,
       false},
      {"undone, seen before, within 10 s", g, g, "Main", other, 9.9, other, false, other, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setGeneration(clip, row.cur);
    Access::setTargetGen(*effect, row.target);
    Access::setApplied(*effect, row.applied, row.appliedComp);
    Access::setLastUndoneG(*effect, row.lastUndone);
    setLastUndo(now() - row.undoAgo);
    log.clear();

    bump(*effect);
    EXPECT_EQ(row.written ? row.target : row.cur, generationOf(clip));
    EXPECT_EQ(row.lastUndoneAfter, effect->lastUndoneG());
    std::vector<std::string> expected;
    if (row.undoneLine) {
      expected.push_back("TARVELFCP watch undone g=" + std::to_string(row.cur) + " " +
                         inst(*effect));
    }
    if (row.written) expected.push_back(writeLine(row.target, row.target, *effect));
    EXPECT_EQ(expected, watchLines(*effect));
    // Recognising an undo restarts the window at the current time; writing or waiting leaves it
    // where it was. Exact comparison works because the clock moves only when a test advances it.
    EXPECT_EQ(row.undoneLine ? now() : now() - row.undoAgo, lastUndo());
    // The target is recorded after a write and also when the clip already holds it. A target of 0
    // means there is nothing to hold, so that settled row records nothing.
    if (row.written || (row.target != 0 && row.cur == row.target)) {
      EXPECT_EQ(row.target, effect->appliedTarget());
      EXPECT_EQ("Main", effect->appliedComp().value_or("(none)"));
    } else {
      EXPECT_EQ(row.applied, effect->appliedTarget()) << "nothing recorded";
    }
    EXPECT_FALSE(effect->genHeld());
  }
}

TEST_F(BumpTest, ARefreshIsOneUndoStepNamedTarvelRefresh) {
  Access::setTargetGen(*effect, g);
  bump(*effect);
  EXPECT_EQ(g, generationOf(clip));
  ASSERT_FALSE(host->undoStepNames().empty());
  EXPECT_EQ("Tarvel Refresh", host->undoStepNames().back());
  EXPECT_TRUE(host->violations().empty());
}

TEST_F(BumpTest, AValueTheHostDoesNotTakeIsWrittenAgainByTheNextBump) {
  setGeneration(clip, 5);
  Access::setTargetGen(*effect, g);
  host->setWritesIgnored(true);
  bump(*effect);
  // The set call reports success, yet the value read back is still 5. Trusting the call would
  // record g as applied, and the next bump would take the 5 for an undo and wait instead of
  // writing again.
  EXPECT_EQ(std::vector<std::string>{writeLine(g, 5, *effect)}, watchLines(*effect));
  EXPECT_EQ(0, effect->appliedTarget()) << "nothing recorded";
  EXPECT_FALSE(effect->appliedComp());
  host->setWritesIgnored(false);
  bump(*effect);
  EXPECT_EQ((std::vector<std::string>{writeLine(g, 5, *effect), writeLine(g, g, *effect)}),
            watchLines(*effect));
  EXPECT_EQ(g, generationOf(clip));
  EXPECT_EQ(g, effect->appliedTarget());
}

TEST_F(BumpTest, InTheBackgroundTheRefreshIsHeldUntilTheHostIsInFront) {
  setGeneration(clip, 5);
  Access::setTargetGen(*effect, g);
  showFront("com.adobe.AfterEffects");
  // Three bumps but one log line: the hold is announced when it begins, not on each later bump.
  for (int i = 0; i < 3; ++i) bump(*effect);
  EXPECT_EQ(5, generationOf(clip));
  EXPECT_TRUE(effect->genHeld());
  const std::vector<std::string> held = {
      "TARVELFCP watch: Final Cut in background, holding refresh " + inst(*effect)};
  EXPECT_EQ(held, watchLines(*effect));

  advanceClock(1.0);
  showFront("com.apple.FinalCut");
  bump(*effect);
  EXPECT_EQ(g, generationOf(clip));
  EXPECT_FALSE(effect->genHeld());
  std::vector<std::string> expected = held;
  // The release line comes before the write, and need=1 says that a write is still due.
  expected.push_back("TARVELFCP watch: refresh released " + inst(*effect) + " need=1");
  expected.push_back(writeLine(g, g, *effect));
  EXPECT_EQ(expected, watchLines(*effect));
}

TEST_F(BumpTest, AHeldRefreshThatSettlesIsReleasedWithoutAWrite) {
  setGeneration(clip, 5);
  Access::setTargetGen(*effect, g);
  showFront("com.adobe.AfterEffects");
  bump(*effect);
  ASSERT_TRUE(effect->genHeld());
  // Clearing the comp while the refresh is held takes its reason away: the bump unlinks first,
  // finds nothing left to write and then releases the hold with need=0. The clip keeps its 5.
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamAEComp, std::string()));
  host->waitUntilIdle();
  bump(*effect);
  EXPECT_EQ(5, generationOf(clip));
  EXPECT_FALSE(effect->genHeld());
  EXPECT_EQ((std::vector<std::string>{
                "TARVELFCP watch: Final Cut in background, holding refresh " + inst(*effect),
                "TARVELFCP watch clip unlinked " + inst(*effect),
                "TARVELFCP watch: refresh released " + inst(*effect) + " need=0"}),
            watchLines(*effect));
}

// The user undoes a refresh in the host: the bump stays away for 10 seconds, then writes the
// target again; a redo makes the case settled.
TEST_F(BumpTest, AnUndoneRefreshIsRespectedForTenSeconds) {
  setGeneration(clip, 5);
  Access::setTargetGen(*effect, g);
  bump(*effect);
  ASSERT_EQ(g, generationOf(clip));
  ASSERT_TRUE(host->undo());
  host->waitUntilIdle();
  ASSERT_EQ(5, generationOf(clip));
  log.clear();

  bump(*effect);
  const double recognised = now();
  EXPECT_EQ(recognised, lastUndo());
  // 9.5 s is still inside the window. Seeing the same 5 again must not restart it, or frequent
  // bumps would put the write off for ever.
  advanceClock(9.5);
  bump(*effect);
  EXPECT_EQ(recognised, lastUndo()) << "the same undone value seen again";
  EXPECT_EQ(5, generationOf(clip));
  EXPECT_EQ(std::vector<std::string>{"TARVELFCP watch undone g=5 " + inst(*effect)},
            watchLines(*effect));

  ASSERT_TRUE(host->redo());
  host->waitUntilIdle();
  // After the redo the clip holds the target, which clears the remembered value. Without that, the
  // next undo back to 5 would look like the old one and get no window of its own.
  bump(*effect);
  EXPECT_EQ(0, effect->lastUndoneG()) << "a redo settles it";
  ASSERT_TRUE(host->undo());
  host->waitUntilIdle();
  log.clear();

  // This is 10.5 s after the first recognition, so the old window would have run out. The clip
  // still waits because the second undo opens a new one, which ends exactly 10 s later.
  advanceClock(1.0);
  bump(*effect);
  EXPECT_EQ(5, generationOf(clip)) << "recognised again: a new 10 seconds";
  advanceClock(10.0);
  bump(*effect);
  EXPECT_EQ(g, generationOf(clip));
  EXPECT_EQ((std::vector<std::string>{"TARVELFCP watch undone g=5 " + inst(*effect),
                                      writeLine(g, g, *effect)}),
            watchLines(*effect));
}

// One undo window for the process: an undo recognised on one clip keeps other undone clips
// waiting, but not clips with a new target.
TEST_F(BumpTest, AnUndoOnOneClipDelaysTheOtherUndoneClips) {
  const ClipID otherClip = addLinkedClip("Main");
  const auto second = instance(otherClip);
  const ClipID third = addLinkedClip("Main");
  const auto fresh = instance(third);
  ASSERT_TRUE(second && fresh);
  // Must differ from g, or the clips would count as settled.
  const int32_t held = g == 11 ? 12 : 11;
  const double start = now();

  undoneState(otherClip, *second, g, held);
  bump(*second);  // recognised at start
  advanceClock(6.0);
  undoneState(clip, *effect, g, held);
  bump(*effect);  // recognised at start + 6
  EXPECT_EQ(start + 6.0, lastUndo());

  // The shared time is start + 6 and the clock is at start + 11, so 5 s have passed for the
  // process, and the second clip waits on although its own undo is older than ten seconds.
  advanceClock(5.0);  // 11 s after the second clip's own undo
  bump(*second);
  EXPECT_EQ(held, generationOf(otherClip));
  setGeneration(third, held);
  // This effect has never applied g, so its case is a new target, which is decided before the undo
  // window is looked at.
  Access::setTargetGen(*fresh, g);
  bump(*fresh);
  EXPECT_EQ(g, generationOf(third)) << "a new target waits for no undo";

  // Now 10 s after the last recognised undo. Both clips are written, which also shows that the
  // first write does not open a new window for the second.
  advanceClock(5.0);
  bump(*second);
  EXPECT_EQ(g, generationOf(otherClip));
  bump(*effect);
  EXPECT_EQ(g, generationOf(clip));
}

TEST_F(BumpTest, ASentCompIsLinkedInOneStepEvenInTheBackground) {
  struct Row {
    const char* name;
    std::optional<std::string> project;
  };
  const Row rows[] = {{"with its project", projectPath}, {"without a project", std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An ordinary refresh would be held with this application in front; a sent comp is written at
    // once, and no hold is left behind.
    showFront("com.adobe.AfterEffects");
    advanceClock(1.0);
    Access::setPendingLink(*effect, "Other", row.project);
    log.clear();
    bump(*effect);
    EXPECT_EQ("Other", stringOf(clip, kTarvelParamAEComp));
    EXPECT_EQ(row.project.value_or(""), stringOf(clip, kTarvelParamAEProject));
    EXPECT_EQ(generationNow("Other"), generationOf(clip));
    ASSERT_FALSE(host->undoStepNames().empty());
    EXPECT_EQ("Tarvel Send", host->undoStepNames().back());
    EXPECT_FALSE(effect->pendingLinkComp());
    EXPECT_FALSE(effect->pendingLinkProject());
    EXPECT_EQ("Other", effect->watchComp().value_or("(none)"));
    EXPECT_EQ(row.project.value_or(""), effect->watchProject().value_or("(none)"));
    EXPECT_EQ(generationNow("Other"), effect->appliedTarget());
    EXPECT_FALSE(effect->genHeld());
    EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP send: linked " + inst(*effect)).size());
    const auto request = server->lastRequest();
    ASSERT_TRUE(request);
    // The request follows the link: with a project the revision is asked for within it, without
    // one by comp alone.
    EXPECT_EQ(static_cast<uint32_t>(row.project ? LinkOp::RevisionInProject : LinkOp::Revision),
              request->header.op);
    // The undo step holds the link and the generation together.
    ASSERT_TRUE(host->undo());
    host->waitUntilIdle();
    EXPECT_EQ("Main", stringOf(clip, kTarvelParamAEComp));
    // The undo restored the clip but not the effect's fields, so the watch is set back by hand
    // before the next row.
    Access::setWatchLink(*effect, "Main", projectPath);
  }
}

TEST_F(BumpTest, ClearingTheClipsCompUnlinksTheWatchOnce) {
  Access::setTargetGen(*effect, g);
  bump(*effect);
  ASSERT_EQ(g, effect->appliedTarget());
  // A value other than 0, so that the check below proves the unlink clears it.
  Access::setLastUndoneG(*effect, 3);
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamAEComp, std::string()));
  host->waitUntilIdle();
  log.clear();
  for (int i = 0; i < 3; ++i) bump(*effect);
  EXPECT_EQ(std::vector<std::string>{"TARVELFCP watch clip unlinked " + inst(*effect)},
            watchLines(*effect));
  EXPECT_EQ("", effect->watchComp().value_or("(none)"));
  EXPECT_EQ("", effect->watchProject().value_or("(none)"));
  EXPECT_EQ(0, effect->targetGen());
  EXPECT_EQ(0, effect->appliedTarget());
  EXPECT_EQ(0, effect->lastUndoneG());
  EXPECT_FALSE(effect->appliedComp());
  EXPECT_FALSE(effect->seenComp());
  // Unlinking resets the effect's state but leaves the clip's last value alone.
  EXPECT_EQ(g, generationOf(clip));
}

TEST_F(BumpTest, TheWatchFollowsTheClipsComp) {
  struct Row {
    const char* name;
    bool holdsTheNewTarget;
  };
  for (const Row& row : {Row{"the clip holds the new comp's target", true},
                         Row{"the clip holds another value", false}}) {
    SCOPED_TRACE(row.name);
    Access::setWatchLink(*effect, "Main", projectPath);
    Access::setTargetGen(*effect, g);
    Access::setApplied(*effect, g, "Main");
    const int32_t target = generationNow("Other");
    // Either the new comp's target or a value sure to differ from it.
    const int32_t held = row.holdsTheNewTarget ? target : (target == 11 ? 12 : 11);
    setGeneration(clip, held);
    ASSERT_TRUE(host->userSetValue(clip, kTarvelParamAEComp, std::string("Other")));
    host->waitUntilIdle();
    log.clear();

    // Following the comp takes over its target as already applied. If the clip holds something
    // else, the same bump therefore sees an undone value, not a new target, and the write comes
    // only after the ten seconds.
    bump(*effect);
    EXPECT_EQ("Other", effect->watchComp().value_or("(none)"));
    EXPECT_EQ(projectPath, effect->watchProject().value_or("(none)"));
    EXPECT_EQ(target, effect->targetGen());
    EXPECT_EQ(target, effect->appliedTarget());
    EXPECT_EQ("Other", effect->appliedComp().value_or("(none)"));
    EXPECT_EQ(held, generationOf(clip)) << "the follow writes nothing by itself";
    std::vector<std::string> expected = {"TARVELFCP watch follows clip comp " + inst(*effect)};
    if (!row.holdsTheNewTarget) {
      expected.push_back("TARVELFCP watch undone g=" + std::to_string(held) + " " + inst(*effect));
      advanceClock(10.0);
      bump(*effect);
      EXPECT_EQ(target, generationOf(clip)) << "written after the undo window";
      expected.push_back(writeLine(target, target, *effect));
    }
    EXPECT_EQ(expected, watchLines(*effect));
    ASSERT_TRUE(host->userSetValue(clip, kTarvelParamAEComp, std::string("Main")));
    host->waitUntilIdle();
    // Moves well past the undo window so that the next row starts without a recent undo.
    advanceClock(20.0);
  }
}

TEST_F(BumpTest, DirtyChoicesAreAppliedWhenNothingIsWritten) {
  // The clip already holds its target, so the menu is the sole thing left for the bump to change.
  setGeneration(clip, g);
  Access::setTargetGen(*effect, g);
  // After Effects opened a third comp since the popup was built.
  Access::setAeComps(*effect, std::vector<std::string>{"Main", "Other", "Third"});
  Access::setChoicesDirty(*effect, true);
  const size_t steps = host->undoStepNames().size();
  bump(*effect);
  EXPECT_FALSE(effect->choicesDirty());
  EXPECT_EQ((std::vector<std::string>{"Main", "Other", "Third", "Send clip to After Effects"}),
            popupEntries(clip));
  // The rebuild is one refresh step of its own.
  ASSERT_EQ(steps + 1, host->undoStepNames().size());
  EXPECT_EQ("Tarvel Refresh", host->undoStepNames().back());
  EXPECT_EQ(g, generationOf(clip));
  EXPECT_TRUE(watchLines(*effect).empty());
}

TEST_F(BumpTest, WhenItsOwnGroupIsRefusedTheMenuOpensOneOfItsOwn) {
  Access::setTargetGen(*effect, g);  // a generation to write, and the menu to rebuild
  Access::setAeComps(*effect, std::vector<std::string>{"Main", "Other", "Third"});
  Access::setChoicesDirty(*effect, true);
  const size_t steps = host->undoStepNames().size();
  // One refusal hits the group the bump opens for itself; the next request, made for the menu,
  // succeeds.
  host->refuseNextUndoGroups(1);
  bump(*effect);
  EXPECT_EQ(g, generationOf(clip));
  EXPECT_EQ("Third", popupEntries(clip)[2]);
  // The menu's writes in a refresh group of the apply's own; the generation, left without a
  // group, a step of its own.
  const std::vector<std::string> all = host->undoStepNames();
  ASSERT_EQ(steps + 2, all.size());
  EXPECT_EQ((std::vector<std::string>{"Tarvel Refresh", "Generation"}),
            std::vector<std::string>(all.end() - 2, all.end()));
}

TEST_F(BumpTest, WithoutTheHostsInterfacesTheBumpStops) {
  Access::setTargetGen(*effect, g);
  host->withholdProtocol(FxCustomParameterActionAPI_v4::kProtocolName);
  bump(*effect);
  EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP watch: no action api").size());
  // Without the action interface the bump ends before it is counted. In the loop below the action
  // has already begun, so leaving early must also end it.
  EXPECT_EQ(0, bumpsOf(*effect));
  host->withholdProtocol(FxCustomParameterActionAPI_v4::kProtocolName, false);

  for (const char* withheld :
       {FxParameterSettingAPI_v5::kProtocolName, FxParameterRetrievalAPI_v6::kProtocolName}) {
    SCOPED_TRACE(withheld);
    log.clear();
    host->withholdProtocol(withheld);
    bump(*effect);
    host->withholdProtocol(withheld, false);
    EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP watch: no set/get api").size());
    EXPECT_EQ(0, generationOf(clip));
    // The action was ended: a write from this thread outside an action is refused.
    const auto setAPI = host->apiManager(clip)->apiForProtocol<FxParameterSettingAPI_v5>();
    ASSERT_TRUE(setAPI);
    EXPECT_FALSE(setAPI->setIntValue(9, kTarvelParamGeneration, kCMTimeZero));
  }
}

// A bump queued for an instance that the host then drops does not run for it.
TEST_F(BumpTest, ABumpQueuedForATornDownInstanceDoesNotTouchIt) {
  // A bump that waits in a slow probe keeps the queue busy meanwhile.
  const ClipID slowClip = addLinkedClip("Main");
  const auto slow = instance(slowClip);
  // The changed comp makes this bump ask the server about "Other", and that single reply is
  // delayed by 500 ms. The bump queued next has to wait behind it.
  ASSERT_TRUE(host->userSetValue(slowClip, kTarvelParamAEComp, std::string("Other")));
  host->waitUntilIdle();
  aeside::Faults faults;
  faults.replyDelay = std::chrono::milliseconds(500);
  faults.requests = 1;
  server->setFaults(faults);
  slow->tarvelQueueBump();

  std::weak_ptr<TarvelFCPPlugIn> dropped = effect;
  // Kept for its address in the log and in the bump count; it must not be dereferenced once the
  // effect is gone.
  const TarvelFCPPlugIn* const gone = effect.get();
  effect->tarvelQueueBump();
  effect.reset();
  host->removeClip(clip);
  host->waitUntilIdle();
  // Checked before the queue is drained: a queued bump must not own the effect, or removing the
  // clip would not tear it down.
  EXPECT_TRUE(dropped.expired());
  EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP dealloc inst=" + address(gone)).size());
  drainBumps();
  EXPECT_EQ(1, bumpsOf(*slow));
  EXPECT_EQ(0, bumpsOf(gone));
}

}  // namespace
