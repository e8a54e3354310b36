/*
 * Does exact rational arithmetic, comparison and rescaling on time values. Each arithmetic call
 * first classifies its operands with kindOf, settles infinite, indefinite and invalid ones by
 * rule, and only then computes on numeric times in 128-bit integers. Sums and products leave
 * through fitted, which trades timescale for range, while rescaling keeps the requested timescale
 * and fails instead. The range functions are built on the addition and comparison, so they inherit
 * the rules for special values.
 */
#include <tarvel/coremedia/CMTime.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace {

// Exact products of a 64-bit value and a 32-bit timescale (and their sums) need 96 bits.
__extension__ typedef __int128 Wide;

// Declaration order is the sort order: CMTimeCompare compares these enumerators directly, so
// reordering them changes how special times sort.
enum class Kind { NegativeInfinity, Numeric, Indefinite, PositiveInfinity, Invalid };

// The flags are tested before the timescale because the infinite and indefinite constants carry
// timescale 0 and would otherwise count as invalid.
Kind kindOf(CMTime t) {
  if (!CMTIME_IS_VALID(t)) return Kind::Invalid;
  if (t.flags & kCMTimeFlags_PositiveInfinity) return Kind::PositiveInfinity;
  if (t.flags & kCMTimeFlags_NegativeInfinity) return Kind::NegativeInfinity;
  if (t.flags & kCMTimeFlags_Indefinite) return Kind::Indefinite;
  return t.timescale > 0 ? Kind::Numeric : Kind::Invalid;
}

bool fitsValue(Wide v) {
  return v >= std::numeric_limits<CMTimeValue>::min() &&
         v <= std::numeric_limits<CMTimeValue>::max();
}

// num / den (den > 0) rounded by `method`; `grows` tells the QuickTime method which way to go.
Wide roundedQuotient(Wide num, Wide den, CMTimeRoundingMethod method, bool grows, bool* inexact) {
  // Division truncates toward zero and the remainder takes the sign of num: -7 / 2 gives q = -3, r
  // = -1, so away is -4. An exact quotient returns without touching *inexact, so callers must set
  // it to false first.
  const Wide q = num / den;
  const Wide r = num % den;
  if (r == 0) return q;
  *inexact = true;
  // The direction comes from num, since q has lost the sign when it is 0, as in -1 / 3.
  const Wide away = num < 0 ? q - 1 : q + 1;
  switch (method) {
    case kCMTimeRoundingMethod_RoundTowardZero:
      return q;
    case kCMTimeRoundingMethod_RoundAwayFromZero:
      return away;
    case kCMTimeRoundingMethod_QuickTime:
      return grows ? away : q;
    case kCMTimeRoundingMethod_RoundTowardPositiveInfinity:
      return num > 0 ? q + 1 : q;
    case kCMTimeRoundingMethod_RoundTowardNegativeInfinity:
      return num < 0 ? q - 1 : q;
    case kCMTimeRoundingMethod_RoundHalfAwayFromZero:
    default: {
      const Wide twice = (r < 0 ? -r : r) * 2;
      return twice >= den ? away : q;
    }
  }
}

// The exact time num / den seconds (den > 0), expressed in `timescale` or, when the value does
// not fit, in the largest halving of it that fits; infinity once even timescale 1 overflows.
CMTime fitted(Wide num, Wide den, CMTimeScale timescale, CMTimeEpoch epoch, bool rounded) {
  // Halving stops being tried once integer division brings ts to 0. For 2^63 / 4 seconds at
  // timescale 4 the value is one too large; at timescale 2 it is 2^62, exact, so no rounding flag
  // is added. The callers' num stays within 2^95, so multiplying by a 31-bit ts cannot overflow
  // Wide.
  for (CMTimeScale ts = timescale; ts >= 1; ts /= 2) {
    bool inexact = false;
    const Wide v = roundedQuotient(num * ts, den, kCMTimeRoundingMethod_Default, false, &inexact);
    if (fitsValue(v)) {
      CMTimeFlags flags = kCMTimeFlags_Valid;
      if (rounded || inexact) flags |= kCMTimeFlags_HasBeenRounded;
      return CMTime{static_cast<CMTimeValue>(v), ts, flags, epoch};
    }
  }
  return num < 0 ? kCMTimeNegativeInfinity : kCMTimePositiveInfinity;
}

CMTime infinity(bool positive) {
  return positive ? kCMTimePositiveInfinity : kCMTimeNegativeInfinity;
}

CMTime combine(CMTime lhs, CMTime rhs, bool subtract) {
  const Kind a = kindOf(lhs);
  const Kind b = kindOf(rhs);
  if (a == Kind::Invalid || b == Kind::Invalid) return kCMTimeInvalid;

  const bool aInf = a == Kind::PositiveInfinity || a == Kind::NegativeInfinity;
  const bool bInf = b == Kind::PositiveInfinity || b == Kind::NegativeInfinity;
  // Infinities are settled before indefinite times and epochs, so an infinite operand wins over an
  // indefinite one and its epoch is ignored.
  if (aInf || bInf) {
    // The direction each infinity pushes the result in.
    const bool aUp = a == Kind::PositiveInfinity;
    // Subtracting flips the direction of the right operand: +inf - -inf has both pushing up and
    // stays +inf.
    const bool bUp = (b == Kind::PositiveInfinity) != subtract;
    if (aInf && bInf) return aUp == bUp ? infinity(aUp) : kCMTimeInvalid;
    return aInf ? infinity(aUp) : infinity(bUp);
  }
  if (a == Kind::Indefinite || b == Kind::Indefinite) return kCMTimeIndefinite;
  if (lhs.epoch != rhs.epoch) return kCMTimeInvalid;

  const bool rounded = ((lhs.flags | rhs.flags) & kCMTimeFlags_HasBeenRounded) != 0;
  const Wide sign = subtract ? -1 : 1;
  if (lhs.timescale == rhs.timescale) {
    const Wide num = Wide(lhs.value) + sign * Wide(rhs.value);
    return fitted(num, lhs.timescale, lhs.timescale, lhs.epoch, rounded);
  }
  // Taken in 64 bits because the multiple of two 31-bit timescales can exceed CMTimeScale. For
  // 1/24 + 1/30, ts is 120, num is 30 + 24 = 54 and den is 720, giving 9/120.
  const int64_t lcm = std::lcm(int64_t(lhs.timescale), int64_t(rhs.timescale));
  const CMTimeScale ts = lcm > kCMTimeMaxTimescale ? kCMTimeMaxTimescale : CMTimeScale(lcm);
  const Wide num = Wide(lhs.value) * rhs.timescale + sign * Wide(rhs.value) * lhs.timescale;
  const Wide den = Wide(lhs.timescale) * rhs.timescale;
  return fitted(num, den, ts, lhs.epoch, rounded);
}

}  // namespace

CMTime CMTimeMake(CMTimeValue value, CMTimeScale timescale) {
  return CMTimeMakeWithEpoch(value, timescale, 0);
}

CMTime CMTimeMakeWithEpoch(CMTimeValue value, CMTimeScale timescale, CMTimeEpoch epoch) {
  if (timescale < 1) return kCMTimeInvalid;
  return CMTime{value, timescale, kCMTimeFlags_Valid, epoch};
}

CMTime CMTimeAdd(CMTime lhs, CMTime rhs) { return combine(lhs, rhs, false); }

CMTime CMTimeSubtract(CMTime lhs, CMTime rhs) { return combine(lhs, rhs, true); }

CMTime CMTimeMultiply(CMTime time, int32_t multiplier) {
  switch (kindOf(time)) {
    case Kind::Invalid:
      return kCMTimeInvalid;
    case Kind::Indefinite:
      return kCMTimeIndefinite;
    case Kind::PositiveInfinity:
    case Kind::NegativeInfinity:
      if (multiplier == 0) return kCMTimeIndefinite;
      // Positive when the signs agree, so negative infinity times -2 is positive infinity.
      return infinity((kindOf(time) == Kind::PositiveInfinity) == (multiplier > 0));
    case Kind::Numeric:
      break;
  }
  const bool rounded = (time.flags & kCMTimeFlags_HasBeenRounded) != 0;
  return fitted(Wide(time.value) * multiplier, time.timescale, time.timescale, time.epoch, rounded);
}

int32_t CMTimeCompare(CMTime time1, CMTime time2) {
  const Kind a = kindOf(time1);
  const Kind b = kindOf(time2);
  if (a != b) return a < b ? -1 : 1;
  if (a != Kind::Numeric) return 0;
  if (time1.epoch != time2.epoch) return time1.epoch < time2.epoch ? -1 : 1;
  // Cross-multiplying keeps the order because both timescales are positive: 1/3 against 333/1000
  // compares 1000 with 999 and gives 1.
  const Wide lhs = Wide(time1.value) * time2.timescale;
  const Wide rhs = Wide(time2.value) * time1.timescale;
  return lhs < rhs ? -1 : (lhs > rhs ? 1 : 0);
}

double CMTimeGetSeconds(CMTime time) {
  switch (kindOf(time)) {
    case Kind::Numeric:
      return double(time.value) / double(time.timescale);
    case Kind::PositiveInfinity:
      return std::numeric_limits<double>::infinity();
    case Kind::NegativeInfinity:
      return -std::numeric_limits<double>::infinity();
    case Kind::Indefinite:
    case Kind::Invalid:
      break;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

CMTime CMTimeConvertScale(CMTime time, CMTimeScale newTimescale, CMTimeRoundingMethod method) {
  // Tested before the new timescale, so a non-numeric time comes back unchanged even when
  // newTimescale is below 1.
  if (kindOf(time) != Kind::Numeric) return time;
  if (newTimescale < 1) return kCMTimeInvalid;
  bool inexact = false;
  // Taking 1/3 to timescale 10 divides 10 by 3: QuickTime rounding gives 4 because the timescale
  // grows, half away from zero gives 3.
  const Wide v = roundedQuotient(Wide(time.value) * newTimescale, time.timescale, method,
                                 newTimescale > time.timescale, &inexact);
  if (!fitsValue(v)) return kCMTimeInvalid;
  CMTimeFlags flags = kCMTimeFlags_Valid;
  // The flag is sticky: a time rounded earlier keeps it even when this conversion is exact.
  if (inexact || (time.flags & kCMTimeFlags_HasBeenRounded)) flags |= kCMTimeFlags_HasBeenRounded;
  return CMTime{static_cast<CMTimeValue>(v), newTimescale, flags, time.epoch};
}

CMTimeRange CMTimeRangeMake(CMTime start, CMTime duration) { return CMTimeRange{start, duration}; }

CMTime CMTimeRangeGetEnd(CMTimeRange range) { return CMTimeAdd(range.start, range.duration); }

bool CMTimeRangeContainsTime(CMTimeRange range, CMTime time) {
  // A zero duration contains nothing, and a positive infinite one contains every numeric time from
  // a numeric start on.
  return CMTimeCompare(range.start, time) <= 0 && CMTimeCompare(time, CMTimeRangeGetEnd(range)) < 0;
}

bool CMTimeRangeEqual(CMTimeRange range1, CMTimeRange range2) {
  // Equality is by time, not by fields: a start of 1/2 matches 2/4, and two invalid ranges are
  // equal.
  return CMTimeCompare(range1.start, range2.start) == 0 &&
         CMTimeCompare(range1.duration, range2.duration) == 0;
}
