// The banded frame copy: every byte lands once, at its place, whatever the size.
#include "ParallelCopy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(CopyFrameBytes, CopiesEveryByteForSizesAroundTheBands) {
  const size_t sixteen = size_t{16} << 20;
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, sixteen - 1, sixteen, sixteen + 1,
                      sixteen + 4096 * 3 + 7, size_t{33177600}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> source(size), destination(size + 64, 0xEE);
    // Bytes that differ from their neighbours and from the same offset in other bands.
    for (size_t i = 0; i < size; ++i) source[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    Tarvel::copyFrameBytes(destination.data(), source.data(), size);
    size_t firstMismatch = size;
    for (size_t i = 0; i < size && firstMismatch == size; ++i) {
      if (destination[i] != source[i]) firstMismatch = i;
    }
    EXPECT_EQ(firstMismatch, size) << "first wrong byte";
    for (size_t i = size; i < size + 64; ++i) ASSERT_EQ(destination[i], 0xEE) << "wrote past the end";
  }
}

}  // namespace
