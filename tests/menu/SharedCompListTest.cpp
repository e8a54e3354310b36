// Comp lists of one socket and project are shared: instances that refresh at the same moment ask
// After Effects once, a list that came serves the next second, a failure only those who waited
// for it, and each instance still ends up with the list After Effects has now.
#include "MenuFixture.h"

#include <tarvel/dispatch/DispatchTimerSource.h>
#include <tarvel/watch/TarvelSharedAnswers.h>

#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

using namespace TarvelHost;

namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

constexpr auto kHeldReply = 800ms;

class SharedCompListTest : public MenuTest {
 protected:
  uint64_t lists() const { return server->requestCount(LinkOp::ListComps); }
  // `count` instances of clips linked to `project`, made before the test counts.
  std::vector<std::shared_ptr<TarvelFCPPlugIn>> clips(
      int count, const std::string& linkedProject = "/p/a.aep") {
    std::vector<std::shared_ptr<TarvelFCPPlugIn>> made;
    for (int i = 0; i < count; ++i) {
      const auto effect = instance(addClip(std::string("Intro"), linkedProject));
      // The test refreshes by hand: the watch (whose first tick comes half a second after the
      // start) would refresh on its own.
      if (effect && effect->watchTimer()) effect->watchTimer()->cancel();
      made.push_back(effect);
    }
    TarvelForgetLinkAnswersForTesting();
    return made;
  }
  void holdNextList(std::optional<LinkStatus> status = std::nullopt) {
    aeside::Faults faults;
    faults.op = LinkOp::ListComps;
    faults.requests = 1;
    faults.replyDelay = std::chrono::duration_cast<std::chrono::milliseconds>(kHeldReply);
    faults.status = status;
    server->setFaults(faults);
  }
  static void atOnce(const std::vector<std::shared_ptr<TarvelFCPPlugIn>>& effects) {
    std::latch start(static_cast<std::ptrdiff_t>(effects.size()));
    std::vector<std::thread> threads;
    for (const auto& effect : effects) {
      threads.emplace_back([&start, effect] {
        start.arrive_and_wait();
        effect->tarvelRefreshCompList();
      });
    }
    for (auto& thread : threads) thread.join();
  }
};

TEST_F(SharedCompListTest, RefreshesAtTheSameMomentMakeOneRequest) {
  const auto effects = clips(16);
  // Held while every refresh starts, and a document of its own so that the list is the one
  // they waited for.
  aeside::Faults held;
  held.op = LinkOp::ListComps;
  held.requests = 1;
  held.replyDelay = std::chrono::duration_cast<std::chrono::milliseconds>(kHeldReply);
  held.replyPayload =
      R"({"comps":[{"name":"Intro"},{"name":"Extra"}],"project":"/p/a.aep","session":5})";
  server->setFaults(held);
  const uint64_t before = lists();
  atOnce(effects);
  EXPECT_EQ(before + 1, lists());
  for (const auto& effect : effects) {
    EXPECT_EQ((Names{"Intro", "Extra"}), effect->aeComps());
    EXPECT_EQ("/p/a.aep", effect->aeProject());
    EXPECT_EQ(5u, effect->aeSession());
  }
}

TEST_F(SharedCompListTest, AListServesForASecondAndAnInstanceNeverTakesItTwice) {
  const auto effects = clips(3);
  const uint64_t before = lists();
  effects[0]->tarvelRefreshCompList();
  EXPECT_EQ(before + 1, lists());
  serveCompList(R"({"comps":[{"name":"Later"}],"project":"/p/a.aep","session":6})");

  // Another instance within the second: the list that came, without a request.
  effects[1]->tarvelRefreshCompList();
  EXPECT_EQ(before + 1, lists());
  EXPECT_EQ((Names{"Intro", "Titles", "Outro"}), effects[1]->aeComps());
  // The instance that took it asks anew.
  effects[0]->tarvelRefreshCompList();
  EXPECT_EQ(before + 2, lists());
  EXPECT_EQ((Names{"Later"}), effects[0]->aeComps());
  // A second later nobody gets the old list.
  std::this_thread::sleep_for(1100ms);
  server->clearFaults();
  serveCompList(R"({"comps":[{"name":"Last"}],"project":"/p/a.aep","session":7})");
  effects[2]->tarvelRefreshCompList();
  EXPECT_EQ(before + 3, lists());
  EXPECT_EQ((Names{"Last"}), effects[2]->aeComps());
}

TEST_F(SharedCompListTest, AFailureReachesThoseWhoWaitedForItAndIsNotKept) {
  const auto effects = clips(8);
  effects[0]->tarvelRefreshCompList();
  const TarvelOptionalStrings good = effects[0]->aeComps();
  ASSERT_TRUE(good);
  const uint64_t before = lists();
  const std::vector<std::shared_ptr<TarvelFCPPlugIn>> waiting(effects.begin() + 1, effects.end());
  for (const auto& effect : waiting) effect->tarvelRefreshCompList();  // all took that list
  ASSERT_EQ(before, lists());
  holdNextList(kLinkStatusNoProject);
  atOnce(waiting);
  EXPECT_EQ(before + 1, lists());
  for (const auto& effect : waiting)
    EXPECT_EQ(good, effect->aeComps()) << "a failure changes nothing";

  // The next refresh asks anew, even for an instance that took the good list before.
  server->clearFaults();
  effects[0]->tarvelRefreshCompList();
  EXPECT_EQ(before + 2, lists());

  // A failure that comes at once serves nobody after its own request either.
  aeside::Faults fast;
  fast.op = LinkOp::ListComps;
  fast.requests = 1;
  fast.status = kLinkStatusNoProject;
  server->setFaults(fast);
  TarvelForgetLinkAnswersForTesting();
  effects[1]->tarvelRefreshCompList();
  effects[2]->tarvelRefreshCompList();
  EXPECT_EQ(before + 4, lists());
}

TEST_F(SharedCompListTest, ClipsOfAnotherProjectAskOnTheirOwn) {
  const auto a = clips(2, "/p/a.aep");
  const auto b = clips(2, "/p/b.aep");
  const uint64_t before = lists();
  for (const auto& effect : a) effect->tarvelRefreshCompList();
  for (const auto& effect : b) effect->tarvelRefreshCompList();
  EXPECT_EQ(before + 2, lists());
}

}  // namespace
