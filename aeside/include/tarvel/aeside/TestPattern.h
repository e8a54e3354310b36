// The built-in moving test pattern: colour bars, a square whose position follows the comp time,
// a grey ramp, an alpha ramp, and captions with the comp name, frame number, timecode and
// revision, so that time and revision can be read off every frame.
#pragma once

#include <tarvel/aeside/LinkServer.h>

#include <cstdint>

namespace aeside {

// Renders frame `frameIndex` of `comp` at `revision` into `out`: comp.width x comp.height RGBA
// float pixels, premultiplied, top row first. Pure: the same inputs give the same pixels.
void renderTestPattern(const CompInfo& comp, int64_t frameIndex, uint64_t revision, float* out);

// Where the moving square of that frame begins (left edge in pixels) and its side.
struct SquarePlacement {
  int x = 0;
  int y = 0;
  int side = 0;
};
SquarePlacement testPatternSquare(const CompInfo& comp, int64_t frameIndex);

}  // namespace aeside
