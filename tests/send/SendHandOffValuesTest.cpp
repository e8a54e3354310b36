// The values a Send's hand-off computes on its own: the comp duration the create-comp request
// carries, and the operation ID.
#include <tarvel/send/TarvelCompDuration.h>
#include <tarvel/send/TarvelOperationId.h>

#include <tarvel/coremedia/CMTime.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>

namespace {

TEST(CompDuration, TheRuleAndTheValuesThatDoNotFit) {
  const struct {
    const char* what;
    CMTime range;
    std::optional<std::array<int64_t, 2>> sent;  // value, timescale
  } rows[] = {
      {"its own timescale", CMTimeMake(300300, 30000), {{300300, 30000}}},
      {"timescale 1", CMTimeMake(7, 1), {{7, 1}}},
      {"timescale 1,000,000 is its own", CMTimeMake(2500000, 1000000), {{2500000, 1000000}}},
      {"above 1,000,000: 600,000", CMTimeMake(20000000, 2000000), {{6000000, 600000}}},
      {"a half rounds away from zero", CMTimeMake(5, 2000000), {{2, 600000}}},
      {"just below a half rounds down", CMTimeMake(4, 2000000), {{1, 600000}}},
      {"a negative half rounds away from zero", CMTimeMake(-5, 2000000), {{-2, 600000}}},
      {"the largest value at 1,000,000", CMTimeMake(INT32_MAX, 1000000), {{INT32_MAX, 1000000}}},
      // One more does not fit at 1,000,000; at 999,999 it is 2147481500.5... rounded up.
      {"one past it", CMTimeMake(int64_t{INT32_MAX} + 1, 1000000), {{2147481501, 999999}}},
      // 7158278824 × 0.3 = 2147483647.2 fits at 600,000; 7158278825 × 0.3 is 2147483647.5,
      // which rounds away from zero out of range.
      {"the largest at 600,000", CMTimeMake(7158278824, 2000000), {{INT32_MAX, 600000}}},
      {"a tie out of range", CMTimeMake(7158278825, 2000000), {{2147480068, 599999}}},
      {"an hour at 1,000,000", CMTimeMake(3600000000, 1000000), {{2147482800, 596523}}},
      {"the most negative value", CMTimeMake(-7158278828, 2000000), {{INT32_MIN, 600000}}},
      {"fits at no timescale", CMTimeMake(int64_t{1} << 40, 1), std::nullopt},
      {"not a number", kCMTimeInvalid, std::nullopt},
      {"infinite", kCMTimePositiveInfinity, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::optional<TarvelCompDuration> d = TarvelCompDurationFor(row.range);
    ASSERT_EQ(row.sent.has_value(), d.has_value());
    if (!d) continue;
    EXPECT_EQ((*row.sent)[0], d->value);
    EXPECT_EQ((*row.sent)[1], d->timescale);
    EXPECT_EQ(TarvelCompDurationTimescale(row.range), d->ruleTimescale);
    // Whatever the timescale, the value is the host's own conversion with the same rounding,
    // and a fallback scale is the largest that fits: one more would not.
    const CMTime converted =
        CMTimeConvertScale(row.range, d->timescale, kCMTimeRoundingMethod_RoundHalfAwayFromZero);
    EXPECT_EQ(converted.value, d->value);
    if (d->timescale != d->ruleTimescale) {
      const CMTime above = CMTimeConvertScale(row.range, d->timescale + 1,
                                              kCMTimeRoundingMethod_RoundHalfAwayFromZero);
      EXPECT_TRUE(above.value > INT32_MAX || above.value < INT32_MIN) << above.value;
    }
  }
}

TEST(OperationId, ThirtyTwoHexDigitsDrawnUniformlyAndAnewEachTime) {
  constexpr int kIds = 4000;
  std::array<int, 16> counts{};
  std::set<std::string> seen;
  for (int i = 0; i < kIds; ++i) {
    char id[kTarvelOperationIdLength + 1];
    std::memset(id, 'x', sizeof id);
    ASSERT_TRUE(TarvelMakeOperationId(id));
    ASSERT_EQ('\0', id[32]);
    ASSERT_EQ(32u, std::strlen(id));
    for (int k = 0; k < 32; ++k) {
      const char c = id[k];
      const bool digit = c >= '0' && c <= '9';
      const bool letter = c >= 'a' && c <= 'f';
      ASSERT_TRUE(digit || letter) << id;
      ++counts[digit ? c - '0' : c - 'a' + 10];
    }
    seen.insert(id);
  }
  EXPECT_EQ(static_cast<size_t>(kIds), seen.size());
  // 128,000 draws: each digit 8,000 times, give or take six standard deviations (about 530).
  const double expected = kIds * 32 / 16.0;
  const double sigma = std::sqrt(expected * (15.0 / 16.0));
  for (int digit = 0; digit < 16; ++digit) {
    EXPECT_NEAR(expected, counts[digit], 6 * sigma) << "digit " << digit;
  }
}

}  // namespace
