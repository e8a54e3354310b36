// Written movies read back by FFmpeg: what ffprobe says of the stream and its packets, the
// 'colr' atom in the file's bytes, and the pictures decoded again against their b64a sources.
#include "MovieTestSupport.h"
#include "ToolRun.h"

#include <tarvel/testing/TempDir.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace movietest;
using Tarvel::Testing::TempDir;

struct RateCase {
  const char* name;
  CMTime frameDuration;
  const char* timeBase;
  const char* frameRate;
};

class WrittenMovieRates : public testing::TestWithParam<RateCase> {};

TEST_P(WrittenMovieRates, ProbeAsProRes4444WithAlphaRec709AndTheFramesTimes) {
  const RateCase& rate = GetParam();
  TempDir dir("tarvel-movie");
  const std::string path = dir.file("frames.mov");
  constexpr int kFrames = 5;
  ASSERT_EQ(writeMovie(path, 64, 36, kFrames, rate.frameDuration).size(), std::size_t(kFrames));

  const nlohmann::json info = probe(path);
  ASSERT_TRUE(info.is_object());
  ASSERT_EQ(info["streams"].size(), 1u);
  const nlohmann::json& stream = info["streams"][0];
  EXPECT_EQ(stream["codec_name"], "prores");
  EXPECT_EQ(stream["profile"], "4444");
  EXPECT_EQ(stream["codec_tag_string"], "ap4h");
  EXPECT_NE(stream["pix_fmt"].get<std::string>().find("yuva"), std::string::npos)
      << stream["pix_fmt"];
  EXPECT_EQ(stream["width"], 64);
  EXPECT_EQ(stream["height"], 36);
  EXPECT_EQ(stream["nb_frames"], std::to_string(kFrames));
  EXPECT_EQ(stream["nb_read_frames"], std::to_string(kFrames));
  EXPECT_EQ(stream["time_base"], rate.timeBase);
  EXPECT_EQ(stream["r_frame_rate"], rate.frameRate);
  EXPECT_EQ(stream["avg_frame_rate"], rate.frameRate);
  EXPECT_EQ(stream["duration_ts"], rate.frameDuration.value * kFrames);
  EXPECT_EQ(stream["color_primaries"], "bt709");
  EXPECT_EQ(stream["color_transfer"], "bt709");
  EXPECT_EQ(stream["color_space"], "bt709");
  EXPECT_EQ(stream["color_range"], "tv");
  EXPECT_FALSE(stream["tags"]["vendor_id"].get<std::string>().empty());

  // Frame n at n × duration, in the timescale the times were given in, each lasting one
  // frame duration.
  const nlohmann::json& packets = info["packets"];
  ASSERT_EQ(packets.size(), std::size_t(kFrames));
  for (int n = 0; n < kFrames; ++n) {
    SCOPED_TRACE("packet " + std::to_string(n));
    EXPECT_EQ(packets[n]["pts"], rate.frameDuration.value * n);
    EXPECT_EQ(packets[n]["duration"], rate.frameDuration.value);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, WrittenMovieRates,
    testing::Values(RateCase{"NtscThirty", CMTimeMake(1001, 30000), "1/30000", "30000/1001"},
                    RateCase{"Film", CMTimeMake(1, 24), "1/24", "24/1"},
                    RateCase{"PalInHundredths", CMTimeMake(4, 100), "1/100", "25/1"}),
    [](const testing::TestParamInfo<RateCase>& row) { return std::string(row.param.name); });

TEST(WrittenMovie, ColrAtomCarriesRec709PrimariesTransferAndMatrix) {
  TempDir dir("tarvel-movie");
  const std::string path = dir.file("colr.mov");
  ASSERT_FALSE(writeMovie(path, 64, 36, 2, CMTimeMake(1, 24)).empty());
  const std::string bytes = readFile(path);
  // 'colr', 'nclc', then primaries, transfer function and matrix as 16-bit codes: 1 is Rec. 709.
  const std::string atom = std::string("colrnclc") + std::string("\0\1\0\1\0\1", 6);
  EXPECT_NE(bytes.find(atom), std::string::npos);
}

struct DecodeCase {
  const char* name;
  int threads;
  std::uint32_t width;
  std::uint32_t height;
};

class DecodedMovie : public testing::TestWithParam<DecodeCase> {};

// Colour through the encoder and back: PSNR of 45 dB or more against each frame's own source,
// and alpha within one ten-bit step everywhere (transparent parts, a ramp, noise).
TEST_P(DecodedMovie, MatchesItsSourcePicturesFrameByFrame) {
  const DecodeCase& c = GetParam();
  TempDir dir("tarvel-movie");
  const std::string path = dir.file("decoded.mov");
  const std::vector<Picture> sources =
      writeMovie(path, c.width, c.height, 4, CMTimeMake(1, 24), c.threads);
  ASSERT_EQ(sources.size(), 4u);
  const std::vector<DecodedFrame> frames = decodeMovie(path);
  ASSERT_EQ(frames.size(), sources.size());
  for (std::size_t n = 0; n < frames.size(); ++n) {
    SCOPED_TRACE("frame " + std::to_string(n));
    const DecodedFrame& frame = frames[n];
    ASSERT_EQ(frame.width, c.width);
    ASSERT_EQ(frame.height, c.height);
    ASSERT_FALSE(frame.planes[3].empty()) << frame.pixelFormat << " has no alpha";
    double squares = 0;
    double worstAlpha = 0;
    for (std::uint32_t y = 0; y < frame.height; ++y) {
      for (std::uint32_t x = 0; x < frame.width; ++x) {
        const Rgba got = decodedPixel(frame, x, y);
        const std::uint16_t* want = sources[n].pixel(x, y);
        for (const auto& [value, source] :
             {std::pair{got.r, want[1]}, std::pair{got.g, want[2]}, std::pair{got.b, want[3]}}) {
          const double difference = value - source / 65535.0;
          squares += difference * difference;
        }
        worstAlpha = std::max(worstAlpha, std::abs(got.a - want[0] / 65535.0));
      }
    }
    const double psnr = 10 * std::log10(1.0 / (squares / (3.0 * frame.width * frame.height)));
    EXPECT_GE(psnr, 45.0);
    EXPECT_LE(worstAlpha, 1.0 / 1023);
  }
}

// Odd sizes take the converter's scalar tail and the encoder's partial macroblocks.
INSTANTIATE_TEST_SUITE_P(Sizes, DecodedMovie,
                         testing::Values(DecodeCase{"OneThread", 1, 128, 72},
                                         DecodeCase{"FourThreads", 4, 128, 72},
                                         DecodeCase{"OddSize", 1, 37, 21}),
                         [](const testing::TestParamInfo<DecodeCase>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
