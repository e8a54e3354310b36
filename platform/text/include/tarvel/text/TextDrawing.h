// Text into a bitmap context: the thread's current drawing context for text (the stand-in for
// NSGraphicsContext) and one-line attributed strings drawn into it (the stand-in for drawing an
// attributed string at a point).
//
// Threads: the current context and its saved states belong to the calling thread. Drawing
// holds the font's face lock while it lays out and composites the line, so any number of
// threads may draw at once, each into its own context.
#pragma once

#include <optional>
#include <string_view>

#include <tarvel/text/CGBitmapContext.h>
#include <tarvel/text/SystemFont.h>

class NSGraphicsContext {
 public:
  // Saves the thread's current context (and whether it is flipped); restore brings it back.
  // Restoring with nothing saved changes nothing.
  static void saveGraphicsState();
  static void restoreGraphicsState();
  // Makes `context` (may be null) the thread's current context. Unflipped: origin bottom-left,
  // y up. Flipped: origin top-left, y down; glyphs stay upright either way.
  static void setCurrentContext(CGContext* context, bool flipped);
  static CGContext* currentContext();
  static bool currentContextIsFlipped();
};

struct TextAttributes {
  Font font;
  CGColor foregroundColor;  // sRGB, alpha applied to the glyph coverage
};

// Draws `utf8` as a single line with its baseline origin at `point` in the current context:
// glyphs advance to the right (with the font's kerning), never wrap and are clipped at the
// bitmap's edges. Anti-aliased with FreeType's coverage, unhinted, at fractional positions,
// composited source-over (see CGBitmapContext.h). Invalid UTF-8 draws U+FFFD.
// False (nothing drawn) when there is no current context or no face for the font.
[[nodiscard]] bool drawStringAtPoint(std::string_view utf8, CGPoint point,
                                     const TextAttributes& attributes);

// The line's typographic width (advances and kerning); nothing when the font has no face.
[[nodiscard]] std::optional<CGFloat> stringWidth(std::string_view utf8, const Font& font);
