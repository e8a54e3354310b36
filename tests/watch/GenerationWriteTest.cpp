/*
 * Tests the two steps that a pick in the comp menu relies on: asking the server for a comp's
 * target, and writing a generation into the clip. The first probes the server and stores what it
 * saw in the effect, or returns 0 and leaves the effect as it was. The second reads the clip's
 * value, writes if it differs, reads it back and records the applied target and comp. A wrapper
 * around the host's retrieval interface counts the reads, so tests can tell these paths apart even
 * when the clip ends up the same.
 */
#include "WatchFixture.h"

#include "TarvelFCPPlugInTestAccess.h"

#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/fxplug/FxParameterAPIs.h>
#include <tarvel/watch/TarvelGeneration.h>
#include <tarvel/watch/TarvelRevisionGate.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

using Access = TarvelFCPPlugInTestAccess;

// The host's retrieval interface, counting the integer reads made through it.
class CountingRetrieval final : public FxParameterRetrievalAPI_v6 {
 public:
  // Shares ownership of the host's interface, so it stays valid for as long as the wrapper
  // forwards to it.
  explicit CountingRetrieval(std::shared_ptr<FxParameterRetrievalAPI_v6> host)
      : host_(std::move(host)) {}
  bool getIntValue(int32_t* value, uint32_t parameterID, CMTime time) override {
    // Counted before forwarding, so a read that the host refuses counts as well.
    ++intReads;
    return host_->getIntValue(value, parameterID, time);
  }
  bool getFloatValue(double* value, uint32_t parameterID, CMTime time) override {
    return host_->getFloatValue(value, parameterID, time);
  }
  bool getStringParameterValue(std::optional<std::string>* value, uint32_t parameterID) override {
    return host_->getStringParameterValue(value, parameterID);
  }
  // Atomic because the reads happen on the host thread while the test thread picks up the total.
  std::atomic<int> intReads{0};

 private:
  std::shared_ptr<FxParameterRetrievalAPI_v6> host_;
};

class GenerationWriteTest : public WatchTest {
 protected:
  void SetUp() override {
    WatchTest::SetUp();
    clip = addLinkedClip("Main");
    effect = instance(clip);
    ASSERT_TRUE(effect);
    log.clear();
  }
  void TearDown() override {
    effect.reset();
    WatchTest::TearDown();
  }
  // On the host thread, as a pick in the comp menu calls it.
  int write(int32_t generation, const std::string& comp) {
    const auto manager = host->apiManager(clip);
    CountingRetrieval getAPI(manager->apiForProtocol<FxParameterRetrievalAPI_v6>());
    const auto setAPI = manager->apiForProtocol<FxParameterSettingAPI_v5>();
    host->runOnHostThread(
        [&] { effect->tarvelWriteGeneration(generation, comp, kCMTimeZero, getAPI, *setAPI); });
    host->waitUntilIdle();
    return getAPI.intReads;
  }

  TarvelHost::ClipID clip = 0;
  std::shared_ptr<TarvelFCPPlugIn> effect;
};

TEST_F(GenerationWriteTest, TargetNowProbesTheCompAndRecordsWhatItSaw) {
  // Stale values of another comp, each different from what the probe will find, so a field left
  // untouched shows up below. The 2 in the retry state is also passed when the expected target is
  // worked out, since it changes the result.
  Access::setSeen(*effect, "Other", 1, 2, kLinkStatusCompNotFound);
  Access::setRetry(*effect, false, 0, 2);
  const int32_t expected = generationNow("Main", 2);
  EXPECT_EQ(expected, effect->tarvelTargetNowForComp("Main", projectPath));
  EXPECT_EQ(expected, effect->targetGen());
  EXPECT_EQ(server->session(), effect->seenSession());
  EXPECT_EQ(server->revision("Main"), effect->seenRevision());
  EXPECT_EQ(0, effect->lastWatchStatus());
  EXPECT_EQ("Main", effect->seenComp().value_or("(none)"));
}

TEST_F(GenerationWriteTest, TargetNowChangesNothingWithoutACompOrASuccessfulProbe) {
  struct Row {
    const char* name;
    TarvelOptionalString comp;
    std::function<void(aeside::LinkServer&)> fault;
    bool probes;
  };
  const Row rows[] = {
      {"absent comp", std::nullopt, nullptr, false},
      {"empty comp", std::string(), nullptr, false},
      {"comp not found", "Main",
       [](aeside::LinkServer& s) {
         aeside::Faults f;
         f.status = kLinkStatusCompNotFound;
         s.setFaults(f);
       },
       true},
      {"busy", "Main",
       [](aeside::LinkServer& s) {
         aeside::Faults f;
         f.closeAfterRequest = true;
         s.setFaults(f);
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Access::setSeen(*effect, "Other", 1, 2, kLinkStatusNoProject);
    // An arbitrary target to recognise afterwards; a failed lookup must not replace it with 0.
    Access::setTargetGen(*effect, 77);
    if (row.fault) row.fault(*server);
    // Cleared for each row so that a busy period left by an earlier one cannot stop this row's
    // probe and upset the request count.
    gTarvelBusyUntil.store(0.0);
    const uint64_t requests = server->requestCount();
    EXPECT_EQ(0, effect->tarvelTargetNowForComp(row.comp, projectPath));
    server->clearFaults();
    // An absent or empty comp is turned away before a request is sent; the two faults cost one
    // request each, with no second try.
    EXPECT_EQ(row.probes ? 1u : 0u, server->requestCount() - requests);
    EXPECT_EQ(77, effect->targetGen());
    EXPECT_EQ(1u, effect->seenSession());
    EXPECT_EQ(2u, effect->seenRevision());
    EXPECT_EQ(kLinkStatusNoProject, effect->lastWatchStatus());
    EXPECT_EQ("Other", effect->seenComp().value_or("(none)"));
  }
  EXPECT_TRUE(watchLines(*effect).empty()) << "the reason is not logged";
}

TEST_F(GenerationWriteTest, WritingZeroDoesNothingNotEvenARead) {
  setGeneration(clip, 5);
  // Zero stands for no target, which is also what a failed lookup returns, so its result can be
  // passed on without overwriting the clip.
  EXPECT_EQ(0, write(0, "Main"));
  EXPECT_EQ(5, generationOf(clip));
  EXPECT_EQ(0, effect->appliedTarget());
  EXPECT_TRUE(log.linesStartingWith("TARVELFCP watch").empty());
}

TEST_F(GenerationWriteTest, AValueTheClipHoldsIsOnlyRecorded) {
  setGeneration(clip, 4321);
  // The single read finds the value already there. Recording it still matters: a later bump
  // compares against the applied target and comp.
  EXPECT_EQ(1, write(4321, "Main"));
  EXPECT_EQ(4321, effect->appliedTarget());
  EXPECT_EQ("Main", effect->appliedComp().value_or("(none)"));
  EXPECT_TRUE(log.linesStartingWith("TARVELFCP watch").empty());
}

TEST_F(GenerationWriteTest, ANewValueIsWrittenReadBackAndRecorded) {
  setGeneration(clip, 5);
  // One read to compare 5 with 4321 and one after the write to confirm it; the second supplies the
  // read= value in the log line.
  EXPECT_EQ(2, write(4321, "Other"));
  EXPECT_EQ(4321, generationOf(clip));
  EXPECT_EQ(4321, effect->appliedTarget());
  EXPECT_EQ("Other", effect->appliedComp().value_or("(none)"));
  EXPECT_EQ(std::vector<std::string>{"TARVELFCP watch bump ->4321 set=1 read=4321 inst=" +
                                     address(effect.get())},
            log.linesStartingWith("TARVELFCP watch"));
}

}  // namespace
