// The frames of an analysis pass as the effect gets them: on 'RGfA' surfaces in the clip's
// origin, one at a time, from the test pictures or from a file (a PNG and a ProRes movie written
// here with known values, read back after the host's power and premultiplication); the frames
// the effect took counted, a NO on a frame going on, a NO from the setup going straight to the
// cleanup.
#include "RecordingEffect.h"

#include <tarvel/aeside/ProResWriter.h>
#include <tarvel/host/HostModel.h>
#include <tarvel/host/HostPicture.h>
#include <tarvel/imageio/ImageFiles.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/surface/IOSurface.h>
#include <tarvel/testing/TempDir.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

using namespace TarvelHost;

namespace {

// A frame as the effect saw it inside analyzeFrame.
struct SeenFrame {
  bool surface = false;
  OSType pixelFormat = 0;
  int width = 0;
  int height = 0;
  FxImageOrigin origin = kFxImageOrigin_TopLeft;
  std::vector<float> rows;  // the surface's rows in its own order, no padding
};

SeenFrame see(const std::shared_ptr<FxImageTile>& tile) {
  SeenFrame seen;
  const auto surface = tile ? tile->ioSurface() : nullptr;
  if (!surface) return seen;
  seen.surface = true;
  seen.pixelFormat = surface->pixelFormat();
  seen.width = int(surface->width());
  seen.height = int(surface->height());
  seen.origin = tile->imageOrigin();
  if (seen.pixelFormat != kCVPixelFormatType_128RGBAFloat) return seen;
  EXPECT_EQ(surface->lock(kIOSurfaceLockReadOnly), kIOReturnSuccess);
  const std::size_t rowFloats = std::size_t(seen.width) * 4;
  seen.rows.resize(rowFloats * std::size_t(seen.height));
  for (int r = 0; r < seen.height; ++r) {
    std::memcpy(seen.rows.data() + std::size_t(r) * rowFloats,
                static_cast<const std::byte*>(surface->baseAddress()) +
                    std::size_t(r) * surface->bytesPerRow(),
                rowFloats * sizeof(float));
  }
  (void)surface->unlock(kIOSurfaceLockReadOnly);
  return seen;
}

// Channel c of the picture's pixel (x, y), y counted from the picture's top, whatever the
// surface's row order.
float pixel(const SeenFrame& f, int x, int y, int c) {
  const int row = f.origin == kFxImageOrigin_BottomLeft ? f.height - 1 - y : y;
  return f.rows[(std::size_t(row) * std::size_t(f.width) + std::size_t(x)) * 4 + std::size_t(c)];
}

class HostAnalysisFramesTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::setSyslogEnabled(false); }

  // A pass over the clip, the effect answering `answer(k)` for frame k; the frames it saw.
  std::vector<SeenFrame> pass(ClipSettings settings,
                              std::function<bool(std::size_t)> answer = nullptr) {
    HostModel host(recordingFactory(&effect_));
    if (rec2020_) host.setColorPrimaries(kFxColorPrimaries_Rec2020);
    std::vector<SeenFrame> seen;
    clip_ = host.addClip(std::move(settings));
    effect_->onFrame = [&](const std::shared_ptr<FxImageTile>& tile) {
      seen.push_back(see(tile));
      return answer ? answer(seen.size() - 1) : true;
    };
    bool started = false;
    auto analysis = host.apiManager(clip_)->apiForProtocol<FxAnalysisAPI>();
    host.runOnHostThread([&] { started = analysis->startForwardAnalysis(1, nullptr); });
    EXPECT_TRUE(started);
    host.waitForAnalysis(clip_);
    report_ = host.lastAnalysis(clip_);
    progress_ = host.analysisProgress(clip_);
    effect_->onFrame = nullptr;
    return seen;
  }

  static ClipSettings frames(int count, int32_t width, int32_t height) {
    ClipSettings settings;
    settings.timing.timelineStart = CMTimeMake(48, 24);
    settings.timing.duration = CMTimeMake(count, 24);
    settings.timing.fpsNumerator = 24;
    settings.pictureWidth = width;
    settings.pictureHeight = height;
    return settings;
  }

  Tarvel::Testing::TempDir dir_{"tarvel-frames"};
  std::shared_ptr<RecordingEffect> effect_;
  ClipID clip_ = 0;
  bool rec2020_ = false;
  std::optional<AnalysisReport> report_;
  AnalysisProgress progress_;
};

TEST_F(HostAnalysisFramesTest, TestPicturesComeOnSurfacesInTheClipsOrigin) {
  for (const FxImageOrigin origin : {kFxImageOrigin_TopLeft, kFxImageOrigin_BottomLeft}) {
    SCOPED_TRACE(origin);
    ClipSettings settings = frames(3, 5, 4);
    settings.analysisOrigin = origin;
    const std::vector<SeenFrame> seen = pass(settings);
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t k = 0; k < seen.size(); ++k) {
      const SeenFrame& f = seen[k];
      ASSERT_TRUE(f.surface) << k;
      EXPECT_EQ(f.pixelFormat, kCVPixelFormatType_128RGBAFloat);
      EXPECT_EQ(f.width, 5);
      EXPECT_EQ(f.height, 4);
      EXPECT_EQ(f.origin, origin);
      // The surface's first row is the picture's top row or its bottom row.
      const HostPicture expected = makeTestPicture(5, 4, int64_t(k));
      for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 5; ++x) {
          for (int c = 0; c < 4; ++c) {
            ASSERT_EQ(pixel(f, x, y, c),
                      expected.rgba[(std::size_t(y) * 5 + std::size_t(x)) * 4 + std::size_t(c)])
                << "frame " << k << " pixel " << x << "," << y << " channel " << c;
          }
        }
      }
    }
  }
}

TEST_F(HostAnalysisFramesTest, FramesComeOneAtATime) {
  HostModel host(recordingFactory(&effect_));
  std::weak_ptr<FxImageTile> previousTile;
  std::weak_ptr<IOSurface> previousSurface;
  int handed = 0;
  int earlierStillAlive = 0;
  const ClipID clip = host.addClip(frames(6, 64, 36));
  effect_->onFrame = [&](const std::shared_ptr<FxImageTile>& tile) {
    if (handed++ > 0 && (!previousTile.expired() || !previousSurface.expired())) {
      ++earlierStillAlive;
    }
    previousTile = tile;
    previousSurface = tile->ioSurface();
    return true;
  };
  auto analysis = host.apiManager(clip)->apiForProtocol<FxAnalysisAPI>();
  host.runOnHostThread([&] { ASSERT_TRUE(analysis->startForwardAnalysis(1, nullptr)); });
  host.waitForAnalysis(clip);
  effect_->onFrame = nullptr;
  EXPECT_EQ(handed, 6);
  EXPECT_EQ(earlierStillAlive, 0);  // each frame's tile and surface went before the next came
  EXPECT_TRUE(previousSurface.expired());
}

TEST_F(HostAnalysisFramesTest, FramesTheEffectTookAreCountedAndANoGoesOn) {
  const std::vector<SeenFrame> seen = pass(frames(10, 8, 4), [](std::size_t k) {
    return k % 3 != 1;  // NO for frames 1, 4 and 7
  });
  EXPECT_EQ(seen.size(), 10u);
  ASSERT_TRUE(report_);
  EXPECT_EQ(report_->frameResults,
            (std::vector<bool>{true, false, true, true, false, true, true, false, true, true}));
  EXPECT_EQ(report_->framesAppended, 7u);
  EXPECT_EQ(effect_->callNames().back(), "cleanup");
  EXPECT_EQ(progress_.state, 0u);
  EXPECT_EQ(progress_.passesEnded, report_->number);
  EXPECT_EQ(progress_.framesInRange, 10);
  EXPECT_EQ(progress_.framesHanded, 10);
  EXPECT_EQ(progress_.framesAppended, 7u);
}

TEST_F(HostAnalysisFramesTest, ANoFromTheSetupGoesStraightToTheCleanup) {
  int asked = 0;
  ClipSettings settings = frames(10, 8, 4);
  settings.pictures = [&](const ClipFrameRequest& request) -> std::shared_ptr<FxImageTile> {
    ++asked;
    return std::make_shared<HostImageTile>(
        std::make_shared<const HostPicture>(makeTestPicture(8, 4, request.frameIndex)),
        request.inputTime);
  };
  HostModel host(recordingFactory(&effect_));
  const ClipID clip = host.addClip(settings);
  effect_->setupAnswer = false;
  auto analysis = host.apiManager(clip)->apiForProtocol<FxAnalysisAPI>();
  for (uint64_t number = 1; number <= 2; ++number) {
    host.runOnHostThread([&] { ASSERT_TRUE(analysis->startForwardAnalysis(1, nullptr)); });
    host.waitForAnalysis(clip);
    const auto report = host.lastAnalysis(clip);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->number, number);
    EXPECT_FALSE(report->setupOk);
    EXPECT_TRUE(report->cleanupOk);
    EXPECT_EQ(report->framesAppended, 0u);
  }
  EXPECT_EQ(asked, 0);  // no frame was even made
  std::vector<std::string> pass;
  for (const std::string& name : effect_->callNames()) {
    if (name == "desiredRange" || name == "setup" || name == "frame" || name == "cleanup") {
      pass.push_back(name);
    }
  }
  EXPECT_EQ(pass, (std::vector<std::string>{"desiredRange", "setup", "cleanup", "desiredRange",
                                            "setup", "cleanup"}));
}

TEST_F(HostAnalysisFramesTest, AnImageFileIsHandedInLinearLightPremultiplied) {
  // Every pixel distinct, with opaque, half and clear alpha, 8 bits a channel.
  constexpr int kWidth = 4;
  constexpr int kHeight = 3;
  std::vector<uint8_t> rgba;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      rgba.push_back(uint8_t(30 + 50 * x));
      rgba.push_back(uint8_t(255 - 40 * y - 10 * x));
      rgba.push_back(uint8_t(5 + 20 * (x + y)));
      rgba.push_back(uint8_t(y == 0 ? 255 : y == 1 ? 128 : 0));
    }
  }
  const std::string png = dir_.file("picture.png");
  ASSERT_TRUE(ImageFiles::writePngRgba8(png, rgba.data(), kWidth, kHeight));

  const struct {
    FxImageOrigin origin;
    bool rec2020;
  } rows[] = {
      {kFxImageOrigin_TopLeft, false},
      {kFxImageOrigin_BottomLeft, false},
      // A host working in Rec. 2020 converts its Rec. 709 media into it, in linear light.
      {kFxImageOrigin_TopLeft, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "origin " << row.origin << " rec2020 " << row.rec2020);
    ClipSettings settings = frames(2, kWidth, kHeight);
    settings.sourceFile = png;
    settings.analysisOrigin = row.origin;
    rec2020_ = row.rec2020;
    const std::vector<SeenFrame> seen = pass(settings);
    ASSERT_EQ(seen.size(), 2u);  // a still image shows in every frame
    ASSERT_TRUE(report_);
    EXPECT_EQ(report_->pictureFailure, "");
    for (const SeenFrame& f : seen) {
      ASSERT_TRUE(f.surface);
      EXPECT_EQ(f.pixelFormat, kCVPixelFormatType_128RGBAFloat);
      ASSERT_EQ(f.width, kWidth);
      ASSERT_EQ(f.height, kHeight);
      EXPECT_EQ(f.origin, row.origin);
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
          const uint8_t* in = &rgba[(std::size_t(y) * kWidth + std::size_t(x)) * 4];
          const float alpha = pixel(f, x, y, 3);
          EXPECT_NEAR(alpha, in[3] / 255.0, 1e-6);
          // The file's codes exactly (c / 255), in linear light, in the host's primaries.
          double linear[3];
          for (int c = 0; c < 3; ++c) linear[c] = std::pow(in[c] / 255.0, 1.961);
          static constexpr double kToRec2020[9] = {0.6274, 0.3293, 0.0433, 0.0691, 0.9195,
                                                   0.0114, 0.0164, 0.0880, 0.8956};
          for (int c = 0; c < 3; ++c) {
            SCOPED_TRACE(testing::Message() << "channel " << c);
            const float got = pixel(f, x, y, c);
            if (in[3] == 0) {
              EXPECT_EQ(got, 0.0f);  // premultiplied: nothing is left of a clear pixel's colour
              continue;
            }
            const double want = row.rec2020 ? kToRec2020[c * 3] * linear[0] +
                                                  kToRec2020[c * 3 + 1] * linear[1] +
                                                  kToRec2020[c * 3 + 2] * linear[2]
                                            : linear[c];
            EXPECT_NEAR(got, want * alpha, 1e-4);
          }
        }
      }
    }
  }
}

TEST_F(HostAnalysisFramesTest, AMovieFrameIsThePictureAtTheClipsMediaTime) {
  // Twelve pictures at 24 frames a second, picture k a flat grey of (k + 1) / 16 at alpha 3/4.
  const std::string movie = dir_.file("grey.mov");
  std::string reason;
  ASSERT_TRUE(aeside::writeProResMovie(
      {.path = movie, .width = 32, .height = 16, .rateNum = 24, .rateDen = 1, .frames = 12},
      [](int index, float* pixels) {
        const float grey = float(index + 1) / 16.0f;
        for (int i = 0; i < 32 * 16; ++i) {
          pixels[i * 4 + 0] = grey * 0.75f;
          pixels[i * 4 + 1] = grey * 0.75f;
          pixels[i * 4 + 2] = grey * 0.75f;
          pixels[i * 4 + 3] = 0.75f;
        }
      },
      &reason))
      << reason;

  // A clip at 12 frames a second two seconds into the timeline, scaled to half size: its frame
  // k, at media time k / 12 s, shows picture 2k.
  ClipSettings settings = frames(6, 16, 8);
  settings.timing.fpsNumerator = 12;
  settings.timing.timelineStart = CMTimeMake(24, 12);
  settings.timing.duration = CMTimeMake(6, 12);
  settings.sourceFile = movie;
  const std::vector<SeenFrame> seen = pass(settings);
  ASSERT_EQ(seen.size(), 6u);
  for (std::size_t k = 0; k < seen.size(); ++k) {
    const SeenFrame& f = seen[k];
    ASSERT_EQ(f.width, 16);
    ASSERT_EQ(f.height, 8);
    const double grey = double(2 * k + 1) / 16.0;
    const float alpha = pixel(f, 8, 4, 3);
    EXPECT_NEAR(alpha, 0.75, 1.0 / 1023) << "frame " << k;
    // Back through the power, the movie's straight grey.
    const double straight = std::pow(pixel(f, 8, 4, 0) / alpha, 1.0 / 1.961);
    EXPECT_NEAR(straight, grey, 0.01) << "frame " << k;
  }
}

TEST_F(HostAnalysisFramesTest, MovieFramesReadAheadAreEachTheirOwn) {
  // Picture k a flat grey of (k + 1) / 16, opaque.
  const std::string movie = dir_.file("steps.mov");
  std::string reason;
  ASSERT_TRUE(aeside::writeProResMovie(
      {.path = movie, .width = 16, .height = 8, .rateNum = 24, .rateDen = 1, .frames = 12},
      [](int index, float* pixels) {
        for (int i = 0; i < 16 * 8 * 4; ++i) pixels[i] = i % 4 == 3 ? 1.0f : (index + 1) / 16.0f;
      },
      &reason))
      << reason;
  auto straightGrey = [](const std::shared_ptr<FxImageTile>& tile) {
    const SeenFrame f = see(tile);
    return f.surface ? std::pow(pixel(f, 3, 2, 1), 1.0 / 1.961) : -1.0;
  };
  // The effect asks for frames 3 to 9, not from the start the reader begins with; once it holds
  // on to every frame it takes, once it lets each go (its surface is used again).
  for (const bool holds : {true, false}) {
    SCOPED_TRACE(holds ? "frames held" : "frames let go");
    ClipSettings settings = frames(10, 16, 8);
    settings.sourceFile = movie;
    HostModel host(recordingFactory(&effect_));
    const ClipID clip = host.addClip(settings);
    effect_->onDesiredRange = [](CMTimeRange* desired) {
      desired->start = CMTimeAdd(desired->start, CMTimeMake(3, 24));
      desired->duration = CMTimeMake(7, 24);
      return true;
    };
    std::vector<std::shared_ptr<FxImageTile>> held;
    std::vector<double> seenGrey;
    effect_->onFrame = [&](const std::shared_ptr<FxImageTile>& tile) {
      seenGrey.push_back(straightGrey(tile));
      if (holds) held.push_back(tile);
      return true;
    };
    auto analysis = host.apiManager(clip)->apiForProtocol<FxAnalysisAPI>();
    host.runOnHostThread([&] { ASSERT_TRUE(analysis->startForwardAnalysis(1, nullptr)); });
    host.waitForAnalysis(clip);
    effect_->onFrame = nullptr;
    effect_->onDesiredRange = nullptr;
    ASSERT_EQ(seenGrey.size(), 7u);
    for (std::size_t k = 0; k < seenGrey.size(); ++k) {
      const double grey = double(k + 3 + 1) / 16.0;
      EXPECT_NEAR(seenGrey[k], grey, 0.01) << "frame " << k + 3;
      // What the effect holds is still its frame after the pass has gone on.
      if (holds) {
        EXPECT_NEAR(straightGrey(held[k]), grey, 0.01) << "held frame " << k + 3;
      }
    }
  }
}

TEST_F(HostAnalysisFramesTest, AFileThatDoesNotOpenSkipsEveryFrame) {
  ClipSettings settings = frames(4, 8, 4);
  settings.sourceFile = dir_.file("missing.mov");
  const std::vector<SeenFrame> seen = pass(settings);
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(report_);
  EXPECT_TRUE(report_->frameTimes.empty());
  EXPECT_NE(report_->pictureFailure.find(settings.sourceFile), std::string::npos)
      << report_->pictureFailure;
  EXPECT_EQ(effect_->callNames().back(), "cleanup");
}

}  // namespace
