// A pixel rectangle of an image or tile: left, bottom, right, top, with y growing upwards.
#pragma once

#include <cstdint>

struct FxRect {
  int32_t left = 0;
  int32_t bottom = 0;
  int32_t right = 0;
  int32_t top = 0;

  int32_t width() const { return right - left; }
  int32_t height() const { return top - bottom; }
  friend bool operator==(const FxRect&, const FxRect&) = default;
};
