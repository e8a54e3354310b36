// The menu key as parameter 1 carries it, and the process's table of filed entry lists.
#include <tarvel/effect/TarvelProcessLock.h>
#include <tarvel/menu/TarvelMenuKey.h>
#include <tarvel/menu/TarvelMenuTable.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

namespace {

// The key is the value times 1000, rounded to the nearest whole number: 12.345 gives 12345, and
// 0.0625 gives 62.5 and so 63. Values too large for 64 bits stop at the largest or smallest
// integer, and NaN gives 0, so no parameter value is out of bounds for the conversion.
TEST(MenuKey, FromParameterOne) {
  const struct {
    double value;
    int64_t key;
  } rows[] = {
      {1.0, kTarvelNoMenuKey},  // the parameter's default: no key
      {1.001, 1001},
      {12.345, 12345},
      {99.999, 99999},
      {91.0, 91000},
      // Exact halves (x/16 is exact in binary) go away from zero.
      {0.0625, 63},
      {0.1875, 188},
      {-0.0625, -63},
      {0.0, 0},
      {100.0, 100000},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<int64_t>::max()},
      {std::nan(""), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(row.key, TarvelMenuKeyFromValue(row.value));
  }
}

// Most thousandths have no exact binary form, so the way back relies on rounding. All keys are
// tried, since a cut instead of a round would lose only some of them.
TEST(MenuKey, EveryKeySurvivesTheTripThroughTheParameter) {
  for (int64_t key = kTarvelFirstMenuKey; key <= kTarvelLastMenuKey; ++key) {
    ASSERT_EQ(key, TarvelMenuKeyFromValue(TarvelMenuKeyValue(key))) << key;
  }
}

// Drops the process's table, as a fresh process starts. Only this program's tests do this.
void forgetTheTable() {
  // Table and counter are shared by all instances and guarded by this lock, so tests that reach
  // into them take it too.
  std::lock_guard lock(TarvelSharedProcessLock());
  delete gTarvelMenus;
  gTarvelMenus = nullptr;
  // With no table and the counter at 0, the next filing draws a first key again.
  gTarvelMenuNext = 0;
}

TEST(MenuTable, TheFirstKeyOfAProcessIsDrawnFrom1001To91000) {
  // A set drops repeated draws. Among 90000 possible keys 2000 draws collide about 22 times, so
  // some 1978 different ones are expected and the limit of 1900 leaves ample room.
  std::set<int64_t> firsts;
  for (int i = 0; i < 2000; ++i) {
    forgetTheTable();
    firsts.insert(TarvelFileMenu({"Choose a comp"}));
  }
  EXPECT_GE(*firsts.begin(), 1001);
  EXPECT_LE(*firsts.rbegin(), 91000);
  // Drawn, not fixed: 2000 uniform draws land all over the range.
  EXPECT_GT(firsts.size(), 1900u);
  // Keys below 10000 make up about a tenth of the range, and the upper limit cuts off a similar
  // share. That 2000 uniform draws all miss either part is practically impossible.
  EXPECT_LT(*firsts.begin(), 10000);
  EXPECT_GT(*firsts.rbegin(), 82000);
}

TEST(MenuTable, LaterKeysCountUpAndWrapFrom99999To1001) {
  forgetTheTable();
  const int64_t first = TarvelFileMenu({"a"});
  // A first key is at most 91000, so these two steps cannot reach the wrap.
  EXPECT_EQ(first + 1, TarvelFileMenu({"b"}));
  EXPECT_EQ(first + 2, TarvelFileMenu({"c"}));
  {
    std::lock_guard lock(TarvelSharedProcessLock());
    // Moves the counter close to the end instead of filing thousands of lists to get there.
    gTarvelMenuNext = 99998;
  }
  EXPECT_EQ(99998, TarvelFileMenu({"d"}));
  EXPECT_EQ(99999, TarvelFileMenu({"e"}));
  EXPECT_EQ(1001, TarvelFileMenu({"f"}));
  EXPECT_EQ(1002, TarvelFileMenu({"g"}));
  EXPECT_EQ((std::vector<std::string>{"e"}), *TarvelFiledMenu(99999));
  EXPECT_EQ((std::vector<std::string>{"f"}), *TarvelFiledMenu(1001));
  EXPECT_EQ((std::vector<std::string>{"a"}), *TarvelFiledMenu(first));
}

// Once the keys have gone round, a filing replaces the list stored under its key. Someone who
// looked the old list up before still holds it unchanged.
TEST(MenuTable, AfterTheWrapANewListReplacesTheOneUnderItsKey) {
  forgetTheTable();
  const int64_t key = TarvelFileMenu({"old"});
  const TarvelMenuEntries held = TarvelFiledMenu(key);
  {
    std::lock_guard lock(TarvelSharedProcessLock());
    // Pointing the counter back at the key has the effect of a full round.
    gTarvelMenuNext = key;
  }
  EXPECT_EQ(key, TarvelFileMenu({"new"}));
  EXPECT_EQ((std::vector<std::string>{"new"}), *TarvelFiledMenu(key));
  // A pick being resolved against the old list keeps it whole.
  EXPECT_EQ((std::vector<std::string>{"old"}), *held);
}

TEST(MenuTable, UnknownKeysAndNoTableAreNothing) {
  forgetTheTable();
  EXPECT_EQ(nullptr, TarvelFiledMenu(1001));
  const int64_t key = TarvelFileMenu({"x"});
  // Only one key is filed, so any neighbour is unknown. The one after is taken when the key is
  // 1001, as 1000 would be outside the range.
  EXPECT_EQ(nullptr, TarvelFiledMenu(key == 1001 ? 1002 : key - 1));
  // The parameter's default of 1.0 reads as 1000, just below the first key, so it can never lead
  // to a filed list.
  EXPECT_EQ(nullptr, TarvelFiledMenu(kTarvelNoMenuKey));
}

TEST(MenuTable, InstancesFilingAtOnceGetKeysOfTheirOwn) {
  forgetTheTable();
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  // Sized before the threads start, and each thread appends only to its own vector, so the test
  // needs no lock of its own.
  std::vector<std::vector<int64_t>> keys(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        keys[t].push_back(TarvelFileMenu({std::to_string(t), std::to_string(i)}));
      }
    });
  }
  // The results are read only after every thread has ended.
  for (auto& thread : threads) thread.join();
  std::set<int64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const int64_t key = keys[t][i];
      EXPECT_TRUE(all.insert(key).second) << "key " << key << " given twice";
      // Each list names its thread and round, so a key that led to another thread's entries would
      // show. The 4000 filings cannot wrap either: 91000 + 3999 is still below 99999.
      EXPECT_EQ((std::vector<std::string>{std::to_string(t), std::to_string(i)}),
                *TarvelFiledMenu(key));
    }
  }
}

}  // namespace
