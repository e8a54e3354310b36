// Internal to the text stand-in: the process-wide FreeType faces behind Font.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <mutex>

#include <tarvel/text/SystemFont.h>

namespace TextInternal {

struct SystemFace {
  std::mutex lock;  // guards every FreeType call on `face` (sizes, transform, glyph slot)
  FT_Face face = nullptr;
  FontFaceInfo info;
};

// The face of a weight, made on first use; null when no font could be opened.
SystemFace* systemFace(FontWeight weight);

}  // namespace TextInternal
