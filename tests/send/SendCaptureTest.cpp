// A Send's frame capture: analyzeFrame driven directly on instances of the host stand-in, as
// the host's analysis thread calls it, with RGfA surface tiles of the test's own; the movie
// finished by the test (as the pass's cleanup would) and read back by FFmpeg's programs.
#include "CapturedMovie.h"
#include "MenuFixture.h"

#include <ToolRun.h>

#include <TarvelFCPPlugInTestAccess.h>
#include <tarvel/avfoundation/AVAssetWriter.h>
#include <tarvel/avfoundation/AVAssetWriterInput.h>
#include <tarvel/fxplug/FxHostServiceAPIs.h>
#include <tarvel/host/HostPicture.h>
#include <tarvel/host/HostSurfaceTile.h>
#include <tarvel/send/TarvelPartialMovie.h>
#include <tarvel/send/TarvelSendNames.h>
#include <tarvel/send/TarvelSendPixels.h>
#include <tarvel/send/TarvelSendWriter.h>
#include <tarvel/surface/IOSurface.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/testing/WaitUntil.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

using namespace TarvelHost;
using Access = TarvelFCPPlugInTestAccess;

namespace {

using Names = std::vector<std::string>;

constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 36;
const CMTime kNtscFrame = CMTimeMake(1001, 30000);

// A picture whose every pixel differs from its neighbours and from the other frames': red
// from the column, green from the row, blue from the frame, with an opaque part, a matte's
// soft edge and a transparent corner (whose colour is still there, as alpha 0 keeps it).
// Colours are premultiplied, in linear light. `saturated` makes it Rec. 2020 greens and reds
// that the wide matrix moves far.
HostPicture framePicture(uint32_t width, uint32_t height, uint32_t frame, bool saturated) {
  HostPicture picture;
  picture.width = static_cast<int32_t>(width);
  picture.height = static_cast<int32_t>(height);
  picture.rgba.resize(std::size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      float* p = &picture.rgba[(std::size_t(y) * width + x) * 4];
      const float fx = (x + 0.5f) / width;
      const float fy = (y + 0.5f) / height;
      const float a = x < width / 2 ? 1.0f : std::clamp(1.6f - 1.2f * fy - 0.4f * fx, 0.0f, 1.0f);
      float r = 0.05f + 0.9f * fx;
      float g = 0.05f + 0.9f * fy * fy;
      float b = 0.1f + 0.2f * float(frame % 4);
      if (saturated) {
        r = fx * 0.8f;
        g = 0.9f - 0.8f * fy;
        b = 0.02f;
      }
      p[0] = r * a;
      p[1] = g * a;
      p[2] = b * a;
      p[3] = a;
    }
  }
  return picture;
}

// A surface of `format` holding `picture`'s rows in the order `origin` says (bottom-left: the
// picture's last row first) and a tile over it. RGfA only holds the floats; other formats get
// their own bytes, which the capture must not look at.
std::shared_ptr<FxImageTile> surfaceTile(const HostPicture& picture, FxImageOrigin origin,
                                         OSType format = kCVPixelFormatType_128RGBAFloat) {
  auto surface = IOSurface::create({.width = uint32_t(picture.width),
                                    .height = uint32_t(picture.height),
                                    .pixelFormat = format});
  if (!surface || surface->lock(0) != kIOReturnSuccess) return nullptr;
  auto* base = static_cast<std::uint8_t*>(surface->baseAddress());
  const std::size_t h = std::size_t(picture.height);
  const std::size_t rowFloats = std::size_t(picture.width) * 4;
  for (std::size_t r = 0; r < h; ++r) {
    const std::size_t row = origin == kFxImageOrigin_BottomLeft ? h - 1 - r : r;
    if (format == kCVPixelFormatType_128RGBAFloat) {
      std::memcpy(base + r * surface->bytesPerRow(), &picture.rgba[row * rowFloats],
                  rowFloats * sizeof(float));
    } else {
      std::memset(base + r * surface->bytesPerRow(), 0x3C, surface->bytesPerRow());
    }
  }
  (void)surface->unlock(0);
  const FxRect bounds{0, 0, picture.width, picture.height};
  return std::make_shared<HostSurfaceTile>(bounds, bounds, std::move(surface), 0, kCMTimeZero,
                                           origin);
}

std::shared_ptr<FxImageTile> frameTile(uint32_t frame,
                                       FxImageOrigin origin = kFxImageOrigin_TopLeft,
                                       uint32_t width = kWidth, uint32_t height = kHeight) {
  return surfaceTile(framePicture(width, height, frame, false), origin);
}

// What the reference makes of `picture`: per pixel A, R, G, B, rows from the top.
std::vector<uint16_t> referenceFrame(const HostPicture& picture, bool wide) {
  std::vector<uint16_t> argb(picture.rgba.size());
  for (std::size_t i = 0; i < picture.rgba.size() / 4; ++i) {
    std::uint8_t bytes[8];
    Tarvel::sendReferencePixel(&picture.rgba[4 * i], wide, bytes);
    for (int k = 0; k < 4; ++k) argb[4 * i + k] = uint16_t((bytes[2 * k] << 8) | bytes[2 * k + 1]);
  }
  return argb;
}

// PSNR of the decoded colour against the expected codes (A, R, G, B), and the largest alpha
// difference, over a frame.
struct Agreement {
  double colourPsnr;
  int alphaDifference;
};
Agreement agreement(const sendtest::DecodedFrame& decoded, const std::vector<uint16_t>& argb) {
  double squared = 0;
  int alpha = 0;
  const std::size_t pixels = argb.size() / 4;
  for (std::size_t i = 0; i < pixels; ++i) {
    const uint16_t* want = &argb[4 * i];
    const uint16_t* got = &decoded.rgba[4 * i];
    // Colour only where there is some: a decoder owes nothing under alpha 0.
    if (want[0] != 0) {
      for (int k = 0; k < 3; ++k) {
        const double d = double(got[k]) - double(want[k + 1]);
        squared += d * d;
      }
    }
    alpha = std::max(alpha, std::abs(int(got[3]) - int(want[0])));
  }
  const double mse = squared / double(3 * pixels);
  const double psnr = mse == 0 ? 200.0 : 10.0 * std::log10(65535.0 * 65535.0 / mse);
  return {psnr, alpha};
}

// Holds the Send writer's encoder at its first frame (one encoder thread) until release(), so
// that its bounded queue fills; released, and writers opened later left untuned, when it goes.
class EncoderHold {
 public:
  EncoderHold() {
    TarvelSetSendWriterTuningForTesting({1, [this](int64_t) {
                                           std::unique_lock lock(mutex_);
                                           letGo_.wait(lock, [&] { return !held_; });
                                         }});
  }
  ~EncoderHold() {
    release();
    TarvelSetSendWriterTuningForTesting({});
  }
  EncoderHold(const EncoderHold&) = delete;
  EncoderHold& operator=(const EncoderHold&) = delete;

  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    letGo_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable letGo_;
  bool held_ = true;
};

class SendCapture : public MenuTest {
 protected:
  void TearDown() override {
    TarvelSetSendWriterTuningForTesting({});
    MenuTest::TearDown();
  }

  // An instance whose pass the host has set up (through the effect's own setup), its movie
  // going into a folder of its own (movies of one second would have one name).
  // Where the writer writes the movie until the cleanup gives it its name.
  static std::string written(const TarvelFCPPlugIn& e) {
    return TarvelPartialMoviePath(e.sendPath().value_or(std::string()));
  }
  std::shared_ptr<TarvelFCPPlugIn> setUpInstance(CMTime frameDuration = kNtscFrame) {
    const auto e = instance(addClip());
    Access::setSendFolder(
        *e, (media.path() / ("Project " + std::to_string(++projects_)) / "Tarvel Media").string());
    FxError error;
    EXPECT_TRUE(e->setupAnalysisForTimeRange(
        CMTimeRangeMake(kCMTimeZero, CMTimeMake(100 * 1001, 30000)), frameDuration, &error));
    EXPECT_TRUE(e->sendPath());
    return e;
  }

  // The host hands the frame on its analysis thread (here: the test's), with somewhere to put
  // an error.
  bool analyze(TarvelFCPPlugIn& e, const std::shared_ptr<FxImageTile>& tile,
               FxError* error = nullptr, CMTime hostTime = kCMTimeZero) {
    FxError scratch;
    return e.analyzeFrame(tile, hostTime, error != nullptr ? error : &scratch);
  }

  // The end of the writing, as the pass's cleanup does it: no more frames, the file finished.
  void finishMovie(TarvelFCPPlugIn& e) {
    const auto writer = e.sendWriter();
    ASSERT_TRUE(writer);
    e.sendInput()->markAsFinished();
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    writer->finishWritingWithCompletionHandler([done] { done->set_value(); });
    ASSERT_EQ(std::future_status::ready, finished.wait_for(std::chrono::seconds(60)));
    ASSERT_EQ(AVAssetWriterStatusCompleted, writer->status()) << writer->error();
  }

  std::string scratch() const { return media.path().string(); }

  Tarvel::Testing::TempDir media{"tarvel-capture"};

 private:
  int projects_ = 0;
};

TEST_F(SendCapture, FramesThatAreNotRGfAAreRefusedBeforeAnyWriterOpens) {
  const HostPicture picture = framePicture(kWidth, kHeight, 0, false);
  const struct {
    const char* what;
    std::shared_ptr<FxImageTile> tile;
    bool hasSurface;
  } rows[] = {
      {"no tile at all", nullptr, false},
      {"a tile without a surface",
       std::make_shared<HostImageTile>(std::make_shared<const HostPicture>(picture), kCMTimeZero),
       false},
      {"16-bit half floats (RGhA)",
       surfaceTile(picture, kFxImageOrigin_TopLeft, kCVPixelFormatType_64RGBAHalf), true},
      {"8-bit BGRA", surfaceTile(picture, kFxImageOrigin_TopLeft, kCVPixelFormatType_32BGRA), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto e = setUpInstance();
    log.clear();
    FxError error;
    EXPECT_FALSE(analyze(*e, row.tile, &error));
    EXPECT_EQ("unexpected frame format", e->sendStatus());
    const void* surface = row.tile ? row.tile->ioSurface().get() : nullptr;
    EXPECT_EQ(row.hasSurface, surface != nullptr);
    EXPECT_EQ((Names{"TARVELFCP send: unexpected frame format surf=" + address(surface)}),
              log.linesStartingWith("TARVELFCP send"));
    EXPECT_EQ(nullptr, e->sendWriter());
    EXPECT_FALSE(std::filesystem::exists(*e->sendPath()));
    EXPECT_FALSE(std::filesystem::exists(written(*e)));
    EXPECT_EQ(0u, e->sendFrames());
    EXPECT_TRUE(error.domain.empty());
    // A frame of the right format afterwards opens the writer and is the movie's first.
    EXPECT_TRUE(analyze(*e, frameTile(0)));
    EXPECT_EQ(1u, e->sendFrames());
  }
}

TEST_F(SendCapture, WritersThatCannotOpen) {
  const struct {
    const char* what;
    std::function<void(TarvelFCPPlugIn&)> arrange;
    const char* logLine;  // the line's start; the writer's error follows
    int64_t code;         // the writer's error code handed to the host
  } rows[] = {
      {"the movie's folder gone",
       [](TarvelFCPPlugIn& e) {
         std::filesystem::remove_all(std::filesystem::path(*e.sendPath()).parent_path());
       },
       "TARVELFCP send: startWriting failed Error Domain=AVFoundationErrorDomain Code=", 0},
      {"no movie path (no setup made one)",
       [](TarvelFCPPlugIn& e) { Access::setSendPass(e, "FCP Send", "", kNtscFrame, kNtscFrame); },
       "TARVELFCP send: writer failed Error Domain=AVFoundationErrorDomain Code=", 0},
  };
  for (const auto& row : rows) {
    for (bool hostWantsError : {true, false}) {
      SCOPED_TRACE(std::string(row.what) + (hostWantsError ? "" : ", no error argument"));
      const auto e = setUpInstance();
      row.arrange(*e);
      const std::string before =
          std::filesystem::exists(*e->sendPath()) ? readFile(*e->sendPath()) : "";
      log.clear();
      FxError error;
      EXPECT_FALSE(e->analyzeFrame(frameTile(0), kCMTimeZero, hostWantsError ? &error : nullptr));
      // The writer's reason follows, naming the movie by the name it would take.
      ASSERT_TRUE(e->sendStatus());
      EXPECT_TRUE(e->sendStatus()->starts_with("cannot open the movie writer")) << *e->sendStatus();
      EXPECT_EQ(std::string::npos, e->sendStatus()->find(".partial")) << *e->sendStatus();
      const Names lines = log.linesStartingWith("TARVELFCP send");
      ASSERT_EQ(1u, lines.size());
      EXPECT_EQ(0u, lines[0].rfind(row.logLine, 0)) << lines[0];
      if (hostWantsError) {
        // The writer's own error, its text kept: the line shows it too.
        EXPECT_EQ(AVFoundationErrorDomain, error.domain);
        if (row.code != 0) {
          EXPECT_EQ(row.code, error.code);
        }
        EXPECT_FALSE(error.message.empty());
        EXPECT_NE(std::string::npos, lines[0].find(std::string(error.message.view())));
      }
      EXPECT_EQ(nullptr, e->sendWriter());
      EXPECT_EQ(nullptr, e->sendInput());
      EXPECT_EQ(nullptr, e->sendAdaptor());
      EXPECT_EQ(0u, e->sendFrames());
      // What stood at the path stays as it was.
      if (!before.empty()) {
        EXPECT_EQ(before, readFile(*e->sendPath()));
      }
    }
  }
}

TEST_F(SendCapture, AMovieWrittenUnderItsNameSinceTheSetupIsPassedBy) {
  // Another host on the same project wrote a movie of the same name in the same second.
  const auto e = setUpInstance();
  const std::string claimed = *e->sendName();
  const std::string earlier = *e->sendPath();
  std::ofstream(earlier) << "an earlier movie";
  log.clear();
  EXPECT_TRUE(analyze(*e, frameTile(0)));
  EXPECT_EQ(claimed + " 2", e->sendName());
  EXPECT_EQ(TarvelSendPathFor(*e->sendFolder(), claimed + " 2"), e->sendPath());
  EXPECT_TRUE(std::filesystem::exists(written(*e)));
  EXPECT_EQ("an earlier movie", readFile(earlier));
  EXPECT_FALSE(e->sendStatus());
  EXPECT_EQ(
      (Names{"TARVELFCP send: \"" + claimed + "\" is taken, the movie is \"" + claimed + " 2\""}),
      log.linesStartingWith("TARVELFCP send"));
}

TEST_F(SendCapture, FramesArePlacedByTheirCountNotByTheHostsTime) {
  const auto e = setUpInstance();
  const HostPicture halves = framePicture(kWidth, kHeight, 1, false);
  // The host's times mean nothing to the movie; a refused frame keeps the count, so the next
  // frame takes its place.
  EXPECT_TRUE(analyze(*e, frameTile(0), nullptr, CMTimeMake(5000, 600)));
  EXPECT_EQ(1u, e->sendFrames());
  EXPECT_FALSE(analyze(*e,
                       surfaceTile(halves, kFxImageOrigin_TopLeft, kCVPixelFormatType_64RGBAHalf),
                       nullptr, CMTimeMake(1, 600)));
  EXPECT_EQ(1u, e->sendFrames());
  EXPECT_TRUE(analyze(*e, frameTile(1), nullptr, kCMTimeInvalid));
  EXPECT_EQ(2u, e->sendFrames());
  EXPECT_TRUE(analyze(*e, frameTile(2), nullptr, CMTimeMake(-7, 1)));
  EXPECT_EQ(3u, e->sendFrames());
  EXPECT_EQ(kWidth, e->sendW());
  EXPECT_EQ(kHeight, e->sendH());
  finishMovie(*e);

  const nlohmann::json probe = sendtest::probeMovie(written(*e), scratch());
  ASSERT_TRUE(probe.is_object());
  const nlohmann::json stream = probe["streams"][0];
  EXPECT_EQ("1/30000", stream.value("time_base", ""));
  EXPECT_EQ((std::vector<int64_t>{0, 1001, 2002}), sendtest::packetTimes(probe));
}

TEST_F(SendCapture, AFrameOfAnotherSizeIsRefused) {
  const auto e = setUpInstance();
  EXPECT_TRUE(analyze(*e, frameTile(0)));
  const auto writer = e->sendWriter();
  for (const auto& [w, h] : {std::pair{32u, 18u}, std::pair{kWidth, kHeight + 2}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    log.clear();
    EXPECT_FALSE(analyze(*e, frameTile(1, kFxImageOrigin_TopLeft, w, h)));
    EXPECT_EQ("frame size changed", e->sendStatus());
    EXPECT_TRUE(log.linesStartingWith("TARVELFCP send").empty());
    EXPECT_EQ(1u, e->sendFrames());
    // The writer stays open, with the first frame's size.
    EXPECT_EQ(writer, e->sendWriter());
    EXPECT_EQ(kWidth, e->sendW());
    EXPECT_EQ(kHeight, e->sendH());
  }
  EXPECT_TRUE(analyze(*e, frameTile(2)));
  EXPECT_EQ(2u, e->sendFrames());
  finishMovie(*e);
  const nlohmann::json probe = sendtest::probeMovie(written(*e), scratch());
  ASSERT_TRUE(probe.is_object());
  EXPECT_EQ(int(kWidth), probe["streams"][0].value("width", 0));
  EXPECT_EQ(int(kHeight), probe["streams"][0].value("height", 0));
  EXPECT_EQ((std::vector<int64_t>{0, 1001}), sendtest::packetTimes(probe));
}

TEST_F(SendCapture, AppendsTheWriterRefuses) {
  const struct {
    const char* what;
    CMTime frameDuration;
    uint32_t acceptedFirst;  // frames appended before the refusal
  } rows[] = {
      {"a frame duration that is no time", kCMTimeInvalid, 0},
      {"a zero frame duration: the second frame is not later", kCMTimeZero, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The setup refuses such durations itself (a comp could not have them): here they come
    // after it, as a host that changes its mind would hand them.
    const auto e = setUpInstance();
    Access::setSendPass(*e, *e->sendName(), *e->sendPath(), row.frameDuration,
                        CMTimeMake(100 * 1001, 30000));
    for (uint32_t i = 0; i < row.acceptedFirst; ++i) EXPECT_TRUE(analyze(*e, frameTile(i)));
    log.clear();
    FxError error;
    EXPECT_FALSE(analyze(*e, frameTile(row.acceptedFirst), &error));
    EXPECT_EQ("movie append failed", e->sendStatus());
    const Names lines = log.linesStartingWith("TARVELFCP send");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].rfind("TARVELFCP send: append failed ", 0)) << lines[0];
    // Only the writer's opening speaks to the host.
    EXPECT_TRUE(error.domain.empty());
    EXPECT_EQ(row.acceptedFirst, e->sendFrames());
    EXPECT_TRUE(e->sendWriter());
  }
}

TEST_F(SendCapture, AWriterThatHasStoppedTakesNoMoreFramesAndIsNotWaitedFor) {
  // A writer ends early when it fails (a full disk, say); here its movie is finished under the
  // pass. Waiting for room would take 20 s per frame left in the pass.
  const auto e = setUpInstance();
  ASSERT_TRUE(analyze(*e, frameTile(0)));
  finishMovie(*e);
  log.clear();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(analyze(*e, frameTile(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ("movie append failed", e->sendStatus());
  EXPECT_EQ((Names{"TARVELFCP send: append failed (null)"}),
            log.linesStartingWith("TARVELFCP send"));
  EXPECT_EQ(1u, e->sendFrames());
}

TEST_F(SendCapture, AFrameWaitsWhileTheWriterIsBusy) {
  // The encoder is held at the first frame until the test lets it go, so the writer's bounded
  // queue fills and a frame call must wait for room; the hold is let go from another thread
  // after a while.
  EncoderHold hold;
  const auto e = setUpInstance();
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    released = true;
    hold.release();
  });
  constexpr uint32_t kFrames = 10;
  bool lastReturnedAfterRelease = false;
  for (uint32_t i = 0; i < kFrames; ++i) {
    EXPECT_TRUE(analyze(*e, frameTile(i))) << "frame " << i;
    lastReturnedAfterRelease = released;
  }
  releaser.join();
  // No queue of ten frames: some call waited for the encoder.
  EXPECT_TRUE(lastReturnedAfterRelease);
  EXPECT_EQ(kFrames, e->sendFrames());
  EXPECT_FALSE(e->sendStatus());
  finishMovie(*e);
  EXPECT_EQ(kFrames, sendtest::packetTimes(sendtest::probeMovie(written(*e), scratch())).size());
}

TEST_F(SendCapture, AFrameForAWriterThatNeverCatchesUpGivesUpAfterTwentySeconds) {
  // The encoder is held at the first frame for the whole test: the bounded queue fills, and
  // the next frame waits its 4000 polls of 5 ms and gives up.
  EncoderHold hold;
  const auto e = setUpInstance();
  uint32_t taken = 0;
  std::chrono::steady_clock::duration stalledFor{};
  for (uint32_t i = 0; i < 8; ++i) {
    const auto began = std::chrono::steady_clock::now();
    if (!analyze(*e, frameTile(i))) {
      stalledFor = std::chrono::steady_clock::now() - began;
      break;
    }
    ++taken;
  }
  hold.release();
  // The frame being encoded and the queue's three.
  EXPECT_EQ(4u, taken);
  EXPECT_EQ(taken, e->sendFrames());
  EXPECT_EQ("movie writer stalled", e->sendStatus());
  EXPECT_GE(stalledFor, std::chrono::seconds(20));
  // The writer itself is fine: the frames it took make a movie.
  finishMovie(*e);
  EXPECT_EQ(taken, sendtest::packetTimes(sendtest::probeMovie(written(*e), scratch())).size());
}

TEST_F(SendCapture, TheMovieIsWhatTheConversionWrote) {
  const struct {
    const char* what;
    FxImageOrigin origin;
    bool wideHost;  // the host's primaries are Rec. 2020
    bool saturated;
  } rows[] = {
      {"rows from the top", kFxImageOrigin_TopLeft, false, false},
      {"rows from the bottom: the last surface row is the movie's first", kFxImageOrigin_BottomLeft,
       false, false},
      {"a host in Rec. 2020", kFxImageOrigin_TopLeft, true, true},
      {"a host in Rec. 709, the same saturated picture", kFxImageOrigin_TopLeft, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    host->setColorPrimaries(row.wideHost ? kFxColorPrimaries_Rec2020 : kFxColorPrimaries_Rec709);
    const auto e = setUpInstance();
    host->setColorPrimaries(kFxColorPrimaries_Rec709);
    EXPECT_EQ(row.wideHost, e->sendWide());
    std::vector<HostPicture> pictures;
    for (uint32_t i = 0; i < 3; ++i) {
      pictures.push_back(framePicture(kWidth, kHeight, i, row.saturated));
      ASSERT_TRUE(analyze(*e, surfaceTile(pictures.back(), row.origin)));
    }
    finishMovie(*e);

    const nlohmann::json probe = sendtest::probeMovie(written(*e), scratch());
    ASSERT_TRUE(probe.is_object());
    const nlohmann::json stream = probe["streams"][0];
    EXPECT_EQ("prores", stream.value("codec_name", ""));
    EXPECT_EQ("4444", stream.value("profile", ""));
    EXPECT_EQ("bt709", stream.value("color_primaries", ""));
    EXPECT_EQ("bt709", stream.value("color_transfer", ""));
    EXPECT_EQ("bt709", stream.value("color_space", ""));

    const auto decoded = sendtest::decodeMovie(written(*e), kWidth, kHeight, scratch());
    ASSERT_EQ(3u, decoded.size());
    for (uint32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      // The picture's rows from its top, whichever way the surface held them, converted as
      // the host's gamut asks.
      const Agreement got = agreement(decoded[i], referenceFrame(pictures[i], row.wideHost));
      EXPECT_GE(got.colourPsnr, 45.0);
      EXPECT_LE(got.alphaDifference, 65535 / 1023);
      // The picture upside down, or in the other gamut, is far off: the checks above see a
      // flip and a matrix.
      HostPicture flipped = pictures[i];
      for (uint32_t y = 0; y < kHeight; ++y) {
        std::memcpy(&flipped.rgba[std::size_t(y) * kWidth * 4],
                    &pictures[i].rgba[std::size_t(kHeight - 1 - y) * kWidth * 4],
                    kWidth * 4 * sizeof(float));
      }
      EXPECT_LT(agreement(decoded[i], referenceFrame(flipped, row.wideHost)).colourPsnr, 35.0);
      if (row.saturated) {
        EXPECT_LT(agreement(decoded[i], referenceFrame(pictures[i], !row.wideHost)).colourPsnr,
                  35.0);
      }
    }
  }
}

}  // namespace
