// tarvel-host sheet: pictures scaled to one width, with captions, in one PNG.
#include <tarvel/testing/StandinFixture.h>
#include <tarvel/testing/TempDir.h>
#include "HostToolRun.h"

#include <tarvel/imageio/ImageFiles.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace {

// Keeps the pictures and the sheet of a test in one temporary folder that is also the tool's
// working folder. The folder member comes before the path member because members are initialised
// in declaration order and the path is read from the folder.
class TarvelHostSheet : public ::testing::Test {
 protected:
  // Writes an opaque picture of one colour and returns its full path. A failed write is a
  // non-fatal failure, so the path comes back even then and the tool run fails after it.
  std::string solid(const std::string& name, int width, int height, std::array<std::uint8_t, 3> c) {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), {c[0], c[1], c[2], 255});
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(ImageFiles::writePngRgba8(path, pixels.data(), width, height));
    return path;
  }

  const Tarvel::Testing::TempDir folder_{"tarvel-sheet"};
  const std::string dir_ = folder_.path().string();
};

// Tallies pixels by red, green and blue, leaving alpha out, so the counts add up to width times
// height.
std::map<std::array<std::uint8_t, 3>, int> colourCounts(const Png& png) {
  std::map<std::array<std::uint8_t, 3>, int> counts;
  for (int y = 0; y < png.height; ++y) {
    for (int x = 0; x < png.width; ++x) {
      const std::uint8_t* p = png.pixel(x, y);
      ++counts[{p[0], p[1], p[2]}];
    }
  }
  return counts;
}

TEST_F(TarvelHostSheet, ScalesEveryPictureToTheThumbnailWidthWithCaptions) {
  const std::string red = solid("red.png", 400, 200, {250, 10, 10});
  const std::string green = solid("green.png", 50, 50, {10, 250, 10});
  const std::string blue = solid("blue.png", 300, 100, {10, 10, 250});
  const std::string sheet = dir_ + "/sheet.png";
  const ToolRun r = runTool("tarvel-host",
                            {"sheet", "--out", sheet, "--columns", "2", "--width", "100",
                             red + "=Red, shrunk", green + "=Green, grown", blue},
                            dir_);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Png png = readPng(sheet);
  ASSERT_GT(png.width, 200);
  EXPECT_LT(png.width, 300);  // two columns of 100 and the margins
  const auto counts = colourCounts(png);
  // Each solid picture keeps its colour exactly over its thumbnail: 100x50, 100x100, 100x33.
  EXPECT_EQ(counts.at({250, 10, 10}), 100 * 50);
  // Heights follow the aspect ratio: 200 * 100 / 400 = 50, 50 * 100 / 50 = 100, and 100 * 100 /
  // 300 = 33.3, cut to 33. A colour changed by scaling would be missing here, and at() would
  // throw.
  EXPECT_EQ(counts.at({10, 250, 10}), 100 * 100);
  EXPECT_EQ(counts.at({10, 10, 250}), 100 * 33);
  // Captions are white on the dark background.
  int white = 0, dark = 0;
  for (const auto& [colour, n] : counts) {
    // The limits leave room for softened glyph edges. The three picture colours count as neither,
    // since each has one channel at 250 and two at 10.
    if (colour[0] > 240 && colour[1] > 240 && colour[2] > 240) white += n;
    if (colour[0] < 40 && colour[1] < 40 && colour[2] < 40) dark += n;
  }
  EXPECT_GT(white, 50);
  EXPECT_GT(dark, png.width * png.height / 4);
  EXPECT_EQ(r.out, sheet + ": 3 pictures, " + std::to_string(png.width) + "x" +
                       std::to_string(png.height) + "\n");
}

TEST_F(TarvelHostSheet, AMissingPictureFailsTheRun) {
  const std::string sheet = dir_ + "/sheet.png";
  const ToolRun r = runTool(
      "tarvel-host",
      {"sheet", "--out", sheet, solid("a.png", 8, 8, {1, 2, 3}), dir_ + "/missing.png=Missing"},
      dir_);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("tarvel-host: cannot read " + dir_ + "/missing.png")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  // The first picture is readable, so this shows that one bad input leaves no partial sheet
  // behind.
  EXPECT_FALSE(std::filesystem::exists(sheet));
}

}  // namespace
