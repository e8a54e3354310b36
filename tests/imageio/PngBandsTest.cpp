// The banded PNG writer: libpng reads every file back to exactly the pixels written, for
// pictures of one pixel, of one band, of bands that do not come out even, and of many bands
// compressed at once; the file holds the chunks the preview writer always wrote.
#include <tarvel/dispatch/DispatchApply.h>
#include <tarvel/imageio/ImageFiles.h>
#include <tarvel/imageio/PngBands.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint32_t u32(const std::string& bytes, std::size_t at) {
  return std::uint32_t(std::uint8_t(bytes[at])) << 24 |
         std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 |
         std::uint32_t(std::uint8_t(bytes[at + 3]));
}

// The chunk types of a PNG file in order; each chunk's CRC checked on the way.
std::vector<std::string> chunkTypes(const std::string& png) {
  std::vector<std::string> types;
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::uint32_t length = u32(png, at);
    const std::string type = png.substr(at + 4, 4);
    const auto* data = reinterpret_cast<const Bytef*>(png.data() + at + 4);
    EXPECT_EQ(u32(png, at + 8 + length), std::uint32_t(crc32(0, data, uInt(length) + 4)))
        << "CRC of " << type;
    if (types.empty() || types.back() != type) types.push_back(type);
    at += 12 + length;
  }
  EXPECT_EQ(at, png.size());
  return types;
}

// Every byte distinct from its neighbours and from the row above, with runs in places, so that
// a band joined wrongly, a row filtered against the wrong row or a swapped channel shows.
std::vector<std::uint8_t> picture(int width, int height, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> rgba(std::size_t(width) * std::size_t(height) * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    const std::size_t pixel = i / 4;
    rgba[i] = (pixel / 7) % 3 == 0 ? std::uint8_t(i % 4 * 60 + pixel % 5) : std::uint8_t(random());
  }
  return rgba;
}

class PngBands : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tarvel-pngbands-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(PngBands, ReadsBackAsExactlyThePixelsWritten) {
  const ImageFiles::ParallelFor onThreads = [](std::size_t count,
                                               const std::function<void(std::size_t)>& job) {
    Dispatch::apply(count, job);
  };
  const struct {
    int width, height;
    const char* what;
  } rows[] = {
      {1, 1, "one pixel"},
      {5, 3, "one short band"},
      {17, 64, "exactly one band"},
      {3, 65, "one band and one row"},
      {333, 200, "bands that do not come out even"},
      {1920, 1080, "many bands at once"},
  };
  for (const auto& row : rows) {
    for (const bool threaded : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (threaded ? ", on threads" : ", on one thread"));
      const std::vector<std::uint8_t> rgba = picture(row.width, row.height, unsigned(row.width));
      const std::string path = (dir / "picture.png").string();
      std::string error;
      ASSERT_TRUE(ImageFiles::writePngRgba8InBands(
          path, rgba.data(), row.width, row.height,
          threaded ? onThreads : ImageFiles::ParallelFor(ImageFiles::serialFor), &error))
          << error;
      std::string pixels;
      int width = 0, height = 0;
      ASSERT_TRUE(ImageFiles::readPngRgba8(path, pixels, width, height, &error)) << error;
      EXPECT_EQ(width, row.width);
      EXPECT_EQ(height, row.height);
      ASSERT_EQ(pixels.size(), rgba.size());
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < rgba.size() && wrong < 5; ++i) {
        if (std::uint8_t(pixels[i]) != rgba[i]) {
          ++wrong;
          ADD_FAILURE() << "byte " << i << " (pixel " << i / 4 % std::size_t(row.width) << ","
                        << i / 4 / std::size_t(row.width) << ") reads "
                        << int(std::uint8_t(pixels[i])) << ", written " << int(rgba[i]);
        }
      }
      EXPECT_EQ(chunkTypes(readFile(path)),
                (std::vector<std::string>{"IHDR", "sRGB", "IDAT", "IEND"}));
    }
  }
}

TEST_F(PngBands, FailuresSayWhatCouldNotBeWritten) {
  const std::vector<std::uint8_t> rgba(16, 7);
  std::string error;
  EXPECT_FALSE(ImageFiles::writePngRgba8InBands((dir / "empty.png").string(), rgba.data(), 0, 4,
                                                ImageFiles::serialFor, &error));
  EXPECT_EQ(error, "cannot write an empty picture to " + (dir / "empty.png").string());
  const std::string inMissingFolder = (dir / "missing" / "p.png").string();
  EXPECT_FALSE(ImageFiles::writePngRgba8InBands(inMissingFolder, rgba.data(), 2, 2,
                                                ImageFiles::serialFor, &error));
  EXPECT_EQ(error, "cannot create " + inMissingFolder + ": No such file or directory");
}

}  // namespace
