/*
 * Lays out one line of UTF-8 and composites its glyphs into the calling thread's current context.
 * drawStringAtPoint copies that context, finds the shared face for the font's weight, locks it and
 * sets its size. walkGlyphs then decodes the text and moves the pen, handing each glyph to a
 * visitor that renders it with FreeType and passes its coverage to blendPixel. stringWidth runs
 * the same walk without rendering, so measuring and drawing use the same advances and kerning. The
 * size must be set under the lock on every call, because the previous user of the face may have
 * left another one.
 */
#include <tarvel/text/TextDrawing.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "SystemFontFace.h"
#include FT_ADVANCES_H

namespace {

struct CurrentContext {
  CGContext* context = nullptr;
  bool flipped = false;
};

// One instance per thread, so no lock is needed. The context pointers are borrowed: a context must
// stay alive while it is current and drawn into.
struct ThreadContexts {
  CurrentContext current;
  std::vector<CurrentContext> saved;
};

ThreadContexts& threadContexts() {
  thread_local ThreadContexts contexts;
  return contexts;
}

// Next code point of `s` from `i` (advanced past it); malformed sequences give U+FFFD and
// skip one byte.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  // Smallest code point that needs this length; anything below it is an overlong form. C0 80
  // decodes to 0, below 0x80, so it is rejected and each of its two bytes yields U+FFFD.
  char32_t minimum = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // Must come before the loop, which reads the continuation bytes without checking the end of the
  // text.
  if (i + length > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return cp;
}

// Walks the line's glyphs with the face locked and its size set: calls
// visit(glyphIndex, penX) for each glyph with the pen at its origin; visit returns false to stop.
// Returns the pen after the last glyph.
template <class Visit>
double walkGlyphs(FT_Face face, std::string_view utf8, double penX, Visit&& visit) {
  const bool kerning = FT_HAS_KERNING(face);
  FT_UInt previous = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const FT_UInt glyph = FT_Get_Char_Index(face, nextCodePoint(utf8, i));
    // Glyph 0 is the face's missing-glyph shape, so it takes no part in kerning. The kerning is
    // added before the visit, so that penX is already this glyph's origin.
    if (kerning && previous != 0 && glyph != 0) {
      FT_Vector k{0, 0};
      // Kerning comes in 1/64 pixels: -96 moves the pen left by 1.5.
      if (FT_Get_Kerning(face, previous, glyph, FT_KERNING_UNFITTED, &k) == 0) penX += k.x / 64.0;
    }
    if (!visit(glyph, penX)) break;
    FT_Fixed advance = 0;  // 16.16 pixels, unhinted
    if (FT_Get_Advance(face, glyph, FT_LOAD_NO_HINTING, &advance) == 0) penX += advance / 65536.0;
    previous = glyph;
  }
  return penX;
}

// At 72 dpi a point is one pixel, so size is the em in pixels: 12.5 becomes 800 in 1/64 units. A
// size that rounds to 0, such as 0.005, or is negative gives false. The caller must hold the
// face's lock.
bool setSize(FT_Face face, double size) {
  const long size26 = std::lround(size * 64.0);
  return size26 >= 1 && FT_Set_Char_Size(face, 0, size26, 72, 72) == 0;
}

}  // namespace

void NSGraphicsContext::saveGraphicsState() {
  ThreadContexts& t = threadContexts();
  t.saved.push_back(t.current);
}

void NSGraphicsContext::restoreGraphicsState() {
  ThreadContexts& t = threadContexts();
  if (t.saved.empty()) return;
  t.current = t.saved.back();
  t.saved.pop_back();
}

void NSGraphicsContext::setCurrentContext(CGContext* context, bool flipped) {
  threadContexts().current = CurrentContext{context, flipped};
}

CGContext* NSGraphicsContext::currentContext() { return threadContexts().current.context; }

bool NSGraphicsContext::currentContextIsFlipped() { return threadContexts().current.flipped; }

bool drawStringAtPoint(std::string_view utf8, CGPoint point, const TextAttributes& attributes) {
  const CurrentContext current = threadContexts().current;
  CGContext* context = current.context;
  if (context == nullptr) return false;
  TextInternal::SystemFace* face = TextInternal::systemFace(attributes.font.weight());
  if (face == nullptr) return false;

  const CGColor& c = attributes.foregroundColor;
  const float alpha = static_cast<float>(std::clamp(c.alpha, 0.0, 1.0));
  // Premultiplied here because blendPixel expects it so.
  const float src[4] = {static_cast<float>(c.red) * alpha, static_cast<float>(c.green) * alpha,
                        static_cast<float>(c.blue) * alpha, alpha};
  const double size = attributes.font.pointSize();
  const double width = static_cast<double>(context->width());
  // The baseline in device space, rows counted from the top.
  const double baseline =
      current.flipped ? point.y : static_cast<double>(context->height()) - point.y;
  // Floor and the integer conversions below need finite values. The result is true although
  // nothing is drawn, since both context and face exist.
  if (!std::isfinite(point.x) || !std::isfinite(baseline) || !std::isfinite(size)) return true;
  const double iy = std::floor(baseline);
  const double fy = baseline - iy;

  std::lock_guard<std::mutex> lock(face->lock);
  FT_Face ft = face->face;
  if (!setSize(ft, size)) return true;  // below 1/64 pixel: nothing to see
  walkGlyphs(ft, utf8, point.x, [&](FT_UInt glyph, double penX) {
    // Past the right edge by more than an em: the rest of the line is off the bitmap.
    if (penX > width + size) return false;
    const double ix = std::floor(penX);
    // The whole-pixel part places the bitmap and the fraction shifts the outline before rendering.
    // A pen at 10.4 gives ix 10 and a shift of 26/64. FreeType's y points up, so a baseline at
    // 80.25 needs -16/64.
    FT_Vector delta{std::lround((penX - ix) * 64.0), std::lround(-fy * 64.0)};
    FT_Set_Transform(ft, nullptr, &delta);
    if (FT_Load_Glyph(ft, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0 ||
        FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL) != 0) {
      FT_Set_Transform(ft, nullptr, nullptr);
      return true;
    }
    // The transform stays on the shared face until reset, so both paths clear it; the rendered
    // bitmap keeps the shift.
    FT_Set_Transform(ft, nullptr, nullptr);
    const FT_Bitmap& bitmap = ft->glyph->bitmap;
    // A glyph without ink, such as a space, has no buffer; the walk still advances past it.
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY || bitmap.buffer == nullptr) return true;
    const long left = static_cast<long>(ix) + ft->glyph->bitmap_left;
    // bitmap_top is the height of the top row above the baseline: baseline row 80 and bitmap_top 9
    // start at row 71.
    const long top = static_cast<long>(iy) - ft->glyph->bitmap_top;
    const float scale = 1.0f / static_cast<float>(bitmap.num_grays - 1);
    for (unsigned j = 0; j < bitmap.rows; ++j) {
      // Row j counts from the top. A negative pitch stores the bottom row first, so row 0 of ten
      // is the tenth in memory.
      const unsigned char* row =
          bitmap.pitch >= 0
              ? bitmap.buffer + static_cast<std::ptrdiff_t>(j) * bitmap.pitch
              : bitmap.buffer + static_cast<std::ptrdiff_t>(bitmap.rows - 1 - j) * -bitmap.pitch;
      for (unsigned i = 0; i < bitmap.width; ++i) {
        if (row[i] != 0) context->blendPixel(left + i, top + j, src, row[i] * scale);
      }
    }
    return true;
  });
  return true;
}

std::optional<CGFloat> stringWidth(std::string_view utf8, const Font& font) {
  TextInternal::SystemFace* face = TextInternal::systemFace(font.weight());
  if (face == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> lock(face->lock);
  if (!setSize(face->face, font.pointSize())) return 0.0;
  // The visitor never stops the walk, so the whole line is measured, however long.
  return walkGlyphs(face->face, utf8, 0.0, [](FT_UInt, double) { return true; });
}
