#include "WatchFixture.h"

#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/testing/WaitUntil.h>
#include <tarvel/watch/TarvelRevisionGate.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

class RevisionGateTest : public WatchTest {
 protected:
  struct Probe {
    int32_t status = 0;
    uint64_t session = 77;  // not the caller's zeros: the gate must leave them alone
    uint64_t revision = 77;
    char reason[256] = {};
  };
  static Probe probe(const std::optional<std::string>& project = std::nullopt,
                     const std::string& comp = "Main") {
    Probe p;
    p.status = TarvelGatedRevision(comp, project, &p.session, &p.revision, p.reason);
    return p;
  }
  void makeNextProbeBusy() {
    aeside::Faults faults;
    faults.closeAfterRequest = true;  // the probe reads this as a busy After Effects
    // One request only, so the probe after the busy one gets a normal answer unless the hold stops
    // it.
    faults.requests = 1;
    server->setFaults(faults);
  }
};

TEST_F(RevisionGateTest, ASuccessfulProbeFillsTheOutputsAndSetsNoHold) {
  const Probe p = probe(projectPath);
  EXPECT_EQ(0, p.status) << p.reason;
  EXPECT_EQ(server->session(), p.session);
  EXPECT_EQ(server->revision("Main"), p.revision);
  // SetUp stored 0.0, so this shows that the gate wrote no deadline.
  EXPECT_EQ(0.0, gTarvelBusyUntil.load());
}

TEST_F(RevisionGateTest, ABusyProbeHoldsEveryCallOfTheProcessForTwoSeconds) {
  makeNextProbeBusy();
  const Probe busy = probe(projectPath);
  EXPECT_EQ(-3, busy.status);
  EXPECT_STREQ("After Effects is busy", busy.reason);
  // The clock does not run during the probe, so the two sums start from the same time and can be
  // compared exactly.
  EXPECT_EQ(now() + 2.0, gTarvelBusyUntil.load());

  const uint64_t requests = server->requestCount();
  for (const double later : {0.0, 1.0, 1.999}) {
    SCOPED_TRACE(later);
    // The deadline minus 2.0 is the time of the busy probe, so the calls come 0, 1 and 1.999 s
    // after it.
    setClock(gTarvelBusyUntil.load() - 2.0 + later);
    // Other has not been probed before and the project is left out, yet the call is held: the hold
    // belongs to the process, not to a comp or project.
    for (const auto& comp : {std::string("Main"), std::string("Other")}) {
      const Probe held = probe(std::nullopt, comp);
      EXPECT_EQ(-3, held.status);
      EXPECT_STREQ("After Effects is busy", held.reason);
      EXPECT_EQ(77u, held.session);
      EXPECT_EQ(77u, held.revision);
    }
  }
  EXPECT_EQ(requests, server->requestCount()) << "a held call opened a connection";
  // The loop left the clock 1.999 s after the busy probe. With that probe at T, the sum is T + 2,
  // the deadline it set.
  EXPECT_EQ(now() - 1.999 + 2.0, gTarvelBusyUntil.load()) << "a held call moved the deadline";
}

TEST_F(RevisionGateTest, AtExactlyTheDeadlineTheGateProbesAgain) {
  makeNextProbeBusy();
  ASSERT_EQ(-3, probe().status);
  const double deadline = gTarvelBusyUntil.load();
  // The hold covers times before the deadline, not the deadline itself, so this call goes out.
  setClock(deadline);
  const uint64_t requests = server->requestCount();
  const Probe p = probe();
  EXPECT_EQ(0, p.status) << p.reason;
  EXPECT_EQ(requests + 1, server->requestCount());
  EXPECT_EQ(deadline, gTarvelBusyUntil.load()) << "a successful probe leaves the deadline";
}

// The deadline is measured when the busy probe has come back, and every busy probe sets it
// anew from its own time.
TEST_F(RevisionGateTest, EachBusyProbeSetsTheDeadlineFromItsOwnReturn) {
  makeNextProbeBusy();
  ASSERT_EQ(-3, probe().status);
  EXPECT_EQ(now() + 2.0, gTarvelBusyUntil.load());
  // 2.5 s is past the 2 s hold, so the second probe really reaches the server. With the first at
  // T, the deadline goes from T + 2 to T + 4.5.
  advanceClock(2.5);
  makeNextProbeBusy();
  ASSERT_EQ(-3, probe().status);
  EXPECT_EQ(now() + 2.0, gTarvelBusyUntil.load());
}

// A probe that was under way when another came back busy finishes with its own answer, and
// its success does not lift the hold.
TEST_F(RevisionGateTest, AProbeUnderWayEndsNormallyAndTheHoldStays) {
  aeside::Faults slow;
  slow.replyDelay = std::chrono::milliseconds(500);
  slow.requests = 1;
  aeside::Faults busy;
  busy.closeAfterRequest = true;
  busy.requests = 1;
  // Each fault serves one request, in this order: the first request is answered late, the second
  // is closed as busy.
  server->setFaults(slow);
  server->addFaults(busy);

  const uint64_t requests = server->requestCount();
  Probe underWay;
  std::thread first([&] { underWay = probe(); });
  // The slow request must have arrived before the next probe starts, or that probe could take the
  // slow fault and leave the busy one to the thread.
  ASSERT_TRUE(Tarvel::Testing::waitUntil([&] { return server->requestCount() > requests; }));
  // Another comp: a probe of Main now would wait for the one under way and share its answer.
  EXPECT_EQ(-3, probe(std::nullopt, "Other").status);
  const double deadline = gTarvelBusyUntil.load();
  EXPECT_EQ(now() + 2.0, deadline);
  // The thread writes underWay, so it may be read only after the join.
  first.join();
  EXPECT_EQ(0, underWay.status) << underWay.reason;
  EXPECT_EQ(server->revision("Main"), underWay.revision);
  EXPECT_EQ(deadline, gTarvelBusyUntil.load());
  // One second into the two-second hold and with both faults used up, a -3 can only come from the
  // gate.
  advanceClock(1.0);
  EXPECT_EQ(-3, probe().status);
}

TEST_F(RevisionGateTest, AnAbsentProjectReachesTheProbeAsTheEmptyString) {
  ASSERT_EQ(0, probe(std::nullopt).status);
  auto request = server->lastRequest();
  ASSERT_TRUE(request);
  // The operation tells the two cases apart: without a project the payload is the comp name alone,
  // with one it is the combined source address.
  EXPECT_EQ(static_cast<uint32_t>(LinkOp::Revision), request->header.op);
  EXPECT_EQ("Main", request->payload);

  ASSERT_EQ(0, probe(projectPath).status);
  request = server->lastRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(static_cast<uint32_t>(LinkOp::RevisionInProject), request->header.op);
  EXPECT_EQ(Tarvel::sourceAddress("Main", projectPath), request->payload);
}

TEST_F(RevisionGateTest, OtherFailuresPassThroughAndSetNoHold) {
  // `serverStatus` is what the server is told to answer, `status` what the gate must return.
  // `reasonStart` is only the beginning of the text, since a connect failure goes on with its
  // cause.
  struct Row {
    const char* name;
    std::optional<LinkStatus> serverStatus;
    bool stopServer;
    LinkStatus status;
    std::string reasonStart;
  };
  // The row that stops the server has to stay last, because nothing in the loop starts it again.
  const Row rows[] = {
      {"comp not found", kLinkStatusCompNotFound, false, kLinkStatusCompNotFound,
       Tarvel::statusText(kLinkStatusCompNotFound)},
      {"no project", kLinkStatusNoProject, false, kLinkStatusNoProject,
       Tarvel::statusText(kLinkStatusNoProject)},
      {"no server", std::nullopt, true, kLinkStatusClientFailure, "connect failed: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.serverStatus) {
      aeside::Faults faults;
      faults.status = row.serverStatus;
      server->setFaults(faults);
    }
    if (row.stopServer) server->stop();
    const Probe p = probe(projectPath);
    EXPECT_EQ(row.status, p.status);
    EXPECT_EQ(0, std::strncmp(row.reasonStart.c_str(), p.reason, row.reasonStart.size()))
        << p.reason;
    EXPECT_EQ(77u, p.session);
    EXPECT_EQ(0.0, gTarvelBusyUntil.load());
    server->clearFaults();
  }
}

}  // namespace
