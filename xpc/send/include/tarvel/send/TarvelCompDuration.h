// The length of the comp After Effects builds from a Send, as the create-comp request carries
// it: a signed 32-bit value over a timescale.
//
// The timescale is the range duration's own when it lies between 1 and 1,000,000, else
// 600,000, and the conversion rounds half away from zero. A long range at a fine timescale
// does not fit in 32 bits there; rather than send a wrapped value (a comp of the wrong length),
// the duration then goes at the largest timescale below that one at which it fits.
#pragma once

#include <tarvel/coremedia/CMTime.h>

#include <cstdint>
#include <optional>

struct TarvelCompDuration {
  int32_t value = 0;
  int32_t timescale = 0;
  // The timescale the rule chose; differs from `timescale` when the value did not fit there.
  int32_t ruleTimescale = 0;
};

// The timescale the rule picks for `rangeDuration`.
int32_t TarvelCompDurationTimescale(CMTime rangeDuration) noexcept;

// The comp duration for `rangeDuration`; absent when the range is not a number, or is so long
// that its value fits in 32 bits at no timescale of 1 or more.
std::optional<TarvelCompDuration> TarvelCompDurationFor(CMTime rangeDuration) noexcept;
