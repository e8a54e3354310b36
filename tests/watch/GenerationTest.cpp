#include <tarvel/watch/TarvelGeneration.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

struct GenerationRow {
  uint64_t session;
  uint64_t revision;
  uint32_t salt;
  int32_t generation;
  int32_t failure;  // 0: not worked out by hand
};

TEST(GenerationTest, TheWorkedValues) {
  const GenerationRow rows[] = {
      {0, 0, 0, 1, 499992}, {1, 1, 0, 708271, 208279}, {1, 1, 1, 455239, 0},
      {1, 2, 0, 972379, 0}, {2, 1, 0, 426186, 0},
  };
  for (const GenerationRow& row : rows) {
    SCOPED_TRACE("s=" + std::to_string(row.session) + " r=" + std::to_string(row.revision) +
                 " k=" + std::to_string(row.salt));
    EXPECT_EQ(row.generation, TarvelGeneration(row.session, row.revision, row.salt));
    if (row.failure != 0) {
      EXPECT_EQ(row.failure, TarvelFailureGeneration(row.session, row.revision, row.salt));
    }
  }
}

// Inputs near the ends of their ranges: the products and sums wrap modulo 2^64, the salt's
// product is taken in 64 bits, and the results stay in 1 to 999983 and apart.
TEST(GenerationTest, EdgeInputsStayInRangeAndTheFailureVariantDiffers) {
  constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
  constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
  const GenerationRow rows[] = {
      {kMax64, kMax64, kMax32, 0, 0}, {0, kMax64, 0, 0, 0},
      {kMax64, 0, 0, 0, 0},           {1ull << 31, 0, 0, 0, 0},
      {1ull << 63, 1, 1, 0, 0},       {0, 0, kMax32, 0, 0},
      {7, 1ull << 40, 3, 0, 0},       {123456789, 987654321, 2, 0, 0},
  };
  for (const GenerationRow& row : rows) {
    SCOPED_TRACE("s=" + std::to_string(row.session) + " r=" + std::to_string(row.revision) +
                 " k=" + std::to_string(row.salt));
    const int32_t g = TarvelGeneration(row.session, row.revision, row.salt);
    const int32_t f = TarvelFailureGeneration(row.session, row.revision, row.salt);
    EXPECT_GE(g, 1);
    EXPECT_LE(g, 999983);
    EXPECT_GE(f, 1);
    EXPECT_LE(f, 999983);
    EXPECT_NE(g, f);
  }
}

// The salt enters as revision + salt * 7919, the product in 64 bits (a 32-bit product would
// wrap for salts above 542 362).
TEST(GenerationTest, TheSaltIsAScaledRevision) {
  EXPECT_EQ(TarvelGeneration(5, 10 + 7919, 0), TarvelGeneration(5, 10, 1));
  EXPECT_EQ(TarvelGeneration(5, 10 + 0xFFFFFFFFull * 7919, 0),
            TarvelGeneration(5, 10, 0xFFFFFFFFu));
  EXPECT_EQ(TarvelFailureGeneration(5, 10 + 0xFFFFFFFFull * 7919, 0),
            TarvelFailureGeneration(5, 10, 0xFFFFFFFFu));
  EXPECT_NE(TarvelGeneration(5, 11, 0), TarvelGeneration(5, 10, 1));
}

}  // namespace
