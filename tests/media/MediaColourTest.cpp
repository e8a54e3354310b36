// Colour as support/media decodes it: files made by the ffmpeg program from codes of the test's
// own, decoded back and compared with the arithmetic their formats define. RGB codes divided by
// their largest, never through a Y'CbCr matrix (at any size); Y'CbCr by the matrix and range
// tagged, or by the convention for untagged pictures; alpha, premultiplied or straight; a
// resampled flat colour still flat.
#include <ToolRun.h>
#include <tarvel/media/MediaSource.h>
#include <tarvel/testing/TempDir.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Rgba {
  double r, g, b, a;
};

class MediaColour : public ::testing::Test {
 protected:
  // Writes `bytes` as raw `pixelFormat` pictures of width x height and has ffmpeg make `name`
  // of them with `output` (its options after the input).
  std::string make(const std::string& name, const std::string& pixelFormat, int width, int height,
                   const std::string& bytes, const std::string& output) {
    const std::string raw = dir.file(name + ".raw");
    std::ofstream(raw, std::ios::binary) << bytes;
    const std::string path = dir.file(name);
    const ToolRun r = runShell("ffmpeg -v error -y -f rawvideo -pix_fmt " + pixelFormat + " -s " +
                                   std::to_string(width) + "x" + std::to_string(height) + " -i " +
                                   shellQuoted(raw) + " " + output + " " + shellQuoted(path),
                               dir.path());
    EXPECT_EQ(0, r.exitCode) << r.err;
    return path;
  }
  // The file's first picture as decode hands it out, at `width` x `height`.
  std::vector<float> decode(const std::string& path, int width, int height,
                            Media::DecodedAlpha alpha = Media::DecodedAlpha::Premultiplied) {
    std::string why;
    auto media = Media::MediaSource::open(path, &why);
    EXPECT_TRUE(media) << why;
    if (!media) return {};
    std::vector<float> out(static_cast<size_t>(width) * height * 4, -1.0f);
    EXPECT_TRUE(media->decode(0, 24, 1, width, height, out.data(), &why, alpha)) << why;
    return out;
  }
  static void expectPixel(const std::vector<float>& picture, size_t pixel, Rgba want,
                          double tolerance) {
    ASSERT_LE((pixel + 1) * 4, picture.size());
    const float* p = picture.data() + pixel * 4;
    EXPECT_NEAR(want.r, p[0], tolerance) << "pixel " << pixel;
    EXPECT_NEAR(want.g, p[1], tolerance) << "pixel " << pixel;
    EXPECT_NEAR(want.b, p[2], tolerance) << "pixel " << pixel;
    EXPECT_NEAR(want.a, p[3], tolerance) << "pixel " << pixel;
  }

  Tarvel::Testing::TempDir dir{"tarvel-media"};
};

// A float's worth of error, no more: the codes divided exactly.
constexpr double kExact = 1e-6;

std::string rgbRamp(int width, int height, int bytesPerPixel) {
  std::string bytes;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto v = static_cast<char>(x & 0xff);
      const char pixel[4] = {v, static_cast<char>(255 - (x & 0xff)), static_cast<char>(y & 0xff),
                             static_cast<char>(128)};
      bytes.append(pixel, bytesPerPixel);
    }
  }
  return bytes;
}

TEST_F(MediaColour, RgbCodesAreDividedByTheirLargestAtEverySize) {
  // 720 lines, where untagged pictures count as high definition: the ramp must not go near a
  // Y'CbCr matrix, in a PNG file or in a PNG-in-QuickTime movie.
  const int w = 256;
  const int h = 720;
  for (const char* output : {"-c:v png -f image2", "-c:v png -f mov"}) {
    SCOPED_TRACE(output);
    const std::string path = make(std::string("ramp") + (output[11] == 'i' ? ".png" : ".mov"),
                                  "rgb24", w, h, rgbRamp(w, h, 3), output);
    const std::vector<float> picture = decode(path, w, h);
    for (int x : {0, 1, 100, 200, 254, 255}) {
      for (int y : {0, 37, 719}) {
        expectPixel(picture, size_t(y) * w + x,
                    {x / 255.0, (255 - x) / 255.0, (y & 0xff) / 255.0, 1}, kExact);
      }
    }
  }
}

TEST_F(MediaColour, SixteenBitCodesAndAlpha) {
  // rgba64: four pixels of codes chosen to catch a division by 65536 or a shift from 8 bits.
  const uint16_t codes[4][4] = {{0, 65535, 51400, 65535},
                                {12345, 1, 65534, 32768},
                                {65535, 65535, 65535, 0},
                                {7, 8, 9, 65535}};
  std::string bytes;
  for (const auto& pixel : codes) {
    for (uint16_t c : pixel) {
      bytes.push_back(static_cast<char>(c & 0xff));
      bytes.push_back(static_cast<char>(c >> 8));
    }
  }
  const std::string path = make("deep.png", "rgba64le", 4, 1, bytes, "-c:v png -pix_fmt rgba64be");
  const std::vector<float> straight = decode(path, 4, 1, Media::DecodedAlpha::Straight);
  const std::vector<float> premultiplied = decode(path, 4, 1);
  for (size_t i = 0; i < 4; ++i) {
    const double a = codes[i][3] / 65535.0;
    const Rgba colour{codes[i][0] / 65535.0, codes[i][1] / 65535.0, codes[i][2] / 65535.0, a};
    expectPixel(straight, i, colour, kExact);
    expectPixel(premultiplied, i, {colour.r * a, colour.g * a, colour.b * a, a}, kExact);
  }

  // 8-bit alpha: 128 is 128/255, and white at full alpha is exactly 1.
  const std::string rgba8 = make("alpha.png", "rgba", 256, 4, rgbRamp(256, 4, 4), "-c:v png");
  const std::vector<float> decoded = decode(rgba8, 256, 4, Media::DecodedAlpha::Straight);
  expectPixel(decoded, 255, {1.0, 0.0, 0.0, 128 / 255.0}, kExact);
}

// The R'G'B' a Y'CbCr code triple stands for, by the formula of its matrix and range.
Rgba fromYCbCr(int y, int cb, int cr, int bits, bool full, double kr, double kb) {
  const double scale = std::ldexp(1.0, bits - 8);
  const double max = std::ldexp(1.0, bits) - 1;
  const double yv = full ? y / max : (y - 16 * scale) / (219 * scale);
  const double pb =
      full ? (cb - std::ldexp(1.0, bits - 1)) / max : (cb - 128 * scale) / (224 * scale);
  const double pr =
      full ? (cr - std::ldexp(1.0, bits - 1)) / max : (cr - 128 * scale) / (224 * scale);
  const double r = yv + 2 * (1 - kr) * pr;
  const double b = yv + 2 * (1 - kb) * pb;
  const double g = (yv - kr * r - kb * b) / (1 - kr - kb);
  auto unit = [](double v) { return std::fmin(1.0, std::fmax(0.0, v)); };
  return {unit(r), unit(g), unit(b), 1.0};
}

// Flat planar Y'CbCr pictures: one code per plane.
std::string flatPlanes(int width, int height, int chromaWidth, int chromaHeight, int bytes,
                       std::initializer_list<int> codes) {
  std::string out;
  int plane = 0;
  for (int code : codes) {
    const int count = plane == 0 || plane == 3 ? width * height : chromaWidth * chromaHeight;
    for (int i = 0; i < count; ++i) {
      out.push_back(static_cast<char>(code & 0xff));
      if (bytes == 2) out.push_back(static_cast<char>(code >> 8));
    }
    ++plane;
  }
  return out;
}

TEST_F(MediaColour, YCbCrByItsTaggedMatrixAndRange) {
  const struct {
    const char* what;
    const char* pixelFormat;
    int width, height, chromaShift, bytes, bits;
    int y, cb, cr;
    const char* tags;  // ffmpeg's output options
    bool full;
    double kr, kb;
  } rows[] = {
      {"10-bit 4:4:4 tagged Rec. 709, limited", "yuv444p10le", 64, 36, 0, 2, 10, 600, 300, 700,
       "-color_range tv -colorspace bt709", false, 0.2126, 0.0722},
      {"8-bit 4:2:0 untagged, standard definition: Rec. 601", "yuv420p", 64, 36, 1, 1, 8, 120, 90,
       200, "", false, 0.299, 0.114},
      {"8-bit 4:2:0 untagged, high definition: Rec. 709", "yuv420p", 1280, 720, 1, 1, 8, 120, 90,
       200, "", false, 0.2126, 0.0722},
      {"8-bit full range tagged Rec. 601", "yuv444p", 64, 36, 0, 1, 8, 200, 100, 160,
       "-color_range pc -colorspace smpte170m", true, 0.299, 0.114},
      {"limited white", "yuv422p10le", 64, 36, 0, 2, 10, 940, 512, 512,
       "-color_range tv -colorspace bt709", false, 0.2126, 0.0722},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const int cw = row.width >> row.chromaShift;
    const int ch = row.height >> row.chromaShift;
    // 4:2:2 keeps every row of chroma.
    const int chromaRows =
        std::string(row.pixelFormat).find("422") != std::string::npos ? row.height : ch;
    const int chromaCols =
        std::string(row.pixelFormat).find("422") != std::string::npos ? row.width / 2 : cw;
    const std::string path =
        make(std::string("flat-") + row.pixelFormat + std::to_string(row.width) + ".mkv",
             row.pixelFormat, row.width, row.height,
             flatPlanes(row.width, row.height, chromaCols, chromaRows, row.bytes,
                        {row.y, row.cb, row.cr}),
             std::string("-c:v ffv1 ") + row.tags);
    const std::vector<float> picture = decode(path, row.width, row.height);
    const Rgba want = fromYCbCr(row.y, row.cb, row.cr, row.bits, row.full, row.kr, row.kb);
    for (size_t pixel :
         {size_t(0), size_t(row.width) * row.height / 2 + 3, size_t(row.width) * row.height - 1}) {
      expectPixel(picture, pixel, want, kExact);
    }
  }
}

TEST_F(MediaColour, AResampledFlatColourStaysFlat) {
  std::string bytes;
  for (int i = 0; i < 40 * 30; ++i) bytes += std::string{char(200), char(100), char(50)};
  const std::string path = make("flat.png", "rgb24", 40, 30, bytes, "-c:v png");
  for (const auto& [w, h] : {std::pair{17, 9}, {80, 60}, {40, 7}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const std::vector<float> picture = decode(path, w, h);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      expectPixel(picture, i, {200 / 255.0, 100 / 255.0, 50 / 255.0, 1}, 1e-5);
    }
  }
}

}  // namespace
