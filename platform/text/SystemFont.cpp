#include <tarvel/text/SystemFont.h>

#include <fontconfig/fontconfig.h>

#include <array>
#include <optional>

#include "SystemFontFace.h"

namespace TextInternal {
namespace {

struct FontFile {
  std::string path;
  int index = 0;
};

std::optional<FontFile> matchWithFontconfig(FcConfig* config, const char* pattern) {
  FcPattern* wanted = FcNameParse(reinterpret_cast<const FcChar8*>(pattern));
  if (wanted == nullptr) return std::nullopt;
  FcConfigSubstitute(config, wanted, FcMatchPattern);
  FcDefaultSubstitute(wanted);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, wanted, &result);
  FcPatternDestroy(wanted);
  if (match == nullptr) return std::nullopt;
  std::optional<FontFile> found;
  FcChar8* file = nullptr;
  if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
    int index = 0;
    if (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
    found = FontFile{reinterpret_cast<const char*>(file), index};
  }
  FcPatternDestroy(match);
  return found;
}

// The process-wide FreeType library and the two faces. The library is shared by the faces;
// FreeType allows that as long as faces are not created or destroyed concurrently: both are
// made here, once, and never destroyed.
struct Faces {
  FT_Library library = nullptr;
  std::array<SystemFace, 2> faces;
};

bool open(FT_Library library, const FontFile& file, SystemFace& out) {
  FT_Face face = nullptr;
  if (FT_New_Face(library, file.path.c_str(), file.index, &face) != 0) return false;
  if (!FT_IS_SCALABLE(face)) {
    FT_Done_Face(face);
    return false;
  }
  out.face = face;
  out.info.available = true;
  out.info.file = file.path;
  out.info.family = face->family_name != nullptr ? face->family_name : "";
  out.info.style = face->style_name != nullptr ? face->style_name : "";
  out.info.bold = (face->style_flags & FT_STYLE_FLAG_BOLD) != 0;
  return true;
}

Faces* makeFaces() {
  auto* f = new Faces;  // lives until the process ends
  if (FT_Init_FreeType(&f->library) != 0) return f;
  struct Choice {
    FontWeight weight;
    const char* pattern;
    const char* fallback;
  };
  const Choice choices[] = {
      {FontWeight::Regular, "sans-serif", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
      {FontWeight::Bold, "sans-serif:bold", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
  };
  // A configuration of our own, released after the two look-ups: fontconfig's process-wide
  // one would keep its memory (and some of it unreachable) for the life of the process.
  FcConfig* config = FcInitLoadConfigAndFonts();
  for (const Choice& c : choices) {
    SystemFace& face = f->faces[static_cast<std::size_t>(c.weight)];
    const std::optional<FontFile> matched =
        config != nullptr ? matchWithFontconfig(config, c.pattern) : std::nullopt;
    if (matched && open(f->library, *matched, face)) continue;
    (void)open(f->library, FontFile{c.fallback, 0}, face);
  }
  if (config != nullptr) FcConfigDestroy(config);
  return f;
}

Faces& faces() {
  static Faces* const instance = makeFaces();  // thread-safe first use
  return *instance;
}

}  // namespace

SystemFace* systemFace(FontWeight weight) {
  SystemFace& face = faces().faces[static_cast<std::size_t>(weight)];
  return face.face != nullptr ? &face : nullptr;
}

}  // namespace TextInternal

FontFaceInfo systemFontFaceInfo(FontWeight weight) {
  TextInternal::SystemFace* face = TextInternal::systemFace(weight);
  return face != nullptr ? face->info : FontFaceInfo{};
}
