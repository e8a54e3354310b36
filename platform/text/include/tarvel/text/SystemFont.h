// System fonts for text drawing, the stand-ins for the platform's system font in its regular
// and bold weight: a sans-serif face of each weight found through fontconfig ("sans-serif" and
// "sans-serif:bold"; on a Debian system with fonts-dejavu-core, DejaVu Sans and DejaVu Sans
// Bold), with the DejaVu files as the fallback when fontconfig finds nothing usable.
//
// A Font is a weight and a size (cheap to copy). The faces behind it are looked up and opened
// once per process, on first use, and kept until the process ends.
// Threads: any thread. Each face has its own mutex, held around every FreeType call on it.
#pragma once

#include <string>

#include <tarvel/text/CGGeometry.h>

enum class FontWeight { Regular, Bold };

class Font {
 public:
  static Font systemFont(CGFloat size) { return Font(FontWeight::Regular, size); }
  static Font boldSystemFont(CGFloat size) { return Font(FontWeight::Bold, size); }

  FontWeight weight() const { return weight_; }
  // Em size in user-space units (pixels of a bitmap context).
  CGFloat pointSize() const { return size_; }

 private:
  Font(FontWeight weight, CGFloat size) : weight_(weight), size_(size) {}
  FontWeight weight_;
  CGFloat size_;
};

// What the lookup found for a weight.
struct FontFaceInfo {
  bool available = false;
  std::string file;
  std::string family;
  std::string style;
  bool bold = false;  // the face itself is a bold design
};

FontFaceInfo systemFontFaceInfo(FontWeight weight);
