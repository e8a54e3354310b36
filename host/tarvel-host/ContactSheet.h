// A contact sheet: pictures scaled to one thumbnail width, laid out in rows on a dark
// background, each with a one-line caption in white beneath it (shortened with "…" when it is
// wider than its picture). Plain functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TarvelHostTool {

// 8-bit RGBA, straight alpha, rows from the top.
struct Rgba8Image {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

struct SheetEntry {
  Rgba8Image image;
  std::string caption;
};

struct SheetLayout {
  std::int32_t columns = 3;
  std::int32_t thumbnailWidth = 480;
};

struct ContactSheet {
  Rgba8Image image;
  bool captionsDrawn = true;  // false when no font could be found (the pictures are there)
};

// Area average when shrinking, nearest pixel when growing; colour averaged premultiplied.
Rgba8Image scaleToWidth(const Rgba8Image& image, std::int32_t width);

ContactSheet composeContactSheet(const std::vector<SheetEntry>& entries, const SheetLayout& layout);

}  // namespace TarvelHostTool
