// Small PNG pictures whose pixels tests know: comps of the After Effects stand-in show them, so
// a render that swaps a row, a column or a channel shows it.
#pragma once

#include <filesystem>
#include <string>

namespace Tarvel::Testing {

// 37 × 23 pixels, every pixel its own red and green; blue and alpha vary too.
inline constexpr int kGridWidth = 37;
inline constexpr int kGridHeight = 23;
bool writeGridPng(const std::filesystem::path& path, std::string* error);

// One opaque pixel (200, 120, 40).
bool writeDotPng(const std::filesystem::path& path, std::string* error);

}  // namespace Tarvel::Testing
