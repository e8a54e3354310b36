/*
 * Draws one frame of the moving test pattern as premultiplied RGBA floats. renderTestPattern fills
 * the frame with four horizontal bands, then paints over them the square placed by
 * testPatternSquare and three lines of text through Canvas. The later parts overwrite the earlier
 * ones without blending, so the drawing order matters. The picture depends only on the comp, frame
 * index and revision.
 */
#include <tarvel/aeside/TestPattern.h>

#include "BitmapFont.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace aeside {
namespace {

struct Rgba {
  float r, g, b, a;
};

// Borrows the caller's buffer, which must hold width x height x 4 floats and outlive the canvas.
// fillRect clips to the frame, but row and repeatRow trust their first row, so callers check that
// it exists.
class Canvas {
 public:
  Canvas(float* pixels, int width, int height) : p_(pixels), w_(width), h_(height) {}

  // The right and bottom edges are exclusive. On a canvas 100 wide, x from -5 to 10 fills columns
  // 0 to 9; a rectangle wholly outside fills nothing.
  void fillRect(int x0, int y0, int x1, int y1, Rgba c) {
    x0 = std::clamp(x0, 0, w_);
    x1 = std::clamp(x1, 0, w_);
    y0 = std::clamp(y0, 0, h_);
    y1 = std::clamp(y1, 0, h_);
    for (int y = y0; y < y1; ++y) {
      float* row = p_ + (static_cast<size_t>(y) * w_ + x0) * 4;
      for (int x = x0; x < x1; ++x, row += 4) {
        row[0] = c.r;
        row[1] = c.g;
        row[2] = c.b;
        row[3] = c.a;
      }
    }
  }

  // Fills rows y0..y1 by copying row y0 once it is drawn.
  void repeatRow(int y0, int y1) {
    // 16 bytes per pixel: four floats of 4 bytes.
    const size_t rowBytes = static_cast<size_t>(w_) * 16;
    const float* source = p_ + static_cast<size_t>(y0) * w_ * 4;
    for (int y = y0 + 1; y < std::min(y1, h_); ++y) {
      std::memcpy(p_ + static_cast<size_t>(y) * w_ * 4, source, rowBytes);
    }
  }

  float* row(int y) { return p_ + static_cast<size_t>(y) * w_ * 4; }

  // Text in the bitmap font at `scale` pixels per font pixel, on a black box.
  void text(int x, int y, int scale, const std::string& s, Rgba ink) {
    const int advance = (kGlyphWidth + 1) * scale;
    const int pad = scale;
    // The clipping in fillRect cuts off a text too long for the frame at the right edge.
    fillRect(x - pad, y - pad, x + static_cast<int>(s.size()) * advance + pad,
             y + kGlyphHeight * scale + pad, {0, 0, 0, 1});
    for (size_t i = 0; i < s.size(); ++i) {
      const auto& rows = glyph(s[i]);
      const int gx = x + static_cast<int>(i) * advance;
      for (int r = 0; r < kGlyphHeight; ++r) {
        for (int c = 0; c < kGlyphWidth; ++c) {
          // The leftmost column of a glyph is the highest of its kGlyphWidth bits.
          if ((rows[r] >> (kGlyphWidth - 1 - c)) & 1) {
            fillRect(gx + c * scale, y + r * scale, gx + (c + 1) * scale, y + (r + 1) * scale, ink);
          }
        }
      }
    }
  }

 private:
  float* p_;
  int w_;
  int h_;
};

// Counts in the rounded whole rate and drops no numbers: at 24000/1001 the rate is taken as 24, so
// frame 100 reads 00:00:04:04. At such rates the display falls slowly behind real time.
std::string timecode(int64_t frame, uint32_t num, uint32_t den) {
  const int64_t nominal = std::max<int64_t>(1, std::llround(static_cast<double>(num) / den));
  const int64_t ff = frame % nominal;
  const int64_t totalSeconds = frame / nominal;
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld:%02lld",
                static_cast<long long>(totalSeconds / 3600),
                static_cast<long long>(totalSeconds / 60 % 60),
                static_cast<long long>(totalSeconds % 60), static_cast<long long>(ff));
  return text;
}

}  // namespace

// For 1920x1080 with 240 frames the band is rows 648 to 810, so the side is min(162, 240) = 162
// and the travel 1758. Frame 120 gives x = 882, and the last frame, 239, gives 1758, touching the
// right edge.
SquarePlacement testPatternSquare(const CompInfo& comp, int64_t frameIndex) {
  SquarePlacement square;
  const int bandTop = comp.height * 60 / 100;
  const int bandBottom = comp.height * 75 / 100;
  square.side = std::max(1, std::min(bandBottom - bandTop, comp.width / 8));
  const int travel = std::max(0, comp.width - square.side);
  // A comp of one frame would divide by zero, so its square stays at the left.
  square.x =
      comp.frameCount > 1
          ? static_cast<int>(static_cast<double>(frameIndex) * travel / (comp.frameCount - 1))
          : 0;
  square.y = bandTop + (bandBottom - bandTop - square.side) / 2;
  return square;
}

void renderTestPattern(const CompInfo& comp, int64_t frameIndex, uint64_t revision, float* out) {
  const int w = comp.width;
  const int h = comp.height;
  Canvas canvas(out, w, h);
  // These percentages are repeated in testPatternSquare; change both together or the square leaves
  // its band.
  const int barsBottom = h * 60 / 100;
  const int bandBottom = h * 75 / 100;
  const int rampBottom = h * 90 / 100;

  // 75% colour bars.
  static constexpr Rgba kBars[] = {
      {0.75f, 0.75f, 0.75f, 1}, {0.75f, 0.75f, 0, 1}, {0, 0.75f, 0.75f, 1}, {0, 0.75f, 0, 1},
      {0.75f, 0, 0.75f, 1},     {0.75f, 0, 0, 1},     {0, 0, 0.75f, 1}};
  if (barsBottom > 0) {
    // Neighbouring bars share the same rounded edge, so no column is missed: width 100 splits at
    // 14, 28, 42, 57, 71 and 85.
    for (int i = 0; i < 7; ++i) canvas.fillRect(w * i / 7, 0, w * (i + 1) / 7, 1, kBars[i]);
    canvas.repeatRow(0, barsBottom);
  }
  // Dark band that the square travels along.
  canvas.fillRect(0, barsBottom, w, bandBottom, {0.1f, 0.1f, 0.1f, 1});
  // Grey ramp, black to white.
  if (rampBottom > bandBottom) {
    float* row = canvas.row(bandBottom);
    for (int x = 0; x < w; ++x) {
      // A width of 1 would give 0/0, so the single column takes the full value.
      const float v = w > 1 ? static_cast<float>(x) / static_cast<float>(w - 1) : 1.0f;
      row[x * 4 + 0] = row[x * 4 + 1] = row[x * 4 + 2] = v;
      row[x * 4 + 3] = 1;
    }
    canvas.repeatRow(bandBottom, rampBottom);
  }
  // Alpha ramp: white at alpha 0 to 1, premultiplied.
  if (h > rampBottom) {
    float* row = canvas.row(rampBottom);
    for (int x = 0; x < w; ++x) {
      const float a = w > 1 ? static_cast<float>(x) / static_cast<float>(w - 1) : 1.0f;
      row[x * 4 + 0] = row[x * 4 + 1] = row[x * 4 + 2] = row[x * 4 + 3] = a;
    }
    canvas.repeatRow(rampBottom, h);
  }

  const SquarePlacement square = testPatternSquare(comp, frameIndex);
  canvas.fillRect(square.x, square.y, square.x + square.side, square.y + square.side, {1, 1, 1, 1});

  // Text grows with the frame: height 1080 gives 9 pixels per font pixel, and heights below 240
  // give 1.
  const int scale = std::max(1, h / 120);
  // Each text box is the glyph height plus two font pixels of padding, so a step of three leaves a
  // gap of one between the boxes.
  const int lineStep = (kGlyphHeight + 3) * scale;
  const int x = 2 * scale;
  int y = 2 * scale;
  canvas.text(x, y, scale, comp.name, {1, 1, 1, 1});
  y += lineStep;
  canvas.text(x, y, scale,
              "F " + std::to_string(frameIndex) + "/" + std::to_string(comp.frameCount) + " " +
                  timecode(frameIndex, comp.frameRateNum, comp.frameRateDen),
              {1, 1, 1, 1});
  y += lineStep;
  canvas.text(x, y, scale, "REV " + std::to_string(revision), {1, 0.85f, 0.2f, 1});
}

}  // namespace aeside
