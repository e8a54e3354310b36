#include <tarvel/coremedia/CMTime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::string show(CMTime t) {
  return std::to_string(t.value) + "/" + std::to_string(t.timescale) +
         " flags=" + std::to_string(t.flags) + " epoch=" + std::to_string(t.epoch);
}

void expectSame(CMTime expected, CMTime actual) {
  EXPECT_EQ(expected.value, actual.value) << show(actual);
  EXPECT_EQ(expected.timescale, actual.timescale) << show(actual);
  EXPECT_EQ(expected.flags, actual.flags) << show(actual);
  EXPECT_EQ(expected.epoch, actual.epoch) << show(actual);
}

CMTime rounded(CMTimeValue v, CMTimeScale s) {
  return CMTime{v, s, kCMTimeFlags_Valid | kCMTimeFlags_HasBeenRounded, 0};
}

struct BinaryRow {
  const char* what;
  CMTime lhs;
  CMTime rhs;
  CMTime expected;
};

TEST(CMTimeTest, SubtractTable) {
  const BinaryRow rows[] = {
      {"same timescale", CMTimeMake(30, 30), CMTimeMake(10, 30), CMTimeMake(20, 30)},
      {"timescales meet at their lcm", CMTimeMake(1, 24), CMTimeMake(1, 30), CMTimeMake(1, 120)},
      {"ntsc against whole seconds", CMTimeMake(1001, 30000), CMTimeMake(1, 1),
       CMTimeMake(-28999, 30000)},
      {"negative result", kCMTimeZero, CMTimeMake(5, 25), CMTimeMake(-5, 25)},
      {"negative operands", CMTimeMake(-3, 10), CMTimeMake(4, 10), CMTimeMake(-7, 10)},
      {"overflow halves the timescale exactly", CMTimeMake(kMax, 2), CMTimeMake(-kMax, 2),
       CMTimeMake(kMax, 1)},
      {"overflow at timescale 1 is infinity", CMTimeMake(kMax, 1), CMTimeMake(-1, 1),
       kCMTimePositiveInfinity},
      {"negative overflow is negative infinity", CMTimeMake(-kMax, 1), CMTimeMake(2, 1),
       kCMTimeNegativeInfinity},
      {"lcm beyond the largest timescale rounds", CMTimeMake(1, 2147483647),
       CMTimeMake(1, 2147483646), rounded(0, kCMTimeMaxTimescale)},
      {"invalid operand", kCMTimeInvalid, CMTimeMake(1, 1), kCMTimeInvalid},
      {"timescale 0 counts as invalid", CMTime{5, 0, kCMTimeFlags_Valid, 0}, kCMTimeZero,
       kCMTimeInvalid},
      {"infinity minus a number", kCMTimePositiveInfinity, CMTimeMake(5, 1),
       kCMTimePositiveInfinity},
      {"a number minus infinity", CMTimeMake(5, 1), kCMTimePositiveInfinity,
       kCMTimeNegativeInfinity},
      {"infinity minus itself", kCMTimePositiveInfinity, kCMTimePositiveInfinity, kCMTimeInvalid},
      {"infinity minus negative infinity", kCMTimePositiveInfinity, kCMTimeNegativeInfinity,
       kCMTimePositiveInfinity},
      {"indefinite", kCMTimeIndefinite, CMTimeMake(1, 1), kCMTimeIndefinite},
      {"different epochs", CMTimeMakeWithEpoch(5, 1, 1), CMTimeMake(1, 1), kCMTimeInvalid},
      {"rounded flag carries", rounded(3, 10), CMTimeMake(1, 10), rounded(2, 10)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    expectSame(row.expected, CMTimeSubtract(row.lhs, row.rhs));
  }
}

TEST(CMTimeTest, AddTable) {
  const BinaryRow rows[] = {
      {"lcm", CMTimeMake(1, 24), CMTimeMake(1, 30), CMTimeMake(9, 120)},
      {"keeps epoch", CMTimeMakeWithEpoch(1, 2, 7), CMTimeMakeWithEpoch(1, 2, 7),
       CMTimeMakeWithEpoch(2, 2, 7)},
      {"opposite infinities", kCMTimePositiveInfinity, kCMTimeNegativeInfinity, kCMTimeInvalid},
      {"infinity beats indefinite", kCMTimeIndefinite, kCMTimeNegativeInfinity,
       kCMTimeNegativeInfinity},
      {"overflow", CMTimeMake(kMax, 1), CMTimeMake(1, 1), kCMTimePositiveInfinity},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    expectSame(row.expected, CMTimeAdd(row.lhs, row.rhs));
  }
}

TEST(CMTimeTest, MultiplyTable) {
  struct Row {
    const char* what;
    CMTime time;
    int32_t multiplier;
    CMTime expected;
  };
  const Row rows[] = {
      {"frame times", CMTimeMake(1001, 30000), 3, CMTimeMake(3003, 30000)},
      {"negative by negative", CMTimeMake(-5, 7), -3, CMTimeMake(15, 7)},
      {"by zero", CMTimeMake(5, 7), 0, CMTimeMake(0, 7)},
      {"overflow halves the timescale", CMTimeMake(kMax, 1000), 2, CMTimeMake(kMax, 500)},
      {"overflow halves and rounds", CMTimeMake(kMax, 3), 2, rounded(6148914691236517205, 1)},
      {"overflow at timescale 1", CMTimeMake(kMax, 1), 2, kCMTimePositiveInfinity},
      {"negative overflow", CMTimeMake(kMax, 1), -2, kCMTimeNegativeInfinity},
      {"infinity by a negative", kCMTimePositiveInfinity, -1, kCMTimeNegativeInfinity},
      {"infinity by zero", kCMTimePositiveInfinity, 0, kCMTimeIndefinite},
      {"invalid", kCMTimeInvalid, 3, kCMTimeInvalid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    expectSame(row.expected, CMTimeMultiply(row.time, row.multiplier));
  }
}

TEST(CMTimeTest, CompareTable) {
  struct Row {
    const char* what;
    CMTime a;
    CMTime b;
    int32_t expected;
  };
  const Row rows[] = {
      {"equal across timescales", CMTimeMake(1, 2), CMTimeMake(2, 4), 0},
      {"a third above 0.333", CMTimeMake(1, 3), CMTimeMake(333, 1000), 1},
      {"negative below zero", CMTimeMake(-1, 1000000), kCMTimeZero, -1},
      {"exact beyond double precision", CMTimeMake(kMax, 2147483647),
       CMTimeMake(kMax - 1, 2147483647), 1},
      {"negative infinity below everything", kCMTimeNegativeInfinity, CMTimeMake(-kMax, 1), -1},
      {"numbers below indefinite", CMTimeMake(kMax, 1), kCMTimeIndefinite, -1},
      {"indefinite below positive infinity", kCMTimeIndefinite, kCMTimePositiveInfinity, -1},
      {"positive infinity below invalid", kCMTimePositiveInfinity, kCMTimeInvalid, -1},
      {"invalid equals invalid", kCMTimeInvalid, CMTime{9, 0, 0, 0}, 0},
      {"infinity equals itself", kCMTimePositiveInfinity, kCMTimePositiveInfinity, 0},
      {"epoch first", CMTimeMakeWithEpoch(1, 1, 1), CMTimeMakeWithEpoch(100, 1, 0), 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.expected, CMTimeCompare(row.a, row.b));
    EXPECT_EQ(-row.expected, CMTimeCompare(row.b, row.a));
  }
}

TEST(CMTimeTest, Seconds) {
  EXPECT_DOUBLE_EQ(1.5, CMTimeGetSeconds(CMTimeMake(3, 2)));
  EXPECT_DOUBLE_EQ(-0.25, CMTimeGetSeconds(CMTimeMake(-1, 4)));
  EXPECT_DOUBLE_EQ(1001.0 / 30000.0, CMTimeGetSeconds(CMTimeMake(1001, 30000)));
  EXPECT_TRUE(std::isnan(CMTimeGetSeconds(kCMTimeInvalid)));
  EXPECT_TRUE(std::isnan(CMTimeGetSeconds(kCMTimeIndefinite)));
  EXPECT_TRUE(std::isnan(CMTimeGetSeconds(CMTime{5, 0, kCMTimeFlags_Valid, 0})));
  EXPECT_EQ(std::numeric_limits<double>::infinity(), CMTimeGetSeconds(kCMTimePositiveInfinity));
  EXPECT_EQ(-std::numeric_limits<double>::infinity(), CMTimeGetSeconds(kCMTimeNegativeInfinity));
}

TEST(CMTimeTest, ConvertScaleTable) {
  struct Row {
    const char* what;
    CMTime time;
    CMTimeScale scale;
    CMTimeRoundingMethod method;
    CMTime expected;
  };
  const auto half = kCMTimeRoundingMethod_RoundHalfAwayFromZero;
  const auto toZero = kCMTimeRoundingMethod_RoundTowardZero;
  const auto away = kCMTimeRoundingMethod_RoundAwayFromZero;
  const auto up = kCMTimeRoundingMethod_RoundTowardPositiveInfinity;
  const auto down = kCMTimeRoundingMethod_RoundTowardNegativeInfinity;
  const auto qt = kCMTimeRoundingMethod_QuickTime;
  const Row rows[] = {
      {"exact", CMTimeMake(5, 10), 4, half, CMTimeMake(2, 4)},
      {"send duration at the fallback timescale", CMTimeMake(20000000, 2000000), 600000, half,
       CMTimeMake(6000000, 600000)},
      {"ntsc frame to 600", CMTimeMake(1001, 30000), 600, half, rounded(20, 600)},
      {"2.5 half away", CMTimeMake(25, 100), 10, half, rounded(3, 10)},
      {"2.5 toward zero", CMTimeMake(25, 100), 10, toZero, rounded(2, 10)},
      {"2.5 away", CMTimeMake(25, 100), 10, away, rounded(3, 10)},
      {"2.5 up", CMTimeMake(25, 100), 10, up, rounded(3, 10)},
      {"2.5 down", CMTimeMake(25, 100), 10, down, rounded(2, 10)},
      {"2.5 quicktime shrinking", CMTimeMake(25, 100), 10, qt, rounded(2, 10)},
      {"-2.5 half away", CMTimeMake(-25, 100), 10, half, rounded(-3, 10)},
      {"-2.5 toward zero", CMTimeMake(-25, 100), 10, toZero, rounded(-2, 10)},
      {"-2.5 away", CMTimeMake(-25, 100), 10, away, rounded(-3, 10)},
      {"-2.5 up", CMTimeMake(-25, 100), 10, up, rounded(-2, 10)},
      {"-2.5 down", CMTimeMake(-25, 100), 10, down, rounded(-3, 10)},
      {"2.4 half away", CMTimeMake(24, 100), 10, half, rounded(2, 10)},
      {"2.4 up", CMTimeMake(24, 100), 10, up, rounded(3, 10)},
      {"3.33 quicktime growing", CMTimeMake(1, 3), 10, qt, rounded(4, 10)},
      {"3.33 half away growing", CMTimeMake(1, 3), 10, half, rounded(3, 10)},
      {"value does not fit", CMTimeMake(kMax, 1), 2, half, kCMTimeInvalid},
      {"timescale 0", CMTimeMake(1, 1), 0, half, kCMTimeInvalid},
      {"negative timescale", CMTimeMake(1, 1), -600, half, kCMTimeInvalid},
      {"infinity unchanged", kCMTimePositiveInfinity, 600, half, kCMTimePositiveInfinity},
      {"keeps epoch", CMTimeMakeWithEpoch(1, 2, 3), 4, half, CMTimeMakeWithEpoch(2, 4, 3)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    expectSame(row.expected, CMTimeConvertScale(row.time, row.scale, row.method));
  }
}

TEST(CMTimeTest, MakeAndPredicates) {
  expectSame(kCMTimeInvalid, CMTimeMake(1, 0));
  EXPECT_TRUE(CMTIME_IS_NUMERIC(kCMTimeZero));
  EXPECT_FALSE(CMTIME_IS_NUMERIC(kCMTimePositiveInfinity));
  EXPECT_TRUE(CMTIME_IS_VALID(kCMTimeIndefinite));
  EXPECT_FALSE(CMTIME_IS_NUMERIC(kCMTimeIndefinite));
  EXPECT_TRUE(CMTIME_HAS_BEEN_ROUNDED(rounded(1, 3)));
}

TEST(CMTimeTest, Ranges) {
  const CMTimeRange range = CMTimeRangeMake(CMTimeMake(10, 25), CMTimeMake(50, 25));
  expectSame(CMTimeMake(60, 25), CMTimeRangeGetEnd(range));
  EXPECT_TRUE(CMTimeRangeContainsTime(range, CMTimeMake(10, 25)));
  EXPECT_TRUE(CMTimeRangeContainsTime(range, CMTimeMake(2399, 1000)));
  EXPECT_FALSE(CMTimeRangeContainsTime(range, CMTimeMake(60, 25)));
  EXPECT_FALSE(CMTimeRangeContainsTime(range, CMTimeMake(9, 25)));
  EXPECT_TRUE(CMTimeRangeEqual(range, CMTimeRangeMake(CMTimeMake(2, 5), CMTimeMake(2, 1))));
  EXPECT_FALSE(CMTimeRangeEqual(range, kCMTimeRangeZero));
}

}  // namespace
