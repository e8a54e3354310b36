// The text stand-in: float RGBA bitmap contexts, their fills and state, the system fonts, and
// one-line strings drawn with FreeType coverage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <tarvel/text/CGBitmapContext.h>
#include <tarvel/text/SystemFont.h>
#include <tarvel/text/TextDrawing.h>

namespace {

// A bitmap with its context; rows may carry padding (`rowPixels` >= width).
struct Bitmap {
  // The order of the members matters: data is sized from rowPixels, and context, declared last, is
  // destroyed before the pixels it draws into.
  std::size_t width, height, rowPixels;
  std::vector<float> data;
  std::unique_ptr<CGContext> context;

  // A row of 0 means no padding. The pixels start as zeros, which is transparent black.
  Bitmap(std::size_t w, std::size_t h, std::size_t row = 0)
      : width(w), height(h), rowPixels(row != 0 ? row : w), data(4 * rowPixels * h, 0.0f) {
    // Four 32-bit floats make 16 bytes per pixel, so a row of 7 pixels is 112 bytes.
    context = CGContext::createBitmap(data.data(), w, h, 32, rowPixels * 16, kCGColorSpaceSRGB,
                                      kCGBitmapFloatRGBAPremultipliedLittle);
  }
  // Pixel at column x, row y counted from the BOTTOM (user space), as the tests think in y-up.
  const float* at(std::size_t x, std::size_t yUp) const {
    // The top row comes first in memory. With height 5 and 7 pixels per row, at(0, 0) is float 4 *
    // (4 * 7 + 0) = 112. There is no range check: yUp must be below height, or the unsigned
    // subtraction wraps.
    return &data[4 * ((height - 1 - yUp) * rowPixels + x)];
  }
  // Composites over what is there, so only an alpha of 1 replaces the old pixels. The colour stays
  // set in the context afterwards.
  void fill(CGFloat r, CGFloat g, CGFloat b, CGFloat a) {
    context->setRGBFillColor(r, g, b, a);
    context->fillRect(CGRectMake(0, 0, static_cast<CGFloat>(width), static_cast<CGFloat>(height)));
  }
};

// Bounding box of the pixels whose red differs from `background`, in user space (y up):
// columns [left, right], rows [bottom, top]; empty when nothing differs.
struct Ink {
  bool empty = true;
  long left = 0, right = 0, bottom = 0, top = 0;
  // Both ends count, so left 3 and right 5 give 3. An empty Ink would give 1, so look at `empty`
  // first.
  long width() const { return right - left + 1; }
  long height() const { return top - bottom + 1; }
};

// `threshold` > 0: only pixels whose red exceeds it (the glyphs' cores, without the faint
// anti-aliased rim) count.
Ink inkOf(const Bitmap& b, float background, float threshold = 0.0f) {
  Ink ink;
  for (std::size_t y = 0; y < b.height; ++y) {
    for (std::size_t x = 0; x < b.width; ++x) {
      const float red = b.at(x, y)[0];
      // Exact comparison works because pixels that no glyph touches keep the very value the fill
      // stored. Only red is looked at, so text whose red equals the background would go unnoticed.
      if (threshold > 0.0f ? !(red > threshold) : red == background) continue;
      const long lx = static_cast<long>(x), ly = static_cast<long>(y);
      if (ink.empty) {
        // The first hit sets all four edges; taking the minimum from the initial zeros would pin
        // left and bottom to 0.
        ink = Ink{false, lx, lx, ly, ly};
      } else {
        ink.left = std::min(ink.left, lx);
        ink.right = std::max(ink.right, lx);
        ink.bottom = std::min(ink.bottom, ly);
        ink.top = std::max(ink.top, ly);
      }
    }
  }
  return ink;
}

// Draws into `b` as the thread's current (unflipped unless asked) context, then puts the
// previous one back.
bool draw(Bitmap& b, const std::string& text, CGPoint at, const Font& font, CGColor colour,
          bool flipped = false) {
  // Saved before the switch, so the restore below brings back both the old context and its flipped
  // flag. There is no early return between the two, so a failed draw restores them as well.
  NSGraphicsContext::saveGraphicsState();
  NSGraphicsContext::setCurrentContext(b.context.get(), flipped);
  const bool drawn = drawStringAtPoint(text, at, TextAttributes{font, colour});
  NSGraphicsContext::restoreGraphicsState();
  return drawn;
}

const CGColor kWhite{1, 1, 1, 1};

TEST(BitmapContext, AcceptsOnlyItsOneLayout) {
  // 8 by 4 pixels of four floats, so a full row is 8 * 16 = 128 bytes.
  std::vector<float> buffer(4 * 8 * 4);
  struct Row {
    const char* name;
    void* data;
    std::size_t width, height, bits, bytesPerRow;
    CGColorSpaceName space;
    CGBitmapInfo info;
    bool valid;
  };
  // Each refused row departs from the valid layout in one respect. 127 is one byte short; 114 is
  // enough for 7 pixels (112) but not a multiple of 4. A width of 2^62 times 16 bytes wraps to 0
  // in 64 bits, so a plain comparison with bytesPerRow would let it through.
  const Row rows[] = {
      {"the layout", buffer.data(), 8, 4, 32, 128, kCGColorSpaceSRGB, 0x2101, true},
      {"padded rows", buffer.data(), 7, 4, 32, 128, kCGColorSpaceSRGB, 0x2101, true},
      {"no buffer", nullptr, 8, 4, 32, 128, kCGColorSpaceSRGB, 0x2101, false},
      {"no width", buffer.data(), 0, 4, 32, 128, kCGColorSpaceSRGB, 0x2101, false},
      {"no height", buffer.data(), 8, 0, 32, 128, kCGColorSpaceSRGB, 0x2101, false},
      {"short rows", buffer.data(), 8, 4, 32, 127, kCGColorSpaceSRGB, 0x2101, false},
      {"rows not whole floats", buffer.data(), 7, 4, 32, 114, kCGColorSpaceSRGB, 0x2101, false},
      {"8-bit components", buffer.data(), 8, 4, 8, 128, kCGColorSpaceSRGB, 0x2101, false},
      {"alpha first", buffer.data(), 8, 4, 32, 128, kCGColorSpaceSRGB, 0x2102, false},
      {"big-endian", buffer.data(), 8, 4, 32, 128, kCGColorSpaceSRGB, 0x1101, false},
      {"grey", buffer.data(), 8, 4, 32, 128, CGColorSpaceName::kCGColorSpaceGenericGray, 0x2101,
       false},
      {"size overflows", buffer.data(), std::size_t{1} << 62, 4, 32, 128, kCGColorSpaceSRGB, 0x2101,
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<CGContext> c =
        CGContext::createBitmap(r.data, r.width, r.height, r.bits, r.bytesPerRow, r.space, r.info);
    EXPECT_EQ(c != nullptr, r.valid);
    if (c) {
      EXPECT_EQ(c->width(), r.width);
      EXPECT_EQ(c->height(), r.height);
    }
  }
}

TEST(BitmapContext, FillsInUserSpaceWithYUp) {
  Bitmap b(6, 5, 7);                  // one pixel of row padding
  for (float& f : b.data) f = -1.0f;  // padding must keep this
  b.fill(0.42, 0.04, 0.04, 1.0);
  for (std::size_t y = 0; y < 5; ++y) {
    for (std::size_t x = 0; x < 6; ++x) {
      const float* p = b.at(x, y);
      // An opaque fill has to store the colour itself, rounded to float, with no trace of the -1
      // that was there before.
      EXPECT_EQ(p[0], 0.42f);
      EXPECT_EQ(p[1], 0.04f);
      EXPECT_EQ(p[2], 0.04f);
      EXPECT_EQ(p[3], 1.0f);
    }
    // Column 6 is the padding pixel behind the six visible ones; 4 - y turns the y-up row into its
    // place in memory.
    EXPECT_EQ(b.data[4 * ((4 - y) * 7 + 6)], -1.0f) << "padding of row " << y;
  }
  // The two bottom rows, left half, and a half-covered column beside them.
  b.context->setRGBFillColor(0.0, 1.0, 0.0, 1.0);
  // 3.5 pixels wide: columns 0 to 2 are covered fully and column 3 by half.
  b.context->fillRect(CGRectMake(0, 0, 3.5, 2));
  EXPECT_EQ(b.at(0, 0)[1], 1.0f);
  EXPECT_EQ(b.at(2, 1)[1], 1.0f);
  EXPECT_EQ(b.at(2, 2)[1], 0.04f) << "third row from the bottom is outside";
  EXPECT_EQ(b.at(4, 0)[1], 0.04f);
  // Half green over the old colour: green is 0.5 + 0.02 = 0.52, and red drops to 0.21.
  EXPECT_FLOAT_EQ(b.at(3, 0)[1], 0.5f * 1.0f + 0.5f * 0.04f);
  EXPECT_FLOAT_EQ(b.at(3, 0)[0], 0.5f * 0.42f);
  EXPECT_EQ(b.at(3, 0)[3], 1.0f) << "an opaque pixel stays exactly opaque";
}

TEST(BitmapContext, FillCompositesPremultipliedSourceOver) {
  Bitmap b(2, 2);
  b.fill(0.2, 0.4, 0.6, 0.5);  // over transparent black: premultiplied colour
  EXPECT_FLOAT_EQ(b.at(0, 0)[0], 0.1f);
  EXPECT_FLOAT_EQ(b.at(0, 0)[1], 0.2f);
  EXPECT_FLOAT_EQ(b.at(0, 0)[2], 0.3f);
  EXPECT_FLOAT_EQ(b.at(0, 0)[3], 0.5f);
  b.fill(1.0, 0.0, 0.0, 0.25);
  // Source-over on premultiplied values: the new colour times 0.25 plus 0.75 of what was there.
  // Red is 0.25 + 0.075 = 0.325, green 0.15 and alpha 0.25 + 0.375 = 0.625.
  EXPECT_FLOAT_EQ(b.at(1, 1)[0], 0.25f + 0.1f * 0.75f);
  EXPECT_FLOAT_EQ(b.at(1, 1)[1], 0.2f * 0.75f);
  EXPECT_FLOAT_EQ(b.at(1, 1)[3], 0.25f + 0.5f * 0.75f);
}

TEST(BitmapContext, RestoresTheSavedFillColour) {
  Bitmap b(1, 1);
  b.context->setRGBFillColor(0.0, 0.0, 1.0, 1.0);
  b.context->saveGState();
  b.context->setRGBFillColor(1.0, 0.0, 0.0, 1.0);
  b.context->restoreGState();
  b.context->restoreGState();  // nothing saved: no change
  // Red was the last colour set, so a blue pixel shows that the first restore worked and that the
  // extra one left the colour alone.
  b.context->fillRect(CGRectMake(0, 0, 1, 1));
  EXPECT_EQ(b.at(0, 0)[0], 0.0f);
  EXPECT_EQ(b.at(0, 0)[2], 1.0f);
}

TEST(SystemFonts, RegularAndBoldSansAreFound) {
  const FontFaceInfo regular = systemFontFaceInfo(FontWeight::Regular);
  const FontFaceInfo bold = systemFontFaceInfo(FontWeight::Bold);
  ASSERT_TRUE(regular.available);
  ASSERT_TRUE(bold.available);
  // Different files show that bold is a face of its own and not the regular one handed back.
  EXPECT_NE(regular.file, bold.file);
  EXPECT_FALSE(regular.bold) << regular.file;
  EXPECT_TRUE(bold.bold) << bold.file;
  EXPECT_EQ(regular.family, bold.family) << "one sans family in two weights";
}

TEST(Text, InkSitsOnTheBaselineAboveIt) {
  Bitmap b(200, 100);
  b.fill(0, 0, 0, 1);
  ASSERT_TRUE(draw(b, "H", CGPoint{20, 30}, Font::systemFont(40), kWhite));
  const Ink ink = inkOf(b, 0.0f);
  ASSERT_FALSE(ink.empty);
  // H stands on the baseline (y = 30, pixel row 30 is the first above it) and rises by its cap
  // height, about 0.73 em in a sans face.
  EXPECT_GE(ink.bottom, 29);
  // One row of slack below the baseline allows for an anti-aliased edge.
  EXPECT_LE(ink.bottom, 30);
  // 0.73 * 40 is 29.2 rows, with 3 rows of room for the face's own proportions and edge pixels.
  EXPECT_NEAR(ink.height(), 0.73 * 40, 3.0);
  // A glyph starts a little to the right of the pen, by its side bearing, so the ink begins at or
  // just after x = 20.
  EXPECT_GE(ink.left, 20);
  EXPECT_LE(ink.left, 20 + 8);
}

TEST(Text, FlippedContextsMeasureTheBaselineFromTheTop) {
  Bitmap b(200, 100);
  b.fill(0, 0, 0, 1);
  ASSERT_TRUE(draw(b, "H", CGPoint{20, 30}, Font::systemFont(40), kWhite, true));
  const Ink ink = inkOf(b, 0.0f);
  ASSERT_FALSE(ink.empty);
  // Bitmap::at still counts from the bottom, so a baseline 30 below the top of 100 rows is row 70
  // here, or 69 with an edge row.
  EXPECT_GE(ink.bottom, 100 - 30 - 1);  // baseline 30 rows below the top edge
  EXPECT_LE(ink.bottom, 100 - 30);
  EXPECT_NEAR(ink.height(), 0.73 * 40, 3.0) << "glyphs stay upright";
}

TEST(Text, SizeScalesTheInk) {
  Ink inks[2];
  for (int i = 0; i < 2; ++i) {
    Bitmap b(400, 120);
    b.fill(0, 0, 0, 1);
    ASSERT_TRUE(draw(b, "Held", CGPoint{10, 20}, Font::boldSystemFont(i == 0 ? 24 : 48), kWhite));
    // The soft rim does not grow in step with the size and would bend the ratio, so only pixels
    // above half red count.
    inks[i] = inkOf(b, 0.0f, 0.5f);
    ASSERT_FALSE(inks[i].empty);
  }
  // The cast avoids integer division, which would cut the ratio to a whole number. The tolerance
  // is for boxes measured in whole pixels.
  EXPECT_NEAR(static_cast<double>(inks[1].height()) / inks[0].height(), 2.0, 0.08);
  EXPECT_NEAR(static_cast<double>(inks[1].width()) / inks[0].width(), 2.0, 0.08);
}

TEST(Text, BoldIsHeavierThanRegular) {
  double ink[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    Bitmap b(300, 60);
    ASSERT_TRUE(draw(b, "Tarvel", CGPoint{5, 15},
                     i == 0 ? Font::systemFont(30) : Font::boldSystemFont(30), kWhite));
    // The bitmap starts transparent, so summing alpha, the fourth float of each pixel, measures
    // the area the glyphs cover.
    for (std::size_t k = 3; k < b.data.size(); k += 4) ink[i] += b.data[k];
  }
  EXPECT_GT(ink[1], ink[0] * 1.25);
}

TEST(Text, CompositesColourAndAlphaOverTheBitmap) {
  Bitmap b(300, 80);
  b.fill(0.42, 0.04, 0.04, 1.0);
  ASSERT_TRUE(
      draw(b, "Tarvel Held", CGPoint{10, 20}, Font::boldSystemFont(40), CGColor{1, 1, 1, 0.85}));
  // Where a glyph covers a pixel fully: 0.85 white over 0.15 of the background.
  const float full[3] = {0.85f + 0.42f * 0.15f, 0.85f + 0.04f * 0.15f, 0.85f + 0.04f * 0.15f};
  // Full cover works out to 0.913 in red and 0.856 in green and blue. The maximum of each channel
  // is compared with that at the end, so at least one pixel has to be covered completely.
  float brightest[3] = {0, 0, 0};
  for (std::size_t i = 0; i < b.data.size(); i += 4) {
    for (int c = 0; c < 3; ++c) brightest[c] = std::max(brightest[c], b.data[i + c]);
    // Source-over on an opaque pixel gives a + (1 - a) = 1 for any coverage, and it has to come
    // out as exactly 1.
    ASSERT_EQ(b.data[i + 3], 1.0f) << "pixel " << i / 4 << " lost opacity";
    // Partly covered pixels lie between background and full cover on every channel.
    EXPECT_GE(b.data[i], 0.42f);
    EXPECT_LE(b.data[i], full[0] + 1e-6f);
  }
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(brightest[c], full[c], 1e-6f) << c;
}

TEST(Text, OverTransparentTheResultIsPremultiplied) {
  Bitmap b(200, 60);
  ASSERT_TRUE(draw(b, "Held", CGPoint{10, 15}, Font::boldSystemFont(36), CGColor{1, 1, 1, 0.5}));
  float most = 0;
  for (std::size_t i = 0; i < b.data.size(); i += 4) {
    // White times alpha is alpha itself, so premultiplied colour channels equal the alpha channel.
    // Colour stored unmultiplied would be 1 where alpha is 0.5.
    ASSERT_EQ(b.data[i], b.data[i + 3]);
    ASSERT_EQ(b.data[i + 1], b.data[i + 3]);
    most = std::max(most, b.data[i + 3]);
  }
  EXPECT_FLOAT_EQ(most, 0.5f);
}

TEST(Text, LongLinesRunOffTheRightEdgeWithoutWrapping) {
  Bitmap b(120, 100);
  b.fill(0, 0, 0, 1);
  const std::string text = "A line much longer than the bitmap is wide, on and on";
  ASSERT_TRUE(draw(b, text, CGPoint{10, 60}, Font::systemFont(16), kWhite));
  const Ink ink = inkOf(b, 0.0f);
  ASSERT_FALSE(ink.empty);
  EXPECT_EQ(ink.right, 119) << "ink reaches the last column";
  // The baseline is at 60. A second line of 16-point text would sit roughly 16 rows lower, near
  // 44, and push the bottom well below 55.
  EXPECT_GE(ink.bottom, 60 - 5) << "nothing below the descenders: no second line";
  const std::optional<CGFloat> width = stringWidth(text, Font::systemFont(16));
  ASSERT_TRUE(width);
  // stringWidth knows nothing of the bitmap: it gives the full line, far more than the 120 columns
  // there are.
  EXPECT_GT(*width, 300.0);
}

TEST(Text, ClipsAtEveryEdge) {
  // Lines half outside the left, top and bottom edges draw only their inside part.
  Bitmap b(60, 40);
  b.fill(0, 0, 0, 1);
  // Starts 30 pixels left of the bitmap. The capitals rise about 22 rows from baseline 30, past
  // the top row 39, so this line tests two edges.
  ASSERT_TRUE(draw(b, "HHHH", CGPoint{-30, 30}, Font::boldSystemFont(30), kWhite));
  // With the baseline at row 2 the descenders of the g go below row 0.
  ASSERT_TRUE(draw(b, "gggg", CGPoint{5, 2}, Font::boldSystemFont(30), kWhite));
  // Lies wholly outside. Drawing nothing still counts as success, and the far coordinates must not
  // lead to writes outside the buffer.
  ASSERT_TRUE(draw(b, "x", CGPoint{1e9, -1e9}, Font::boldSystemFont(30), kWhite));
  const Ink ink = inkOf(b, 0.0f);
  ASSERT_FALSE(ink.empty);
  EXPECT_EQ(ink.left, 0);
  EXPECT_EQ(ink.top, 39);
  EXPECT_EQ(ink.bottom, 0);
}

TEST(Text, WidthFollowsAdvances) {
  const Font font = Font::systemFont(20);
  const std::optional<CGFloat> one = stringWidth("H", font);
  const std::optional<CGFloat> three = stringWidth("HHH", font);
  ASSERT_TRUE(one && three);
  EXPECT_GT(*one, 0.5 * 20);
  // Three times one advance to within 1e-9: advances are added up without rounding to whole pixels
  // or kerning between the letters.
  EXPECT_NEAR(*three, 3 * *one, 1e-9);
  // An empty string has a width of zero, which is a value and not the empty optional.
  EXPECT_EQ(*stringWidth("", font), 0.0);
  // The drawn ink ends near the pen's end.
  Bitmap b(200, 40);
  b.fill(0, 0, 0, 1);
  ASSERT_TRUE(draw(b, "HHH", CGPoint{10, 10}, font, kWhite));
  // The pen ends at 10 plus three advances; the last stem stops short of that by its side bearing,
  // hence the 4 pixels of room.
  EXPECT_NEAR(static_cast<double>(inkOf(b, 0.0f).right), 10 + *three, 4.0);
}

TEST(Text, Utf8AndMalformedBytes) {
  Bitmap plain(200, 60), accented(200, 60), broken(200, 60), empty(200, 60);
  for (Bitmap* b : {&plain, &accented, &broken, &empty}) b->fill(0, 0, 0, 1);
  ASSERT_TRUE(draw(plain, "EAU", CGPoint{5, 15}, Font::systemFont(24), kWhite));
  ASSERT_TRUE(draw(accented, "\xc3\x89\xc3\x80\xc3\x9c", CGPoint{5, 15}, Font::systemFont(24),
                   kWhite));  // ÉÀÜ
  // Three kinds of damage: ff occurs nowhere in UTF-8, c3 needs a continuation byte but meets "(",
  // and e2 82 breaks off before its third byte. Drawing has to succeed all the same.
  ASSERT_TRUE(draw(broken, "\xff\xc3(\xe2\x82", CGPoint{5, 15}, Font::systemFont(24), kWhite));
  ASSERT_TRUE(draw(empty, "", CGPoint{5, 15}, Font::systemFont(24), kWhite));
  EXPECT_GT(inkOf(accented, 0.0f).top, inkOf(plain, 0.0f).top + 2) << "accents above the capitals";
  EXPECT_FALSE(inkOf(broken, 0.0f).empty) << "replacement glyphs";
  EXPECT_TRUE(inkOf(empty, 0.0f).empty);
}

TEST(Text, NeedsACurrentContextAndRestoresThePrevious) {
  Bitmap outer(10, 10), inner(10, 10);
  NSGraphicsContext::setCurrentContext(nullptr, false);
  // Without a current context there is nowhere to draw, and the call reports that by returning
  // false.
  EXPECT_FALSE(drawStringAtPoint("x", CGPoint{1, 1}, TextAttributes{Font::systemFont(8), kWhite}));
  // Outer is flipped and inner is not, so the restore has to bring back the flag as well as the
  // pointer.
  NSGraphicsContext::setCurrentContext(outer.context.get(), true);
  NSGraphicsContext::saveGraphicsState();
  NSGraphicsContext::setCurrentContext(inner.context.get(), false);
  EXPECT_EQ(NSGraphicsContext::currentContext(), inner.context.get());
  EXPECT_FALSE(NSGraphicsContext::currentContextIsFlipped());
  NSGraphicsContext::restoreGraphicsState();
  EXPECT_EQ(NSGraphicsContext::currentContext(), outer.context.get());
  EXPECT_TRUE(NSGraphicsContext::currentContextIsFlipped());
  NSGraphicsContext::restoreGraphicsState();  // nothing saved: no change
  EXPECT_EQ(NSGraphicsContext::currentContext(), outer.context.get());
  // Another thread has its own current context.
  CGContext* seen = outer.context.get();
  // `seen` starts as the outer context, so a null afterwards can only have come from the new
  // thread.
  std::thread([&] { seen = NSGraphicsContext::currentContext(); }).join();
  EXPECT_EQ(seen, nullptr);
  // Both bitmaps are destroyed at the end of this test, so the thread must not keep a pointer to
  // one of their contexts.
  NSGraphicsContext::setCurrentContext(nullptr, false);
}

TEST(Text, ThreadsDrawingAtOnceGetTheSameBitmaps) {
  // Each call uses a bitmap of its own, so the threads share only what lies behind the drawing
  // calls. Fractional sizes and positions make the result depend on exact glyph placement.
  auto render = [] {
    Bitmap b(320, 60);
    b.fill(0.42, 0.04, 0.04, 1.0);
    EXPECT_TRUE(draw(b, "Tarvel: After Effects is busy", CGPoint{3.3, 20.6},
                     Font::boldSystemFont(21.5), kWhite));
    EXPECT_TRUE(draw(b, "Comp \"Main\" did not arrive", CGPoint{3.3, 4.2}, Font::systemFont(13.25),
                     CGColor{1, 1, 1, 0.85}));
    return b.data;
  };
  // Rendered before any thread starts, so the reference comes from undisturbed drawing.
  const std::vector<float> expected = render();
  // Sized up front: each thread writes to its own slot, and the references they hold stay valid
  // because the vector does not grow.
  std::vector<std::vector<float>> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&r, &render] {
      for (int i = 0; i < 5; ++i) r = render();
    });
  for (auto& t : threads) t.join();
  // Equality is exact, float by float. Comparing inside EXPECT_TRUE keeps a mismatch from printing
  // the contents of both bitmaps.
  for (const auto& r : results) EXPECT_TRUE(r == expected);
}

}  // namespace
