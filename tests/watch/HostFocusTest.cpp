/*
 * Publishes made-up window lists, sets the clock by hand and checks what TarvelHostInFront()
 * answers. One test runs a table of screens; the others change the front application or count
 * windowListQueries() to see which answers are reused. Two kinds of reuse are told apart: a whole
 * answer lasts 0.25 s, and the verdict on a process lasts while that process stays in front. A
 * test that wants a real check must therefore move the clock on first, and one that wants a new
 * lookup must also bring a new process to the front.
 */
#include "WatchFixture.h"

#include <tarvel/watch/TarvelHostFocus.h>
#include <tarvel/windows/WindowServer.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using WindowServer::Application;
using WindowServer::Screen;
using WindowServer::Window;

class HostFocusTest : public WatchClockTest {
 protected:
  // The next call is a real check.
  void staleCache() { advanceClock(1.0); }
};

TEST_F(HostFocusTest, TheFrontmostOrdinaryWindowDecides) {
  // `front` is the expected answer. An empty `screen` publishes no window list at all, which is
  // not the same as Screen{}, a list with no windows in it.
  struct Row {
    const char* name;
    std::optional<Screen> screen;
    bool front;
  };
  const pid_t a = newPid();
  const pid_t b = newPid();
  const auto one = [&](std::optional<std::string> bundle) {
    return Screen{{{0, a}}, {{a, std::move(bundle)}}};
  };
  // The rows fix two rules. A known bundle identifier has to begin with com.apple.FinalCut or
  // com.apple.motionapp, case included, and whatever leaves the front application unknown counts
  // as in front.
  const std::vector<Row> rows = {
      {"Final Cut Pro", one("com.apple.FinalCut"), true},
      {"any FinalCut name", one("com.apple.FinalCutTrial"), true},
      {"Motion", one("com.apple.motionapp"), true},
      {"any motionapp name", one("com.apple.motionapp5"), true},
      {"After Effects", one("com.adobe.AfterEffects"), false},
      {"the prefix in another case", one("com.apple.finalcut"), false},
      {"the name inside another", one("x.com.apple.FinalCut"), false},
      {"only a part of the prefix", one("com.apple.Final"), false},
      {"no bundle identifier", one(std::nullopt), true},
      {"no application for the process", Screen{{{0, a}}, {}}, true},
      {"no window list", std::nullopt, true},
      {"no window", Screen{}, true},
      {"only windows off layer 0", Screen{{{25, a}, {-1, a}}, {{a, "com.adobe.AfterEffects"}}},
       true},
      {"windows off layer 0 are skipped",
       Screen{{{25, b}, {3, b}, {0, a}},
              {{a, "com.adobe.AfterEffects"}, {b, "com.apple.FinalCut"}}},
       false},
      {"the first ordinary window decides",
       Screen{{{0, a}, {0, b}}, {{a, "com.adobe.AfterEffects"}, {b, "com.apple.FinalCut"}}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A process never seen before, so that every row looks its application up.
    std::optional<Screen> screen = row.screen;
    const pid_t fresh = newPid();
    const pid_t freshB = newPid();
    if (screen) {
      // Owners and applications are renamed alike, so each window still finds its application.
      // Whatever is not `a` becomes freshB, so a row can use no third process.
      for (Window& w : screen->windows) w.ownerPID = w.ownerPID == a ? fresh : freshB;
      for (Application& app : screen->applications) app.pid = app.pid == a ? fresh : freshB;
    }
    WindowServer::publish(screen);
    staleCache();
    EXPECT_EQ(row.front, TarvelHostInFront());
  }
}

TEST_F(HostFocusTest, TheAnswerIsKeptForAQuarterOfASecond) {
  showFront("com.adobe.AfterEffects");
  staleCache();
  const double checked = now();
  const uint64_t queries = WindowServer::windowListQueries();
  EXPECT_FALSE(TarvelHostInFront());
  EXPECT_EQ(queries + 1, WindowServer::windowListQueries());

  showFront("com.apple.FinalCut");
  // Final Cut Pro is already in front here, so a false can only be the kept answer. 0.2499 is just
  // inside the quarter second; 0.25 is outside.
  for (const double later : {0.0, 0.1, 0.2499}) {
    SCOPED_TRACE(later);
    setClock(checked + later);
    EXPECT_FALSE(TarvelHostInFront()) << "the cached answer";
  }
  EXPECT_EQ(queries + 1, WindowServer::windowListQueries());
  setClock(checked + 0.25);
  EXPECT_TRUE(TarvelHostInFront()) << "0.25 s after the check looks again";
  EXPECT_EQ(queries + 2, WindowServer::windowListQueries());
}

// Callers waiting behind a check find its answer: however many ask, the window server is asked
// once per quarter of a second.
TEST_F(HostFocusTest, ManyCallersAskTheWindowServerOncePerQuarterSecond) {
  showFront("com.adobe.AfterEffects");
  staleCache();
  const uint64_t queries = WindowServer::windowListQueries();
  // The clock stands still while the 8 threads make their 1600 calls, so a round costs one query
  // and three rounds cost three. The last advance is followed by no call and adds none.
  for (int step = 0; step < 3; ++step) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 200; ++i) EXPECT_FALSE(TarvelHostInFront());
      });
    }
    for (auto& thread : threads) thread.join();
    advanceClock(0.25);
  }
  EXPECT_EQ(queries + 3, WindowServer::windowListQueries());
}

// While the same process stays in front its application is not looked up again: a changed
// bundle identifier of that process goes unseen, a new process is looked up.
TEST_F(HostFocusTest, TheSameFrontProcessIsNotLookedUpAgain) {
  const pid_t pid = showFront("com.adobe.AfterEffects");
  staleCache();
  EXPECT_FALSE(TarvelHostInFront());
  // Same process, new identifier. The clock moves on below, so the false that follows comes from
  // the answer stored for the process, not from the quarter-second one.
  WindowServer::publish(Screen{{{0, pid}}, {{pid, "com.apple.FinalCut"}}});
  staleCache();
  EXPECT_FALSE(TarvelHostInFront()) << "the stored answer for the same process";
  showFront("com.apple.FinalCut");
  staleCache();
  EXPECT_TRUE(TarvelHostInFront()) << "the owner changed to Final Cut Pro";
  showFront("com.adobe.AfterEffects");
  staleCache();
  EXPECT_FALSE(TarvelHostInFront());
}

}  // namespace
