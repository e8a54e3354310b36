/*
 * Builds one sheet image from a list of captioned images. Each image is scaled to a common width
 * and placed in a grid whose rows are as tall as their tallest thumbnail plus a caption band.
 * Thumbnails are blended into a float canvas, captions are drawn into that same memory, and only
 * then is it converted to bytes. An image without pixels leaves its cell blank, and failed
 * captions are reported by a flag while the sheet is still returned.
 */
#include "ContactSheet.h"

#include <tarvel/text/CGBitmapContext.h>
#include <tarvel/text/TextDrawing.h>

#include <algorithm>
#include <cmath>

namespace TarvelHostTool {
namespace {

constexpr float kBackground[3] = {0.11f, 0.11f, 0.12f};
constexpr const char* kEllipsis = "\xE2\x80\xA6";

// Drops whole UTF-8 characters from the end until the caption, with an ellipsis, fits.
std::string fitted(const std::string& caption, const Font& font, double width) {
  const auto full = stringWidth(caption, font);
  // A caption that cannot be measured is returned whole.
  if (!full || *full <= width) return caption;
  std::string text = caption;
  while (!text.empty()) {
    do {
      text.pop_back();
    } while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80);
    const auto w = stringWidth(text + kEllipsis, font);
    if (w && *w <= width) break;
  }
  // When nothing fits, the ellipsis alone is returned, even if it is wider than the space.
  return text + kEllipsis;
}

std::uint8_t toByte(float value) {
  // Clamped before the conversion, as a value outside 0 to 1 would not fit a byte; 0.5 gives
  // 127.5, rounded to 128.
  return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}

}  // namespace

Rgba8Image scaleToWidth(const Rgba8Image& image, std::int32_t width) {
  Rgba8Image out;
  if (image.width < 1 || image.height < 1 || width < 1) return out;
  const std::int64_t sw = image.width, sh = image.height;
  // At least one row: a 4000 by 1 image at width 100 would otherwise round to height 0.
  const std::int32_t height =
      std::max<std::int32_t>(1, std::int32_t(std::llround(double(sh) * width / double(sw))));
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t(width) * std::size_t(height) * 4);
  for (std::int32_t oy = 0; oy < height; ++oy) {
    const std::int64_t y0 = oy * sh / height;
    // Each output row averages its own run of source rows: from 10 rows to 4, row 1 takes source
    // rows 2 to 4. When enlarging, the run can be empty, so at least one row is taken.
    const std::int64_t y1 = std::max(y0 + 1, (oy + 1) * sh / height);
    for (std::int32_t ox = 0; ox < width; ++ox) {
      const std::int64_t x0 = ox * sw / width;
      const std::int64_t x1 = std::max(x0 + 1, (ox + 1) * sw / width);
      double sum[4] = {0, 0, 0, 0};
      for (std::int64_t y = y0; y < y1; ++y) {
        const std::uint8_t* p = image.pixels.data() + std::size_t(y * sw + x0) * 4;
        for (std::int64_t x = x0; x < x1; ++x, p += 4) {
          // Colours are weighted by alpha so that transparent pixels do not tint the result:
          // opaque red beside a fully transparent pixel stays full red, with alpha 128.
          const double a = p[3];
          sum[0] += p[0] * a;
          sum[1] += p[1] * a;
          sum[2] += p[2] * a;
          sum[3] += a;
        }
      }
      const double n = double((y1 - y0) * (x1 - x0));
      std::uint8_t* q =
          out.pixels.data() + (std::size_t(oy) * std::size_t(width) + std::size_t(ox)) * 4;
      for (int c = 0; c < 3; ++c) {
        // A fully transparent area has no weight to divide by and becomes black.
        q[c] = sum[3] > 0 ? std::uint8_t(std::lround(std::min(255.0, sum[c] / sum[3]))) : 0;
      }
      q[3] = std::uint8_t(std::lround(sum[3] / n));
    }
  }
  return out;
}

ContactSheet composeContactSheet(const std::vector<SheetEntry>& entries,
                                 const SheetLayout& layout) {
  ContactSheet sheet;
  if (entries.empty()) return sheet;
  // No more columns than entries, so 3 entries in a layout of 5 make a sheet 3 wide. The empty
  // list has returned above, which keeps the upper bound at 1 or more.
  const std::int32_t columns =
      std::clamp<std::int32_t>(layout.columns, 1, std::int32_t(entries.size()));
  const std::int32_t thumbWidth = std::max(layout.thumbnailWidth, 16);
  // Spacing grows with the thumbnails: width 520 gives a margin of 17, a 20 point font and a
  // caption band of 40.
  const std::int32_t margin = std::max(8, thumbWidth / 30);
  const Font font = Font::systemFont(std::max(12.0, thumbWidth / 26.0));
  const std::int32_t captionBand = std::int32_t(std::ceil(font.pointSize() * 2.0));

  std::vector<Rgba8Image> thumbs;
  thumbs.reserve(entries.size());
  for (const SheetEntry& entry : entries) thumbs.push_back(scaleToWidth(entry.image, thumbWidth));

  // Rounded up: 7 entries in 3 columns need 3 rows.
  const std::int32_t rows = (std::int32_t(entries.size()) + columns - 1) / columns;
  // One element more than there are rows; the last is the sheet's height. With margin 17, band 40
  // and a tallest thumbnail of 300, the second row starts at 374.
  std::vector<std::int32_t> rowTop(std::size_t(rows) + 1, margin);
  for (std::int32_t r = 0; r < rows; ++r) {
    std::int32_t tallest = 1;
    for (std::int32_t c = 0; c < columns; ++c) {
      const std::size_t i = std::size_t(r * columns + c);
      if (i < thumbs.size()) tallest = std::max(tallest, thumbs[i].height);
    }
    rowTop[std::size_t(r) + 1] = rowTop[std::size_t(r)] + tallest + captionBand + margin;
  }
  const std::int32_t width = margin + columns * (thumbWidth + margin);
  const std::int32_t height = rowTop[std::size_t(rows)];

  // Painted in float premultiplied sRGB values, the layout the text drawing works in.
  std::vector<float> canvas(std::size_t(width) * std::size_t(height) * 4);
  for (std::size_t i = 0; i < canvas.size(); i += 4) {
    canvas[i] = kBackground[0];
    canvas[i + 1] = kBackground[1];
    canvas[i + 2] = kBackground[2];
    canvas[i + 3] = 1.0f;
  }
  for (std::size_t i = 0; i < thumbs.size(); ++i) {
    const Rgba8Image& t = thumbs[i];
    const std::int32_t left =
        margin + std::int32_t(i % std::size_t(columns)) * (thumbWidth + margin);
    const std::int32_t top = rowTop[i / std::size_t(columns)];
    for (std::int32_t y = 0; y < t.height; ++y) {
      for (std::int32_t x = 0; x < t.width; ++x) {
        const std::uint8_t* p =
            t.pixels.data() + (std::size_t(y) * std::size_t(t.width) + std::size_t(x)) * 4;
        float* q =
            canvas.data() + (std::size_t(top + y) * std::size_t(width) + std::size_t(left + x)) * 4;
        const float a = p[3] / 255.0f;
        // Thumbnails have straight alpha and the canvas is opaque, so its own alpha stays 1 and
        // need not be written.
        for (int c = 0; c < 3; ++c) q[c] = p[c] / 255.0f * a + q[c] * (1.0f - a);
      }
    }
  }

  // Draws straight into the canvas, so nothing is copied back; a row is 16 bytes per pixel, four
  // floats.
  auto context = CGContext::createBitmap(canvas.data(), std::size_t(width), std::size_t(height), 32,
                                         std::size_t(width) * 16, kCGColorSpaceSRGB,
                                         kCGBitmapFloatRGBAPremultipliedLittle);
  if (context) {
    // The current context is shared state, so it is saved here and put back after the captions.
    NSGraphicsContext::saveGraphicsState();
    NSGraphicsContext::setCurrentContext(context.get(), true);
    const TextAttributes white{font, CGColor{1.0, 1.0, 1.0, 1.0}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].caption.empty()) continue;
      const std::int32_t left =
          margin + std::int32_t(i % std::size_t(columns)) * (thumbWidth + margin);
      // Directly below this thumbnail, not the row's tallest, so captions in one row can sit at
      // different heights.
      const std::int32_t top = rowTop[i / std::size_t(columns)] + thumbs[i].height;
      // Flipped: y counts down from the top; the baseline sits in the band's lower part.
      const CGPoint baseline{double(left), double(top) + captionBand * 0.68};
      if (!drawStringAtPoint(fitted(entries[i].caption, font, thumbWidth), baseline, white)) {
        sheet.captionsDrawn = false;
      }
    }
    NSGraphicsContext::restoreGraphicsState();
  } else {
    sheet.captionsDrawn = false;
  }

  sheet.image.width = width;
  sheet.image.height = height;
  sheet.image.pixels.resize(canvas.size());
  for (std::size_t i = 0; i < canvas.size(); ++i) sheet.image.pixels[i] = toByte(canvas[i]);
  return sheet;
}

}  // namespace TarvelHostTool
