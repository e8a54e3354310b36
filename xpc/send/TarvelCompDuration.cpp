#include <tarvel/send/TarvelCompDuration.h>

#include <cstdlib>
#include <limits>

namespace {

// Products of a 64-bit value and a 32-bit scale, exactly.
__extension__ typedef __int128 Wide;

constexpr int32_t kFallbackTimescale = 600000;
constexpr int32_t kFinestOwnTimescale = 1000000;
constexpr Wide kMaxValue = std::numeric_limits<int32_t>::max();

// value / timescale seconds expressed at `scale`, rounded half away from zero, exactly.
Wide convertedValue(Wide value, Wide timescale, Wide scale) {
  const Wide scaled = value * scale;
  const Wide whole = scaled / timescale;
  const Wide rest = scaled % timescale;
  const Wide twiceRest = rest < 0 ? -2 * rest : 2 * rest;
  if (twiceRest >= timescale) return scaled < 0 ? whole - 1 : whole + 1;
  return whole;
}

bool fits(Wide v) { return v <= kMaxValue && v >= -kMaxValue - 1; }

}  // namespace

int32_t TarvelCompDurationTimescale(CMTime rangeDuration) noexcept {
  const int32_t own = rangeDuration.timescale;
  return own >= 1 && own <= kFinestOwnTimescale ? own : kFallbackTimescale;
}

std::optional<TarvelCompDuration> TarvelCompDurationFor(CMTime rangeDuration) noexcept {
  if (!CMTIME_IS_NUMERIC(rangeDuration) || rangeDuration.timescale <= 0) return std::nullopt;
  const Wide value = rangeDuration.value;
  const Wide timescale = rangeDuration.timescale;
  const int32_t rule = TarvelCompDurationTimescale(rangeDuration);

  TarvelCompDuration duration;
  duration.ruleTimescale = rule;
  Wide converted = convertedValue(value, timescale, rule);
  if (fits(converted)) {
    duration.value = static_cast<int32_t>(converted);
    duration.timescale = rule;
    return duration;
  }
  // The converted value grows with the scale, so the largest scale that fits is found by
  // halving: |value| · scale / timescale must stay below 2^31 - 1/2 (what rounds into range).
  int64_t low = 0;      // fits (a value of 0 always does)
  int64_t high = rule;  // does not fit
  while (high - low > 1) {
    const int64_t middle = low + (high - low) / 2;
    if (fits(convertedValue(value, timescale, middle))) {
      low = middle;
    } else {
      high = middle;
    }
  }
  if (low < 1) return std::nullopt;
  converted = convertedValue(value, timescale, low);
  duration.value = static_cast<int32_t>(converted);
  duration.timescale = static_cast<int32_t>(low);
  return duration;
}
