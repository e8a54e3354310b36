/*
 * Decides whether a clip can become a comp, answering with the refusal as a phrase for the user,
 * or nothing when it passes. Timing and frame size are judged separately, and in each the first
 * failed test gives the reason. The length is also judged after its conversion to 32 bits, so
 * rounding there counts.
 */
#include <tarvel/send/TarvelCompDuration.h>
#include <tarvel/send/TarvelSendLimits.h>

#include <tarvel/wire/LinkLimits.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

// A number as people write it: whole when it is, else with up to three decimals.
std::string plainNumber(double value) {
  char text[64];
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else {
    // The fixed decimals guarantee a point, so trimming zeros cannot eat whole digits: 29.97
    // prints as "29.970" and becomes "29.97".
    std::snprintf(text, sizeof text, "%.3f", value);
    std::string trimmed(text);
    while (trimmed.back() == '0') trimmed.pop_back();
    return trimmed;
  }
  return text;
}

}  // namespace

std::optional<std::string> TarvelSendTimingRefusal(CMTime frameDuration, CMTime rangeDuration) {
  // The comp's rate is the frame duration turned over: timescale / value.
  if (!CMTIME_IS_NUMERIC(frameDuration) || frameDuration.value < 1 || frameDuration.timescale < 1) {
    return "a frame of " + std::to_string(frameDuration.value) + "/" +
           std::to_string(frameDuration.timescale) + " s gives no frame rate";
  }
  // Both parts are at least 1 here, so the division is sound: 1001/30000 s gives about 29.97.
  const double rate = double(frameDuration.timescale) / double(frameDuration.value);
  if (frameDuration.value > kAuthoringMaxScale) {
    return "a frame rate of " + std::to_string(frameDuration.timescale) + "/" +
           std::to_string(frameDuration.value) + " has a denominator over the " +
           std::to_string(kAuthoringMaxScale) + " a comp can have";
  }
  if (rate > kAuthoringMaxFrameRate) {
    return plainNumber(rate) + " frames a second is more than the " +
           plainNumber(kAuthoringMaxFrameRate) + " a comp can have";
  }
  if (rate < kAuthoringMinFrameRate) {
    return plainNumber(rate) + " frames a second is less than the " +
           plainNumber(kAuthoringMinFrameRate) + " a comp needs";
  }
  const double seconds = CMTimeGetSeconds(rangeDuration);
  // Written as a negation so that NaN seconds are refused too.
  if (!CMTIME_IS_NUMERIC(rangeDuration) || !(seconds > 0)) return "the clip has no length";
  if (seconds > kAuthoringMaxSeconds) {
    return plainNumber(seconds) + " seconds is longer than the " +
           plainNumber(kAuthoringMaxSeconds) + " a comp can last";
  }
  const std::optional<TarvelCompDuration> duration = TarvelCompDurationFor(rangeDuration);
  if (!duration) return "the clip is too long for a comp";
  // Measures the rounded duration: 1/10000000 s passes the length test above, but becomes 0/600000
  // and is refused here.
  const double sent = double(duration->value) / duration->timescale;
  if (sent < kAuthoringMinDurationSeconds || sent * rate < 1.0) {
    return "the clip is shorter than one frame";
  }
  return std::nullopt;
}

// Both limits are inclusive. Zero is tested last, so an empty width with an excessive height
// reports the height.
std::optional<std::string> TarvelSendSizeRefusal(uint64_t width, uint64_t height) {
  const auto side = static_cast<uint64_t>(kAuthoringMaxSide);
  if (width > side) {
    return "frames " + std::to_string(width) + " pixels wide are wider than the " +
           std::to_string(side) + " a comp can be";
  }
  if (height > side) {
    return "frames " + std::to_string(height) + " pixels high are higher than the " +
           std::to_string(side) + " a comp can be";
  }
  if (width == 0 || height == 0) return "frames without pixels";
  return std::nullopt;
}
