// Runs with a fontconfig setup that knows no fonts (see CMakeLists.txt): the system fonts must
// still be found, through the stand-in's own fallback files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <tarvel/text/SystemFont.h>

namespace {

TEST(FontFallback, FacesAreFoundWithoutFontconfig) {
  const char* config = std::getenv("FONTCONFIG_FILE");
  ASSERT_NE(config, nullptr);
  ASSERT_NE(std::string(config).find("no-fonts.conf"), std::string::npos);
  const FontFaceInfo regular = systemFontFaceInfo(FontWeight::Regular);
  const FontFaceInfo bold = systemFontFaceInfo(FontWeight::Bold);
  ASSERT_TRUE(regular.available);
  ASSERT_TRUE(bold.available);
  EXPECT_NE(regular.file.find("DejaVuSans.ttf"), std::string::npos) << regular.file;
  EXPECT_NE(bold.file.find("DejaVuSans-Bold.ttf"), std::string::npos) << bold.file;
  EXPECT_TRUE(bold.bold);
}

}  // namespace
