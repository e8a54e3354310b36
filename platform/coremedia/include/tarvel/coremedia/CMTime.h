// CoreMedia time: the rational time value the host passes (value / timescale seconds), with the
// arithmetic the effect and the host stand-in use. Plain values, no state: every function is
// safe on any thread and never throws.
//
// A time is numeric when it is valid (kCMTimeFlags_Valid), has a positive timescale and is
// neither infinite nor indefinite. Arithmetic on numeric times is exact whenever the result
// fits; otherwise it rounds and sets kCMTimeFlags_HasBeenRounded (see each function). Times of
// different epochs are never mixed: adding or subtracting them gives kCMTimeInvalid.
#pragma once

#include <cstdint>

using CMTimeValue = int64_t;
using CMTimeScale = int32_t;
using CMTimeEpoch = int64_t;
using CMTimeFlags = uint32_t;

enum : CMTimeFlags {
  kCMTimeFlags_Valid = 1u << 0,
  kCMTimeFlags_HasBeenRounded = 1u << 1,
  kCMTimeFlags_PositiveInfinity = 1u << 2,
  kCMTimeFlags_NegativeInfinity = 1u << 3,
  kCMTimeFlags_Indefinite = 1u << 4,
  kCMTimeFlags_ImpliedValueFlagsMask =
      kCMTimeFlags_PositiveInfinity | kCMTimeFlags_NegativeInfinity | kCMTimeFlags_Indefinite,
};

// The largest timescale a result is given (sums of times with unrelated timescales fall back to
// it).
constexpr CMTimeScale kCMTimeMaxTimescale = 0x7fffffff;

struct CMTime {
  CMTimeValue value = 0;
  CMTimeScale timescale = 0;
  CMTimeFlags flags = 0;
  CMTimeEpoch epoch = 0;
};

// How a conversion that is not exact picks its result.
enum CMTimeRoundingMethod : uint32_t {
  kCMTimeRoundingMethod_RoundHalfAwayFromZero = 1,
  kCMTimeRoundingMethod_RoundTowardZero = 2,
  kCMTimeRoundingMethod_RoundAwayFromZero = 3,
  // Toward zero when the timescale shrinks, away from zero when it grows.
  kCMTimeRoundingMethod_QuickTime = 4,
  kCMTimeRoundingMethod_RoundTowardPositiveInfinity = 5,
  kCMTimeRoundingMethod_RoundTowardNegativeInfinity = 6,
  kCMTimeRoundingMethod_Default = kCMTimeRoundingMethod_RoundHalfAwayFromZero,
};

inline constexpr CMTime kCMTimeInvalid{0, 0, 0, 0};
inline constexpr CMTime kCMTimeZero{0, 1, kCMTimeFlags_Valid, 0};
inline constexpr CMTime kCMTimePositiveInfinity{
    0, 0, kCMTimeFlags_Valid | kCMTimeFlags_PositiveInfinity, 0};
inline constexpr CMTime kCMTimeNegativeInfinity{
    0, 0, kCMTimeFlags_Valid | kCMTimeFlags_NegativeInfinity, 0};
inline constexpr CMTime kCMTimeIndefinite{0, 0, kCMTimeFlags_Valid | kCMTimeFlags_Indefinite, 0};

constexpr bool CMTIME_IS_VALID(CMTime t) { return (t.flags & kCMTimeFlags_Valid) != 0; }
constexpr bool CMTIME_IS_INVALID(CMTime t) { return !CMTIME_IS_VALID(t); }
constexpr bool CMTIME_IS_POSITIVE_INFINITY(CMTime t) {
  return CMTIME_IS_VALID(t) && (t.flags & kCMTimeFlags_PositiveInfinity) != 0;
}
constexpr bool CMTIME_IS_NEGATIVE_INFINITY(CMTime t) {
  return CMTIME_IS_VALID(t) && (t.flags & kCMTimeFlags_NegativeInfinity) != 0;
}
constexpr bool CMTIME_IS_INDEFINITE(CMTime t) {
  return CMTIME_IS_VALID(t) && (t.flags & kCMTimeFlags_Indefinite) != 0;
}
constexpr bool CMTIME_IS_NUMERIC(CMTime t) {
  return (t.flags & (kCMTimeFlags_Valid | kCMTimeFlags_ImpliedValueFlagsMask)) ==
             kCMTimeFlags_Valid &&
         t.timescale > 0;
}
constexpr bool CMTIME_HAS_BEEN_ROUNDED(CMTime t) {
  return CMTIME_IS_NUMERIC(t) && (t.flags & kCMTimeFlags_HasBeenRounded) != 0;
}

// value / timescale, valid, epoch 0. A timescale below 1 gives kCMTimeInvalid.
CMTime CMTimeMake(CMTimeValue value, CMTimeScale timescale);
CMTime CMTimeMakeWithEpoch(CMTimeValue value, CMTimeScale timescale, CMTimeEpoch epoch);

// lhs + rhs and lhs - rhs. Equal timescales keep theirs; otherwise the result takes their least
// common multiple, or kCMTimeMaxTimescale (rounding half away from zero) when that is larger.
// A value that does not fit 64 bits halves the timescale until it does, rounding; at timescale 1
// it becomes positive or negative infinity. Invalid in, or different epochs: invalid out. One
// infinite operand: that infinity (negated for a subtracted one); opposite infinities meeting
// (+inf + -inf, +inf - +inf): invalid. Otherwise an indefinite operand: indefinite.
CMTime CMTimeAdd(CMTime lhs, CMTime rhs);
CMTime CMTimeSubtract(CMTime lhs, CMTime rhs);

// time × multiplier in the time's own timescale, with the overflow rule of CMTimeAdd.
// Infinities change sign with a negative multiplier and become indefinite times 0.
CMTime CMTimeMultiply(CMTime time, int32_t multiplier);

// -1, 0 or 1. Order: negative infinity < numeric times < indefinite < positive infinity <
// invalid; invalid equals invalid, each infinity equals itself. Numeric times compare by epoch
// first, then exactly by value (across timescales, without rounding).
int32_t CMTimeCompare(CMTime time1, CMTime time2);

// value / timescale as a double; NaN for invalid and indefinite times, ±infinity for the
// infinities.
double CMTimeGetSeconds(CMTime time);

// The same time in `newTimescale` (1 to kCMTimeMaxTimescale), rounded by `method` when not exact
// (then kCMTimeFlags_HasBeenRounded is set). Non-numeric times come back unchanged. A timescale
// out of range, or a value that does not fit 64 bits, gives kCMTimeInvalid.
CMTime CMTimeConvertScale(CMTime time, CMTimeScale newTimescale, CMTimeRoundingMethod method);

// A time range: a start and a duration.
struct CMTimeRange {
  CMTime start = kCMTimeInvalid;
  CMTime duration = kCMTimeInvalid;
};

inline constexpr CMTimeRange kCMTimeRangeZero{kCMTimeZero, kCMTimeZero};
inline constexpr CMTimeRange kCMTimeRangeInvalid{kCMTimeInvalid, kCMTimeInvalid};

CMTimeRange CMTimeRangeMake(CMTime start, CMTime duration);
// start + duration.
CMTime CMTimeRangeGetEnd(CMTimeRange range);
// start <= time < start + duration.
bool CMTimeRangeContainsTime(CMTimeRange range, CMTime time);
// Both fields compare equal (CMTimeCompare == 0).
bool CMTimeRangeEqual(CMTimeRange range1, CMTimeRange range2);
