// The menu key as the clip carries it: parameter 1 ("Brightness", a float from 0 to 100) holds
// key / 1000, so that the key survives in the saved document without a parameter of its own.
// Keys run from 1001 to 99999; 1000, the parameter's default 1.0, stands for no key.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

inline constexpr int64_t kTarvelNoMenuKey = 1000;
inline constexpr int64_t kTarvelFirstMenuKey = 1001;
inline constexpr int64_t kTarvelLastMenuKey = 99999;

// The value parameter 1 holds for `key`.
inline double TarvelMenuKeyValue(int64_t key) { return static_cast<double>(key) / 1000.0; }

// The key parameter 1's value `v` carries: v × 1000 rounded to the nearest integer, halves away
// from zero. A product beyond the signed 64-bit range saturates and NaN gives 0: neither is ever
// a filed key, so such a value is refused as an unknown one.
inline int64_t TarvelMenuKeyFromValue(double v) {
  const double scaled = v * 1000.0;
  if (std::isnan(scaled)) return 0;
  // 2^63 is exactly representable; everything at or above it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (scaled >= kLimit) return std::numeric_limits<int64_t>::max();
  if (scaled <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::round(scaled));
}
