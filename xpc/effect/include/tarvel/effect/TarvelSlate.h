// The placeholder card the render shows when it has no After Effects frame: a dark red card
// with three lines of white text saying what is wrong and what to do, painted into a float
// RGBA bitmap in the layout of a fetched frame (four floats a pixel, R G B A, premultiplied,
// sRGB values, rows from the top, no row padding).
//
// Threads: any thread, any number at once; nothing is cached, every call paints anew.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The three lines of a card, chosen from the comp and the fetch's error text (first match
// wins; "contains" is a case-sensitive substring test):
//   comp empty                        "Tarvel: choose an After Effects comp"
//   error contains "connect failed"   "Tarvel: After Effects is not running"
//   error contains "did not answer"   "Tarvel: After Effects is busy"
//   anything else (null error too)    "Tarvel: After Effects comp not available"
struct TarvelSlateLines {
  std::string title;
  std::string second;
  std::string third;
};

TarvelSlateLines TarvelChooseSlateLines(std::string_view comp, const char* errorText);

// The card, width x height pixels: a heap block from malloc that the caller releases with
// free. Null when width or height is below 1, when the block cannot be allocated (the size
// overflows or memory runs out) or the drawing context cannot be made; nothing is left
// allocated then. `errorText` may be null.
[[nodiscard]] float* TarvelMakeSlate(std::int32_t width, std::int32_t height, std::string_view comp,
                                     const char* errorText) noexcept;
