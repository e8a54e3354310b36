// Probes of one comp share their request: many clips that follow a comp ask After Effects once
// per moment, a good answer serves for a quarter of a second, a failure only those who waited
// for it, and no lock is held while the request is out.
#include "WatchFixture.h"

#include "TarvelFCPPlugInTestAccess.h"

#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/testing/WaitUntil.h>
#include <tarvel/watch/TarvelRevisionGate.h>
#include <tarvel/watch/TarvelSharedAnswers.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Longer than any probe takes here: an answer older than this is not handed out again.
constexpr auto kPastTheWindow = 350ms;
// A request the stand-in holds this long is in flight while every thread of a test joins it.
constexpr auto kHeldReply = 800ms;

class SharedProbeTest : public WatchTest {
 protected:
  void SetUp() override {
    WatchTest::SetUp();
    if (HasFatalFailure()) return;
    mainAddress = Tarvel::sourceAddress("Main", projectPath);
    otherAddress = Tarvel::sourceAddress("Other", projectPath);
  }
  void TearDown() override {
    effects.clear();
    WatchTest::TearDown();
  }

  // `count` clips linked to `comp`, their watches stopped; appended to `effects`.
  std::vector<std::shared_ptr<TarvelFCPPlugIn>> linkClips(const std::string& comp, int count) {
    std::vector<std::shared_ptr<TarvelFCPPlugIn>> made;
    for (int i = 0; i < count; ++i) {
      const auto effect = instance(addLinkedClip(comp));
      EXPECT_TRUE(effect);
      if (!effect) continue;
      made.push_back(effect);
      effects.push_back(effect);
    }
    // What the links asked is not what the test counts.
    drainBumps();
    TarvelForgetLinkAnswersForTesting();
    return made;
  }
  // The stand-in holds the next probe's answer back for kHeldReply, and answers `status` when
  // one is given.
  void holdNextProbe(std::optional<LinkStatus> status = std::nullopt) {
    aeside::Faults faults;
    faults.op = LinkOp::RevisionInProject;
    faults.requests = 1;
    faults.replyDelay = std::chrono::duration_cast<std::chrono::milliseconds>(kHeldReply);
    faults.status = status;
    server->setFaults(faults);
  }
  // Runs `work(i)` for i in [0, count) on threads of their own, all let go at once.
  static void atOnce(int count, const std::function<void(int)>& work) {
    std::latch start(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        work(i);
      });
    }
    for (auto& thread : threads) thread.join();
  }

  struct Probe {
    int32_t status = 0;
    uint64_t session = 0;
    uint64_t revision = 0;
    char reason[256] = {};
  };
  Probe probe(const std::string& comp = "Main", uint64_t* lastAnswer = nullptr) const {
    Probe p;
    p.status =
        TarvelGatedRevision(comp, projectPath, &p.session, &p.revision, p.reason, lastAnswer);
    return p;
  }

  std::string mainAddress;
  std::string otherAddress;
  std::vector<std::shared_ptr<TarvelFCPPlugIn>> effects;
};

TEST_F(SharedProbeTest, ManyClipsProbingOneCompMakeOneRequest) {
  const auto clips = linkClips("Main", 40);
  ASSERT_EQ(40u, clips.size());
  const uint64_t before = server->probeCount(mainAddress);
  const uint64_t revision = server->revision("Main").value_or(0);

  // All at once, while the first request is held: every tick waits for that one.
  holdNextProbe();
  atOnce(40, [&](int i) { clips[size_t(i)]->tarvelWatchTick(); });
  EXPECT_EQ(before + 1, server->probeCount(mainAddress));
  for (const auto& clip : clips) {
    EXPECT_EQ(server->session(), clip->seenSession());
    EXPECT_EQ(revision, clip->seenRevision());
    EXPECT_EQ(0, clip->lastWatchStatus());
  }

  // One after the other, at once again: the first asks anew (it has seen the last answer), the
  // others take what it got.
  for (const auto& clip : clips) clip->tarvelWatchTick();
  EXPECT_EQ(before + 2, server->probeCount(mainAddress));
  EXPECT_EQ(0u, server->probeCount(otherAddress));
  drainBumps();
}

TEST_F(SharedProbeTest, AGoodAnswerServesForAQuarterOfASecondOnly) {
  const uint64_t before = server->probeCount(mainAddress);
  const Probe first = probe();
  ASSERT_EQ(0, first.status) << first.reason;
  const uint64_t revision = first.revision;
  ASSERT_TRUE(server->bumpRevision("Main"));

  // Within the window a caller without an answer of its own gets the one that came.
  const Probe shared = probe();
  EXPECT_EQ(0, shared.status) << shared.reason;
  EXPECT_EQ(revision, shared.revision);
  EXPECT_EQ(before + 1, server->probeCount(mainAddress));
  // Other comps ask on their own.
  EXPECT_EQ(0, probe("Other").status);
  EXPECT_EQ(1u, server->probeCount(otherAddress));

  std::this_thread::sleep_for(kPastTheWindow);
  const Probe later = probe();
  EXPECT_EQ(0, later.status) << later.reason;
  EXPECT_EQ(revision + 1, later.revision);
  EXPECT_EQ(before + 2, server->probeCount(mainAddress));
}

TEST_F(SharedProbeTest, ACallerIsNeverHandedTheSameAnswerTwice) {
  uint64_t mine = 0;
  const uint64_t before = server->probeCount(mainAddress);
  ASSERT_EQ(0, probe("Main", &mine).status);
  EXPECT_NE(0u, mine);
  const uint64_t first = mine;
  ASSERT_TRUE(server->bumpRevision("Main"));
  const Probe again = probe("Main", &mine);
  EXPECT_EQ(0, again.status) << again.reason;
  EXPECT_EQ(server->revision("Main"), again.revision);
  EXPECT_EQ(before + 2, server->probeCount(mainAddress));
  EXPECT_NE(first, mine);
  // Someone else still takes that newer answer without asking.
  EXPECT_EQ(server->revision("Main"), probe().revision);
  EXPECT_EQ(before + 2, server->probeCount(mainAddress));
}

TEST_F(SharedProbeTest, AFailureReachesThoseWhoWaitedForItAndIsNotKept) {
  // A good answer first: the failure that follows must drop it.
  uint64_t mine = 0;
  ASSERT_EQ(0, probe("Main", &mine).status);
  const uint64_t before = server->probeCount(mainAddress);

  holdNextProbe(kLinkStatusCompNotFound);
  std::vector<Probe> got(12);
  atOnce(12, [&](int i) {
    uint64_t seen = mine;  // all of them have seen the good answer
    got[size_t(i)] = probe("Main", &seen);
  });
  EXPECT_EQ(before + 1, server->probeCount(mainAddress));
  for (const Probe& p : got) {
    EXPECT_EQ(kLinkStatusCompNotFound, p.status);
    EXPECT_STREQ(Tarvel::statusText(kLinkStatusCompNotFound), p.reason);
    EXPECT_EQ(0u, p.revision) << "a failure writes no output";
  }

  // The next caller asks anew, even one that never saw the failure, and gets the good state;
  // the older good answer is not handed out after the failure came.
  const Probe next = probe();
  EXPECT_EQ(0, next.status) << next.reason;
  EXPECT_EQ(before + 2, server->probeCount(mainAddress));

  // A failure that comes at once serves nobody after its own request either.
  aeside::Faults fast;
  fast.op = LinkOp::RevisionInProject;
  fast.requests = 1;
  fast.status = kLinkStatusCompNotFound;
  server->setFaults(fast);
  TarvelForgetLinkAnswersForTesting();
  EXPECT_EQ(kLinkStatusCompNotFound, probe().status);
  const Probe after = probe();
  EXPECT_EQ(0, after.status) << after.reason;
  EXPECT_EQ(before + 4, server->probeCount(mainAddress));
  EXPECT_EQ(0.0, gTarvelBusyUntil.load());
}

TEST_F(SharedProbeTest, ABusyAnswerIsSharedAndHoldsTheProcessOnce) {
  aeside::Faults faults;
  faults.op = LinkOp::RevisionInProject;
  faults.requests = 1;
  faults.replyDelay = std::chrono::duration_cast<std::chrono::milliseconds>(kHeldReply);
  faults.closeAfterRequest = true;  // read as a busy After Effects
  server->setFaults(faults);
  const uint64_t before = server->probeCount(mainAddress);
  std::vector<Probe> got(8);
  atOnce(8, [&](int i) { got[size_t(i)] = probe(); });
  EXPECT_EQ(before + 1, server->probeCount(mainAddress));
  for (const Probe& p : got) {
    EXPECT_EQ(kLinkStatusBusy, p.status);
    EXPECT_STREQ("After Effects is busy", p.reason);
  }
  EXPECT_EQ(now() + 2.0, gTarvelBusyUntil.load());
  advanceClock(2.0);
  EXPECT_EQ(0, probe().status) << "the busy answer was kept";
  EXPECT_EQ(before + 2, server->probeCount(mainAddress));
}

TEST_F(SharedProbeTest, AnEditReachesEveryClip) {
  const auto mains = linkClips("Main", 24);
  const auto others = linkClips("Other", 8);
  ASSERT_EQ(24u, mains.size());
  ASSERT_EQ(8u, others.size());
  for (const auto& clip : effects) clip->tarvelWatchTick();
  drainBumps();
  const uint64_t mainProbes = server->probeCount(mainAddress);
  const uint64_t otherProbes = server->probeCount(otherAddress);
  const uint64_t lists = server->requestCount(LinkOp::ListComps);
  const uint64_t otherRevision = server->revision("Other").value_or(0);
  log.clear();

  ASSERT_TRUE(server->bumpRevision("Main"));
  const uint64_t edited = server->revision("Main").value_or(0);
  for (const auto& clip : effects) clip->tarvelWatchTick();
  drainBumps();

  for (const auto& clip : mains) {
    EXPECT_EQ(edited, clip->seenRevision());
    EXPECT_EQ(generationNow("Main"), clip->targetGen());
  }
  for (const auto& clip : others) EXPECT_EQ(otherRevision, clip->seenRevision());
  // Every clip of the edited comp tells of it, and its bump writes the new Generation value.
  EXPECT_EQ(24u, log.linesStartingWith("TARVELFCP watch revision").size());
  for (const TarvelHost::ClipID clip : host->clips()) {
    const auto effect = instance(clip);
    if (effect && effect->watchComp() == "Main") {
      EXPECT_EQ(generationNow("Main"), generationOf(clip));
    }
  }
  // One probe a comp, and the comp-list refreshes of the 24 changed clips share one list.
  EXPECT_EQ(mainProbes + 1, server->probeCount(mainAddress));
  EXPECT_EQ(otherProbes + 1, server->probeCount(otherAddress));
  EXPECT_EQ(lists + 1, server->requestCount(LinkOp::ListComps));
}

TEST_F(SharedProbeTest, NoLockIsHeldWhileTheRequestIsOut) {
  const auto clips = linkClips("Main", 2);
  ASSERT_EQ(2u, clips.size());
  // Not the periodic tick: the held tick asks for no comp list of its own.
  TarvelFCPPlugInTestAccess::setTickCount(*clips[0], 1);
  holdNextProbe();
  const uint64_t before = server->requestCount(LinkOp::RevisionInProject);
  std::atomic<bool> done{false};
  std::thread held([&] {
    clips[0]->tarvelWatchTick();
    done = true;
  });
  ASSERT_TRUE(Tarvel::Testing::waitUntil(
      [&] { return server->requestCount(LinkOp::RevisionInProject) > before; }));

  // The probing instance's lock is free, and so are the gate and the shared table: another
  // comp's probe and a comp list go through while the held one is still out.
  std::unique_lock<std::recursive_mutex> instanceLock(clips[0]->instanceLock(), std::try_to_lock);
  EXPECT_TRUE(instanceLock.owns_lock());
  if (instanceLock.owns_lock()) instanceLock.unlock();
  const Probe other = probe("Other");
  EXPECT_EQ(0, other.status) << other.reason;
  const uint64_t lists = server->requestCount(LinkOp::ListComps);
  clips[1]->tarvelRefreshCompList();
  EXPECT_EQ(lists + 1, server->requestCount(LinkOp::ListComps));
  EXPECT_FALSE(done.load()) << "the held probe came back before the others were tried";
  held.join();
  EXPECT_EQ(0, clips[0]->lastWatchStatus());
  drainBumps();
}

// With sharing off, every probe asks on its own: what the benchmarks measure as the peer.
TEST_F(SharedProbeTest, SwitchedOffEveryProbeAsks) {
  TarvelShareLinkAnswers(false);
  const uint64_t before = server->probeCount(mainAddress);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, probe().status);
  TarvelShareLinkAnswers(true);
  EXPECT_EQ(before + 3, server->probeCount(mainAddress));
}

}  // namespace
