// A 5x7 bitmap font (digits, capital letters, a few signs) for the test pattern's captions.
#pragma once

#include <array>
#include <cstdint>

namespace aeside {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;

// Seven rows, top first; bit 4 of each row is the leftmost column. Lower-case letters are
// drawn as capitals; characters without a glyph as "?".
const std::array<uint8_t, kGlyphHeight>& glyph(char c);

}  // namespace aeside
