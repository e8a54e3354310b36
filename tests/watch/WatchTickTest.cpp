#include "WatchFixture.h"

#include "TarvelFCPPlugInTestAccess.h"

#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/watch/TarvelGeneration.h>
#include <tarvel/watch/TarvelRevisionGate.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Access = TarvelFCPPlugInTestAccess;

// Public: the outcome table's rows work on the fixture.
class WatchTickTest : public WatchTest {
 public:
  void SetUp() override {
    WatchTest::SetUp();
    clip = addLinkedClip("Main");
    effect = instance(clip);
    ASSERT_TRUE(effect);
    session = server->session();
    revision = server->revision("Main").value_or(0);
    log.clear();
  }
  // The fixture's own reference goes first, so that it doesn't keep the instance alive while the
  // base class takes the rig down.
  void TearDown() override {
    effect.reset();
    WatchTest::TearDown();
  }

  // Sets no request count: the failure stays in force over several ticks until other faults are
  // set or clearFaults is called.
  void failProbesWith(LinkStatus status) {
    aeside::Faults faults;
    faults.op = LinkOp::RevisionInProject;  // the comp list is not what fails
    faults.status = status;
    server->setFaults(faults);
  }
  // The connection closes after the request instead of giving an answer, which the tick takes as
  // After Effects being busy. It is used up by one probe, so a test that wants another busy probe
  // must arm it again.
  void makeNextProbeBusy() {
    aeside::Faults faults;
    faults.op = LinkOp::RevisionInProject;
    faults.closeAfterRequest = true;
    faults.requests = 1;
    server->setFaults(faults);
  }
  std::string inst() const { return "inst=" + address(effect.get()); }
  // The tick's own lines (the bumps it queued log theirs).
  std::vector<std::string> tickLines() const {
    // A new kind of tick line has to be added here, or the exact comparisons against tickLines()
    // will not see it.
    static const char* const kTickPrefixes[] = {
        "TARVELFCP watch: AE busy",    "TARVELFCP watch probe failed",
        "TARVELFCP watch: retry",      "TARVELFCP watch: busy placeholder",
        "TARVELFCP watch comp switch", "TARVELFCP watch revision"};
    std::vector<std::string> lines;
    for (std::string& line : log.lines()) {
      for (const char* prefix : kTickPrefixes) {
        if (line.starts_with(prefix)) {
          lines.push_back(std::move(line));
          break;
        }
      }
    }
    return lines;
  }

  TarvelHost::ClipID clip = 0;
  std::shared_ptr<TarvelFCPPlugIn> effect;
  uint64_t session = 0;
  uint64_t revision = 0;
};

// One tick from a given state: what it logs, writes and queues. Rows of the outcome table.
TEST_F(WatchTickTest, TheOutcomeTable) {
  // arrange runs after the reset and before the tick; lines and check run after the tick. check
  // may be null when the bump count, requests and log lines say enough.
  struct Row {
    const char* name;
    uint32_t tickCount;  // n; the periodic ticks have n divisible by 8
    bool dirty;
    bool change;  // the change ending: the comp list is refreshed there too
    std::function<void(WatchTickTest&)> arrange;
    std::function<std::vector<std::string>(WatchTickTest&)> lines;
    int bumps;
    std::function<void(WatchTickTest&)> check;
  };
  const auto none = [](WatchTickTest&) { return std::vector<std::string>{}; };
  // The state a successful probe would have left, so the next probe finds nothing new.
  const auto seenNow = [](WatchTickTest& t) {
    Access::setSeen(*t.effect, "Main", t.session, t.revision, 0);
  };
  const auto expectSeen = [](WatchTickTest& t, uint64_t s, uint64_t r, int32_t status) {
    EXPECT_EQ(s, t.effect->seenSession());
    EXPECT_EQ(r, t.effect->seenRevision());
    EXPECT_EQ(status, t.effect->lastWatchStatus());
  };
  const std::string notFound = Tarvel::statusText(kLinkStatusCompNotFound);
  const std::vector<Row> rows = {
      {"no comp linked", 3, false, false,
       [](WatchTickTest& t) { Access::setWatchLink(*t.effect, std::string(), std::string()); },
       none, 0,
       [&](WatchTickTest& t) {
         // The loop has already reset these to 0, so the row shows that a tick without a comp
         // leaves them there.
         expectSeen(t, 0, 0, 0);
         EXPECT_EQ(0, t.effect->targetGen());
       }},
      {"no comp linked, choices dirty", 3, true, false,
       [](WatchTickTest& t) { Access::setWatchLink(*t.effect, std::nullopt, std::nullopt); }, none,
       1, nullptr},
      {"no comp linked, periodic tick", 8, false, false,
       [](WatchTickTest& t) { Access::setWatchLink(*t.effect, std::string(), std::string()); },
       none, 0, nullptr},
      {"busy", 3, false, false,
       [&](WatchTickTest& t) {
         // A busy tick must not touch what is known: the planted 5/6, the old failure status and
         // the target 1234 all have to come out as they went in.
         Access::setSeen(*t.effect, "Main", 5, 6, kLinkStatusCompNotFound);
         Access::setTargetGen(*t.effect, 1234);
         t.makeNextProbeBusy();
       },
       [](WatchTickTest& t) {
         return std::vector<std::string>{"TARVELFCP watch: AE busy, keeping state " + t.inst()};
       },
       0,
       [&](WatchTickTest& t) {
         expectSeen(t, 5, 6, kLinkStatusCompNotFound);
         EXPECT_EQ(1234, t.effect->targetGen());
         EXPECT_TRUE(t.effect->busyLogged());
       }},
      {"busy, line out already, choices dirty", 8, true, false,
       [](WatchTickTest& t) {
         // With the flag set, the busy line is not written a second time. The dirty choices still
         // get their bump although the probe brought no answer. Tick 8 also refreshes the comp
         // list, so two requests are expected.
         Access::setBusyLogged(*t.effect, true);
         t.makeNextProbeBusy();
       },
       none, 1, [](WatchTickTest& t) { EXPECT_TRUE(t.effect->busyLogged()); }},
      {"failed, same status", 3, false, false,
       [](WatchTickTest& t) {
         Access::setSeen(*t.effect, "Main", 5, 6, kLinkStatusCompNotFound);
         t.failProbesWith(kLinkStatusCompNotFound);
       },
       none, 0,
       [&](WatchTickTest& t) {
         expectSeen(t, 5, 6, kLinkStatusCompNotFound);
         // The target is worked out anew, from 0 to the failure generation of the last seen 5/6,
         // yet nothing is queued because the status is the one already known.
         EXPECT_EQ(TarvelFailureGeneration(5, 6, 0), t.effect->targetGen());
       }},
      {"failed, same status, periodic tick", 16, false, false,
       [](WatchTickTest& t) {
         // The same repeated failure, but 16 is divisible by 8, so the periodic bump goes out,
         // without a log line.
         Access::setSeen(*t.effect, "Main", 5, 6, kLinkStatusCompNotFound);
         t.failProbesWith(kLinkStatusCompNotFound);
       },
       none, 1, nullptr},
      {"failed, new status", 3, false, true,
       [](WatchTickTest& t) {
         // Three things are planted to be noticed: status 0 makes the failure new, salt 2 must go
         // into the target, and the busy flag must fall, because a failure is an answer too and
         // ends the busy spell.
         Access::setSeen(*t.effect, "Main", 5, 6, 0);
         Access::setRetry(*t.effect, false, 0, 2);
         Access::setBusyLogged(*t.effect, true);
         t.failProbesWith(kLinkStatusCompNotFound);
       },
       [&](WatchTickTest&) {
         return std::vector<std::string>{"TARVELFCP watch probe failed status=-2002 " + notFound};
       },
       1,
       [&](WatchTickTest& t) {
         expectSeen(t, 5, 6, kLinkStatusCompNotFound);
         // The failed probe brings no session or revision of its own, so the last seen 5/6 stay
         // and feed the failure generation.
         EXPECT_EQ(TarvelFailureGeneration(5, 6, 2), t.effect->targetGen());
         EXPECT_FALSE(t.effect->busyLogged());
       }},
      {"succeeded, comp switched", 3, false, false,
       [](WatchTickTest& t) { Access::setSeen(*t.effect, "Other", 5, 6, 0); },
       [](WatchTickTest& t) {
         // The switch takes precedence: 5/6 differs from the probed state as well, but no revision
         // line is written.
         return std::vector<std::string>{"TARVELFCP watch comp switch " + t.inst()};
       },
       0,
       [&](WatchTickTest& t) {
         expectSeen(t, t.session, t.revision, 0);
         EXPECT_EQ("Main", t.effect->seenComp().value_or("(none)"));
         const int32_t g = TarvelGeneration(t.session, t.revision, 0);
         EXPECT_EQ(g, t.effect->targetGen());
         // The new target counts as applied at once, which fits the missing bump: the tick has
         // nothing left to write for the switch.
         EXPECT_EQ(g, t.effect->appliedTarget());
         EXPECT_EQ("Main", t.effect->appliedComp().value_or("(none)"));
       }},
      {"succeeded, comp switched, choices dirty", 3, true, false,
       [](WatchTickTest& t) { Access::setSeen(*t.effect, "Other", 5, 6, 0); },
       [](WatchTickTest& t) {
         // The switch alone queues nothing; the one bump here comes from the dirty choices.
         return std::vector<std::string>{"TARVELFCP watch comp switch " + t.inst()};
       },
       1, nullptr},
      {"succeeded, first probe", 0, false, true, [](WatchTickTest&) {}, none, 1,
       [&](WatchTickTest& t) {
         // Nothing was seen before, so there is no old state to log, but the probe counts as a
         // change. Tick 0 is periodic as well, and the two reasons together still give one bump
         // and one comp-list request.
         expectSeen(t, t.session, t.revision, 0);
         EXPECT_EQ("Main", t.effect->seenComp().value_or("(none)"));
         EXPECT_EQ(TarvelGeneration(t.session, t.revision, 0), t.effect->targetGen());
       }},
      {"succeeded, new revision", 3, false, true,
       [](WatchTickTest& t) { Access::setSeen(*t.effect, "Main", t.session, t.revision - 1, 0); },
       [](WatchTickTest& t) {
         const std::string s = std::to_string(t.session);
         return std::vector<std::string>{"TARVELFCP watch revision " + s + "/" +
                                         std::to_string(t.revision - 1) + " -> " + s + "/" +
                                         std::to_string(t.revision) + " status was 0"};
       },
       1, [&](WatchTickTest& t) { expectSeen(t, t.session, t.revision, 0); }},
      {"succeeded, new session", 3, false, true,
       [](WatchTickTest& t) { Access::setSeen(*t.effect, "Main", t.session + 9, t.revision, 0); },
       [](WatchTickTest& t) {
         const std::string r = std::to_string(t.revision);
         // The revision number is the same on both sides. A different session is enough to make it
         // a change.
         return std::vector<std::string>{"TARVELFCP watch revision " +
                                         std::to_string(t.session + 9) + "/" + r + " -> " +
                                         std::to_string(t.session) + "/" + r + " status was 0"};
       },
       1, nullptr},
      {"succeeded, recovered from a failure", 3, false, true,
       [](WatchTickTest& t) {
         Access::setSeen(*t.effect, "Main", t.session, t.revision, kLinkStatusCompNotFound);
         Access::setTargetGen(*t.effect, TarvelFailureGeneration(t.session, t.revision, 0));
       },
       [](WatchTickTest& t) {
         const std::string state = std::to_string(t.session) + "/" + std::to_string(t.revision);
         return std::vector<std::string>{"TARVELFCP watch revision " + state + " -> " + state +
                                         " status was -2002"};
       },
       1,
       [&](WatchTickTest& t) {
         expectSeen(t, t.session, t.revision, 0);
         EXPECT_EQ(TarvelGeneration(t.session, t.revision, 0), t.effect->targetGen());
       }},
      {"succeeded, unchanged", 3, false, false, seenNow, none, 0,
       [&](WatchTickTest& t) {
         expectSeen(t, t.session, t.revision, 0);
         EXPECT_EQ(TarvelGeneration(t.session, t.revision, 0), t.effect->targetGen());
       }},
      {"succeeded, unchanged, periodic tick", 8, false, false, seenNow, none, 1, nullptr},
      {"succeeded, unchanged, choices dirty", 5, true, false, seenNow, none, 1, nullptr},
      {"succeeded, unchanged, busy spell over", 3, false, false,
       [&](WatchTickTest& t) {
         // An ordinary answer ends the busy spell silently: the flag falls, with no line and no
         // bump.
         seenNow(t);
         Access::setBusyLogged(*t.effect, true);
       },
       none, 0, [](WatchTickTest& t) { EXPECT_FALSE(t.effect->busyLogged()); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh state for each row.
    Access::setWatchLink(*effect, "Main", projectPath);
    // No seen comp means that nothing has been probed yet, which is what the first-probe row
    // relies on.
    Access::setSeen(*effect, std::nullopt, 0, 0, 0);
    Access::setRetry(*effect, false, 0, 0);
    Access::setTargetGen(*effect, 0);
    Access::setApplied(*effect, 0, std::nullopt);
    Access::setBusyLogged(*effect, false);
    Access::setGenHeld(*effect, false);
    // The tick takes its phase from the count as it stands before the tick, and leaves it one
    // higher.
    Access::setTickCount(*effect, row.tickCount);
    Access::setChoicesDirty(*effect, row.dirty);
    // Comes after the resets so that a row can override them.
    row.arrange(*this);
    // A busy probe in an earlier row leaves a hold, and the test's clock stands still, so it would
    // not run out. Without this the next tick would skip its probe and the request count would be
    // off.
    gTarvelBusyUntil.store(0.0);
    log.clear();

    const uint64_t requests = server->requestCount();
    const int bumps = tickAndCountBumps(*effect);
    // A failure set by failProbesWith would otherwise last into the next row.
    server->clearFaults();

    EXPECT_EQ(row.tickCount + 1, effect->tickCount());
    EXPECT_EQ(row.bumps, bumps);
    // One probe when linked; one comp-list request on the periodic tick and on a change.
    const bool linked = !effect->watchComp().value_or(std::string()).empty();
    // Periodic tick and change share one refresh. The first probe (n = 0, a change) gives 1 + 1 =
    // 2 requests, a repeated failure at n = 3 gives 1 + 0, and an unlinked clip at n = 8 gives 0 +
    // 1.
    const bool refreshed = row.tickCount % 8 == 0 || row.change;
    EXPECT_EQ((linked ? 1u : 0u) + (refreshed ? 1u : 0u), server->requestCount() - requests)
        << "probes and comp-list requests made";
    // Compares the whole list, so an extra line or a different order fails as well.
    EXPECT_EQ(row.lines(*this), tickLines());
    if (row.check) row.check(*this);
  }
}

TEST_F(WatchTickTest, ABusySpellLogsOnceAndTheNextSpellLogsAgain) {
  Access::setSeen(*effect, "Main", session, revision, 0);
  // The six ticks here run at counts 1 to 6, none divisible by 8, so a bump could not be put down
  // to the periodic tick.
  Access::setTickCount(*effect, 1);
  makeNextProbeBusy();
  EXPECT_EQ(0, tickAndCountBumps(*effect));
  // The gate holds now: three more busy ticks without a probe.
  const uint64_t requests = server->requestCount();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, tickAndCountBumps(*effect));
  // The hold skips the probe, but the tick still counts: 1 + 4 ticks makes the 5 below.
  EXPECT_EQ(requests, server->requestCount());
  EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP watch: AE busy").size());
  EXPECT_EQ(5u, effect->tickCount());
  EXPECT_EQ(revision, effect->seenRevision());

  // Moves past the hold, so the next tick probes again. Its answer is healthy and unchanged: no
  // bump, but the busy flag falls, which lets the next spell write its line.
  advanceClock(2.0);
  EXPECT_EQ(0, tickAndCountBumps(*effect));
  EXPECT_FALSE(effect->busyLogged());
  makeNextProbeBusy();
  EXPECT_EQ(0, tickAndCountBumps(*effect));
  EXPECT_EQ(2u, log.linesStartingWith("TARVELFCP watch: AE busy").size());
}

TEST_F(WatchTickTest, FailuresLogOncePerStatusAndEachNewStatusQueuesABump) {
  Access::setSeen(*effect, "Main", session, revision, 0);
  Access::setTickCount(*effect, 1);
  failProbesWith(kLinkStatusCompNotFound);
  EXPECT_EQ(1, tickAndCountBumps(*effect));
  EXPECT_EQ(0, tickAndCountBumps(*effect));
  EXPECT_EQ(0, tickAndCountBumps(*effect));
  // A different failure replaces the first without a healthy probe between them, and is news
  // again.
  failProbesWith(kLinkStatusNoProject);
  EXPECT_EQ(1, tickAndCountBumps(*effect));
  const auto lines = log.linesStartingWith("TARVELFCP watch probe failed status=");
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("status=-2002"));
  EXPECT_NE(std::string::npos, lines[1].find("status=-2001"));
  // The failure generation takes session, revision and salt but not the status, so the second
  // failure queued its bump with the same target as the first.
  EXPECT_EQ(TarvelFailureGeneration(session, revision, 0), effect->targetGen());

  server->clearFaults();
  // Session and revision never moved; the status returning to 0 is what counts.
  EXPECT_EQ(1, tickAndCountBumps(*effect)) << "recovery counts as a change";
  EXPECT_EQ(TarvelGeneration(session, revision, 0), effect->targetGen());
  EXPECT_EQ(0, effect->lastWatchStatus());
}

// The render reports the busy placeholder before each probe; no frame arrives in between.
TEST_F(WatchTickTest, TheBusyPlaceholderIsRetriedThreeTimes) {
  Access::setSeen(*effect, "Main", session, revision, 0);
  Access::setTickCount(*effect, 1);
  std::vector<int32_t> targets;
  for (int report = 1; report <= 4; ++report) {
    SCOPED_TRACE(report);
    {
      std::lock_guard lock(effect->instanceLock());
      // Raises the pending flag and passes count and salt back as they are, so that the limit is
      // reached across the reports.
      Access::setRetry(*effect, true, effect->retryCount(), effect->retrySalt());
    }
    // The fourth report is dropped: its flag is cleared like the others, but there is no bump and
    // the target stays.
    EXPECT_EQ(report <= 3 ? 1 : 0, tickAndCountBumps(*effect));
    EXPECT_FALSE(effect->retryPending());
    targets.push_back(effect->targetGen());
  }
  EXPECT_EQ(3u, effect->retryCount());
  EXPECT_EQ(3u, effect->retrySalt());
  // Session and revision stand still, so the salt is the one input that can move the target: 1, 2,
  // 3, and 3 again once the retries are used up.
  EXPECT_EQ((std::vector<int32_t>{
                TarvelGeneration(session, revision, 1), TarvelGeneration(session, revision, 2),
                TarvelGeneration(session, revision, 3), TarvelGeneration(session, revision, 3)}),
            targets);
  const std::string state = std::to_string(session) + "/" + std::to_string(revision);
  std::vector<std::string> expected;
  for (int retry = 1; retry <= 3; ++retry) {
    expected.push_back("TARVELFCP watch: retry " + std::to_string(retry) +
                       " after busy placeholder " + inst());
    // The old and new state are equal here. The recorded status -3 is what makes the healthy probe
    // count as a change and so queue the bump.
    expected.push_back("TARVELFCP watch revision " + state + " -> " + state + " status was -3");
  }
  expected.push_back("TARVELFCP watch: busy placeholder kept after 3 retries " + inst());
  EXPECT_EQ(expected, tickLines());

  // A frame that arrives resets the count (the render does this); the next report retries.
  Access::setRetry(*effect, true, 0, effect->retrySalt());
  EXPECT_EQ(1, tickAndCountBumps(*effect));
  // The count started again from 0 but the salt goes on from 3, so the target is computed with a
  // salt that the earlier retries have not used.
  EXPECT_EQ(4u, effect->retrySalt());
  EXPECT_EQ(TarvelGeneration(session, revision, 4), effect->targetGen());
}

TEST_F(WatchTickTest, AHeldRefreshIsReleasedWhenTheHostIsInFront) {
  Access::setSeen(*effect, "Main", session, revision, 0);
  Access::setTickCount(*effect, 1);
  // Stands for a refresh that was put off while the host was in the background.
  Access::setGenHeld(*effect, true);
  showFront("com.adobe.AfterEffects");
  EXPECT_EQ(0, tickAndCountBumps(*effect)) << "Final Cut Pro in the background";
  // An answer about which application is in front can be kept for a while on this clock, so time
  // moves on before the tick asks again.
  advanceClock(1.0);
  showFront("com.apple.FinalCut");
  // The probe finds nothing new and count 2 is not periodic, so this bump can only be the released
  // refresh.
  EXPECT_EQ(1, tickAndCountBumps(*effect)) << "one extra bump at the tick's start";
}

// The tick counter wraps: tick 2^32 - 1 is not periodic, the one after it is.
TEST_F(WatchTickTest, TheTickPhaseWrapsWithTheCounter) {
  Access::setSeen(*effect, "Main", session, revision, 0);
  // 2^32 - 1 leaves 7 when divided by 8. The unsigned count then wraps to 0, which is periodic, so
  // the rhythm of eight goes on unbroken because 2^32 is itself divisible by 8.
  Access::setTickCount(*effect, 0xFFFFFFFFu);
  EXPECT_EQ(0, tickAndCountBumps(*effect));
  EXPECT_EQ(0u, effect->tickCount());
  EXPECT_EQ(1, tickAndCountBumps(*effect));
  EXPECT_EQ(1u, effect->tickCount());
}

}  // namespace
