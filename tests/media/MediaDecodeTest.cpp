// Decoding as a reader that keeps its pictures does it: a picture held again keeps its number
// and gives the same values whichever way it is asked for next (straight, premultiplied,
// resampled), and a conversion spread over rows in bands, in any order on other threads, gives
// the bits of one made on the caller alone.
#include <ToolRun.h>
#include <tarvel/media/MediaSource.h>
#include <tarvel/testing/TempDir.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using Media::DecodedAlpha;
using Media::MediaSource;

class MediaDecode : public ::testing::Test {
 protected:
  // A movie of `frames` 64x48 pictures, every pixel and frame distinct, alpha across the width.
  std::string movie(const std::string& name, const std::string& output, int frames) {
    const std::string path = dir.file(name);
    const ToolRun r = runShell(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=24 -frames:v " +
            std::to_string(frames) + " -vf \"format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)'" +
            ":a='X*4'\" " + output + " " + shellQuoted(path),
        dir.path());
    EXPECT_EQ(0, r.exitCode) << r.err;
    return path;
  }

  static std::vector<float> decoded(MediaSource& media, int64_t index, int width, int height,
                                    DecodedAlpha alpha) {
    std::vector<float> out(std::size_t(width) * height * 4, -1.0f);
    std::string why;
    EXPECT_TRUE(media.decode(index, 24, 1, width, height, out.data(), &why, alpha)) << why;
    return out;
  }

  static std::unique_ptr<MediaSource> open(const std::string& path) {
    std::string why;
    auto media = MediaSource::open(path, &why);
    EXPECT_TRUE(media) << why;
    return media;
  }

  Tarvel::Testing::TempDir dir{"tarvel-media-decode"};
};

TEST_F(MediaDecode, APictureHeldAgainGivesTheSameValuesWhicheverWayItIsAskedFor) {
  const std::string path = movie("alpha.mov", "-c:v prores_ks -profile:v 4444", 3);
  struct Ask {
    int width, height;
    DecodedAlpha alpha;
  };
  const Ask asks[] = {{64, 48, DecodedAlpha::Straight},      {64, 48, DecodedAlpha::Premultiplied},
                      {64, 48, DecodedAlpha::Straight},      {31, 17, DecodedAlpha::Premultiplied},
                      {31, 17, DecodedAlpha::Straight},      {64, 48, DecodedAlpha::Premultiplied},
                      {128, 96, DecodedAlpha::Premultiplied}};
  auto media = open(path);
  ASSERT_TRUE(media);
  uint64_t held = 0;
  for (const Ask& ask : asks) {
    SCOPED_TRACE(std::to_string(ask.width) + "x" + std::to_string(ask.height) +
                 (ask.alpha == DecodedAlpha::Straight ? " straight" : " premultiplied"));
    const std::vector<float> again = decoded(*media, 1, ask.width, ask.height, ask.alpha);
    if (held == 0) held = media->heldPicture();
    EXPECT_NE(held, 0u);
    EXPECT_EQ(media->heldPicture(), held);  // the same picture, not decoded again
    auto fresh = open(path);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(again, decoded(*fresh, 1, ask.width, ask.height, ask.alpha));
  }
  // Another frame is another picture.
  (void)decoded(*media, 2, 64, 48, DecodedAlpha::Straight);
  EXPECT_NE(media->heldPicture(), held);
}

TEST_F(MediaDecode, ConversionInBandsOnOtherThreadsGivesTheSameBits) {
  // A 4:2:0 movie (chroma shared across band edges), an RGB still and a resampled size.
  const struct {
    const char* name;
    const char* output;
    int frames, width, height;
  } files[] = {
      {"chroma.mp4", "-c:v libx264 -pix_fmt yuv420p", 2, 64, 48},
      {"chroma-scaled.mp4", "-c:v libx264 -pix_fmt yuv420p", 2, 50, 70},
      {"rgba.png", "-c:v png -pix_fmt rgba64be", 1, 64, 48},
  };
  // Ranges of one to three rows, run backwards, each on a thread of its own.
  const Media::RowRunner banded = [](int rows, const Media::RowBody& body) {
    std::vector<std::pair<int, int>> ranges;
    for (int first = 0; first < rows;) {
      const int end = std::min(rows, first + 1 + first % 3);
      ranges.emplace_back(first, end);
      first = end;
    }
    std::reverse(ranges.begin(), ranges.end());
    std::vector<std::thread> threads;
    for (const auto& [first, end] : ranges) threads.emplace_back(body, first, end);
    for (std::thread& t : threads) t.join();
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const std::string path = movie(file.name, file.output, file.frames);
    auto alone = open(path);
    auto spread = open(path);
    ASSERT_TRUE(alone && spread);
    spread->setRowRunner(banded);
    for (int64_t index : {0, 1}) {
      for (DecodedAlpha alpha : {DecodedAlpha::Straight, DecodedAlpha::Premultiplied}) {
        EXPECT_EQ(decoded(*spread, index, file.width, file.height, alpha),
                  decoded(*alone, index, file.width, file.height, alpha))
            << "frame " << index;
      }
    }
  }
}

}  // namespace
