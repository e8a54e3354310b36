// tarvel-host render, run as a program against the After Effects stand-in: the files it
// writes and what they hold, the per-frame lines and the summary, cards, frame numbering and
// failures.
#include <tarvel/aeside/LinkServer.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/testing/StandinFixture.h>
#include "HostToolRun.h"

#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each test runs the program as a process of its own and judges it by exit code, printed text and
// written files. The fixture keeps no state between runs, so a test that starts several runs gives
// each its own output folder through out().
class TarvelHostRender : public StandinTest {
 protected:
  // The arguments are taken by value because the command word is put in front of them. Entries of
  // `environment` are NAME=VALUE, with the value already shell-quoted by the caller.
  ToolRun render(std::vector<std::string> arguments,
                 const std::vector<std::string>& environment = {}) {
    arguments.insert(arguments.begin(), "render");
    return runTool("tarvel-host", arguments, socketDir_, environment);
  }
  // A path inside the test's socket folder. It only builds the name: whether the folder is there
  // afterwards depends on the run, or on the test creating it first.
  std::string out(const std::string& name = "out") const { return socketDir_ + "/" + name; }
};

// The destination pixels of a raw file as R, G, B, A floats, decoded here.
std::vector<float> decodeRaw(const std::string& bytes, const std::string& format) {
  std::vector<float> rgba;
  // The format alone decides how the bytes are read, so it must be the one the run was given. Any
  // name other than the two float formats is taken as bgra8.
  if (format == "rgba32f") {
    rgba.resize(bytes.size() / 4);
    // The floats are copied out rather than read through a cast pointer, since a string's bytes
    // need not be aligned for float. The bytes are taken in this machine's own order.
    std::memcpy(rgba.data(), bytes.data(), rgba.size() * 4);
  } else if (format == "rgba16f") {
    rgba.resize(bytes.size() / 2);
    for (size_t i = 0; i < rgba.size(); ++i) {
      std::uint16_t bits;
      std::memcpy(&bits, bytes.data() + i * 2, 2);
      rgba[i] = halfToFloat(bits);
    }
  } else {
    rgba.resize(bytes.size());
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // Bytes 0 and 2 change places, so 10, 20, 30, 255 becomes 30/255, 20/255, 10/255, 1. The bound
    // i + 3 keeps a cut-off last pixel from being read past the end; its floats stay 0.
    for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
      rgba[i + 0] = b[i + 2] / 255.0f;
      rgba[i + 1] = b[i + 1] / 255.0f;
      rgba[i + 2] = b[i + 0] / 255.0f;
      rgba[i + 3] = b[i + 3] / 255.0f;
    }
  }
  return rgba;
}

// What the preview should show for a premultiplied linear pixel: the colour un-premultiplied
// and encoded with the 1/1.961 power that undoes the effect's decoding.
int previewByte(double premultiplied, double alpha) {
  // Written as a negation so that a NaN alpha also lands here, along with zero and negative ones,
  // before anything is divided by it.
  if (!(alpha > 0)) return 0;
  // Negative colour is cut to 0 before the power, because a negative base with a fractional
  // exponent gives NaN.
  const double linear = std::max(0.0, premultiplied / alpha);
  // Values above 1 are cut only after encoding. Example: premultiplied 0.25 at alpha 0.5 is linear
  // 0.5, encoded about 0.702, which gives byte 179.
  return int(std::lround(std::min(1.0, std::pow(linear, 1 / 1.961)) * 255));
}

// Returns the file's pixels as interleaved R, G, B, A floats and sets width and height from its
// data window. Imf::InputFile throws when the file cannot be opened or is no EXR, so such a file
// fails the test by exception.
std::vector<float> readExr(const std::string& path, int& width, int& height) {
  Imf::InputFile file(path.c_str());
  const Imath::Box2i window = file.header().dataWindow();
  // Both corners of the window belong to it, hence the + 1: columns 0 to 319 are 320 wide.
  width = window.max.x - window.min.x + 1;
  height = window.max.y - window.min.y + 1;
  std::vector<float> rgba(std::size_t(width) * std::size_t(height) * 4);
  Imf::FrameBuffer buffer;
  const char* names[4] = {"R", "G", "B", "A"};
  for (int c = 0; c < 4; ++c) {
    // Each channel starts c floats into the buffer and steps four floats per pixel, which
    // interleaves the four planes. OpenEXR adds absolute pixel coordinates to the base pointer, so
    // this holds only for a data window that starts at (0, 0). Asking for FLOAT makes the library
    // convert half channels while reading.
    buffer.insert(names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(rgba.data() + c),
                                       sizeof(float) * 4, sizeof(float) * 4 * std::size_t(width)));
  }
  file.setFrameBuffer(buffer);
  file.readPixels(window.min.y, window.max.y);
  return rgba;
}

// The raw file is the reference here: its size is checked first, then the preview, and for two of
// the formats the image file too, are compared with the pixels decoded from it.
TEST_F(TarvelHostRender, WritesEachFrameAsImagePreviewAndRawBytes) {
  constexpr int kWidth = 320, kHeight = 180;
  const struct {
    std::string format;
    // Four channels of 4, 2 or 1 bytes. For rgba32f the raw file must hold 320 * 180 * 16 = 921600
    // bytes.
    size_t bytesPerPixel;
    std::string image;  // ending of the destination image file
  } rows[] = {{"rgba32f", 16, ".exr"}, {"rgba16f", 8, ".exr"}, {"bgra8", 4, ".png"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format);
    const std::string dir = out(row.format);
    const ToolRun r =
        render({"--comp", "Main", "--project", server_->projectPath(), "--size", "320x180",
                "--frames", "3-4", "--tiles", "4", "--format", row.format, "--raw", "--out", dir});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no terminal: no progress bar; no --log: no lines
    EXPECT_EQ(folderNames(dir),
              (std::vector<std::string>{"frame-0003-preview.png", "frame-0003" + row.image,
                                        "frame-0003.raw", "frame-0004-preview.png",
                                        "frame-0004" + row.image, "frame-0004.raw"}));

    for (const char* stem : {"/frame-0003", "/frame-0004"}) {
      SCOPED_TRACE(stem);
      const std::string image = readFile(dir + stem + row.image);
      // The leading bytes show the real file type, which the name's ending alone would not prove.
      EXPECT_EQ(image.substr(0, 4), row.image == ".exr" ? std::string("\x76\x2f\x31\x01", 4)
                                                        : std::string("\x89PNG", 4));
      const Png preview = readPng(dir + stem + "-preview.png");
      ASSERT_EQ(preview.width, kWidth);
      ASSERT_EQ(preview.height, kHeight);
      const std::string raw = readFile(dir + stem + ".raw");
      // An assertion, not an expectation: the loops below index the pixels by kWidth and kHeight
      // and would run past the end of a shorter file.
      ASSERT_EQ(raw.size(), size_t(kWidth) * kHeight * row.bytesPerPixel);

      // The preview shows the raw pixels.
      const std::vector<float> pixels = decodeRaw(raw, row.format);
      // Only the largest difference is kept, so a wrong picture gives one failure with one number
      // instead of one for each of 57600 pixels.
      int worst = 0;
      for (int i = 0; i < kWidth * kHeight; ++i) {
        const float* p = pixels.data() + size_t(i) * 4;
        const std::uint8_t* q = preview.pixel(i % kWidth, i / kWidth);
        for (int c = 0; c < 3; ++c)
          worst = std::max(worst, std::abs(q[c] - previewByte(p[c], p[3])));
        // Alpha is not colour: it is scaled to a byte directly, without the power curve that
        // previewByte applies.
        worst = std::max(worst, std::abs(q[3] - int(std::lround(p[3] * 255))));
      }
      // Both sides were rounded to a byte, so a difference of one step is accepted.
      EXPECT_LE(worst, 1);

      if (row.format == "rgba32f") {
        int w = 0, h = 0;
        const std::vector<float> exr = readExr(dir + stem + ".exr", w, h);
        EXPECT_EQ(w, kWidth);
        EXPECT_EQ(h, kHeight);
        EXPECT_EQ(exr, pixels);  // the EXR holds the destination floats exactly
      }
      if (row.format == "bgra8") {
        const Png image8 = readPng(dir + stem + ".png");
        ASSERT_EQ(image8.width, kWidth);
        // Straight alpha: where the image is opaque, its bytes are the destination's.
        const auto* b = reinterpret_cast<const std::uint8_t*>(raw.data());
        // Every 97th pixel is enough here. A row of 320 is no multiple of 97, so the sampled
        // columns shift from row to row instead of forming fixed stripes.
        for (int i = 0; i < kWidth * kHeight; i += 97) {
          // In a translucent pixel the destination's colour is premultiplied while the PNG's is
          // not, so the bytes would rightly differ.
          if (b[i * 4 + 3] != 255) continue;
          const std::uint8_t* q = image8.pixel(i % kWidth, i / kWidth);
          EXPECT_EQ(q[0], b[i * 4 + 2]);
          EXPECT_EQ(q[1], b[i * 4 + 1]);
          EXPECT_EQ(q[2], b[i * 4 + 0]);
        }
      }
    }
  }
}

// The reference frame is fetched by the test itself, through the link client, and not taken from
// anything the program wrote.
TEST_F(TarvelHostRender, FramesShowTheCompAtTheirTime) {
  // Frame k of the clip shows comp time k frames: the preview of frame 3, at a sixth of the
  // comp's size, is the comp's frame 3 sampled every sixth pixel (the preview undoes the
  // effect's colour decoding).
  for (const char* format : {"rgba32f", "rgba16f"}) {
    SCOPED_TRACE(format);
    const std::string dir = out(format);
    const ToolRun r = render({"--comp", "Main", "--size", "320x180", "--frames", "3-3", "--tiles",
                              "3", "--layout", "grid", "--format", format, "--out", dir});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    FrameFetchInfo info;
    char error[256];
    // This is the same moment as the run's frame 3: without --rate the program counts in 24ths of
    // a second. The returned buffer belongs to the pointer and is released by FreeDeleter; null
    // means failure, with the reason in `error`.
    std::unique_ptr<float, FreeDeleter> comp(
        TarvelFetchFrame("Main", nullptr, 3, 24, 24, 1, &info, error, sizeof error));
    ASSERT_TRUE(comp) << error;
    // The index below has the row length 1920 written into it, so a comp of another width would be
    // sampled at the wrong places.
    ASSERT_EQ(info.width, 1920);
    const Png preview = readPng(dir + "/frame-0003-preview.png");
    ASSERT_EQ(preview.width, 320);
    int worst = 0, compared = 0;
    for (int y = 0; y < 180; ++y) {
      for (int x = 0; x < 320; ++x) {
        // 1920 / 320 = 6 in both directions. Preview pixel (10, 2) is compared with comp pixel
        // (60, 12), which starts at float (12 * 1920 + 60) * 4 = 92400.
        const float* c = comp.get() + (size_t(y) * 6 * 1920 + size_t(x) * 6) * 4;
        // Dividing by a small alpha magnifies rounding errors, sixteenfold at 1/16, so fainter
        // pixels say nothing about the time shown.
        if (c[3] < 1.0f / 16) continue;
        ++compared;
        const std::uint8_t* q = preview.pixel(x, y);
        for (int k = 0; k < 3; ++k) {
          const int expected = int(std::lround(std::clamp(c[k] / c[3], 0.0f, 1.0f) * 255));
          worst = std::max(worst, std::abs(q[k] - expected));
        }
      }
    }
    // More than 48000 of the 57600 pixels must have counted; otherwise a nearly transparent comp
    // would pass with hardly anything compared.
    EXPECT_GT(compared, 320 * 150);
    EXPECT_LE(worst, 2);
  }
}

// The fetches and cache hits of a run's summary line.
struct SummaryCounts {
  // The -1 stays when the summary cannot be read. It is below any real count, so the caller's
  // lower bound then fails instead of passing on zeros.
  int fetches = -1;
  int hits = -1;
};
SummaryCounts summaryCounts(const std::string& out) {
  SummaryCounts counts;
  const size_t at = out.find("summary: ");
  if (at == std::string::npos) return counts;
  // The search starts at the summary, so similar words in the frame lines before it are not picked
  // up.
  const size_t fetches = out.find("; fetches ", at);
  if (fetches == std::string::npos) return counts;
  if (std::sscanf(out.c_str() + fetches, "; fetches %d, cache hits %d, cards 0; ", &counts.fetches,
                  &counts.hits) != 2) {
    // A fresh object, because sscanf may have stored the first number before failing on the
    // second.
    return SummaryCounts{};
  }
  return counts;
}

TEST_F(TarvelHostRender, CountsOneFetchAndThreeCacheHitsForFourTiles) {
  // Each frame is fetched once and its other tiles come from the cache. The clip's watch takes
  // its first look at the comp half a second in, which gives the frame cache a new key once:
  // a slow build (the sanitizers) may render across that moment and fetch one frame twice.
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    int frames;
    const char* summary;
  } rows[] = {
      {"one frame on four threads",
       {"--frames", "0-0"},
       1,
       "summary: 1 frame of 192x108 RGBA16Float in 4 tiles on 4 threads; "},
      {"three frames on two threads",
       {"--frames", "5-7", "--threads", "2"},
       3,
       "summary: 3 frames of 192x108 RGBA16Float in 4 tiles on 2 threads; "},
  };
  ToolRun three;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> arguments{
        "--comp",  "Main", "--size", "192x108",
        "--tiles", "4",    "--out",  out(row.frames == 1 ? "one" : "three")};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    const ToolRun r = render(arguments);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(row.summary), std::string::npos) << r.out;
    const SummaryCounts counts = summaryCounts(r.out);
    EXPECT_GE(counts.fetches, row.frames) << r.out;
    EXPECT_LE(counts.fetches, row.frames + 1) << r.out;
    // Each tile is either a fetch or a hit, so the sum is fixed even when the split is not: three
    // frames give 3 + 9, or 4 + 8 when one is fetched twice.
    EXPECT_EQ(counts.fetches + counts.hits, 4 * row.frames) << r.out;
    // Kept beyond the loop, where the names in its frame lines are checked.
    if (row.frames == 3) three = r;
  }
  // The frame lines name every file.
  for (const char* name : {"frame-0005.exr", "frame-0006-preview.png", "frame-0007.exr"}) {
    EXPECT_NE(three.out.find("\n  " + out("three") + "/" + name + "\n"), std::string::npos) << name;
  }
}

TEST_F(TarvelHostRender, CardsSayWhyThereIsNoFrame) {
  const struct {
    const char* what;
    std::string comp;
    std::vector<std::string> environment;
    std::string cardMessage;
    // Attempts are counted, not frames received: the failed connection below is 1, while the
    // unlinked clip never asks and stays at 0.
    const char* fetches;
  } rows[] = {
      {"unlinked clip", "", {}, "card: no comp chosen", "fetches 0"},
      // The socket file is gone, as after After Effects quit: one tile tries, the others share
      // its card.
      {"After Effects not running",
       "Main",
       {"TARVEL_SOCKET=" + shellQuoted(socketDir_ + "/gone.sock")},
       "card: comp \"Main\": connect failed",
       "fetches 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string dir = out(row.comp.empty() ? "unlinked" : "gone");
    const ToolRun r = render({"--comp", row.comp, "--size", "160x90", "--frames", "0-0", "--tiles",
                              "4", "--format", "rgba32f", "--raw", "--out", dir},
                             row.environment);
    ASSERT_EQ(r.exitCode, 0) << r.err;  // a card is a frame drawn, not a failed run
    EXPECT_NE(r.out.find(row.cardMessage), std::string::npos) << r.out;
    // All four tiles are cards, and a tile that shares another's card is not counted as a cache
    // hit.
    EXPECT_NE(r.out.find(std::string(row.fetches) + ", cache hits 0, cards 4;"), std::string::npos)
        << r.out;

    // The card's dark red, decoded to linear light by the effect, fills the corners.
    const std::vector<float> pixels = decodeRaw(readFile(dir + "/frame-0000.raw"), "rgba32f");
    ASSERT_EQ(pixels.size(), size_t(160) * 90 * 4);
    const Png preview = readPng(dir + "/frame-0000-preview.png");
    ASSERT_EQ(preview.width, 160);
    for (const auto& [x, y] : {std::pair{0, 0}, {159, 0}, {0, 89}, {159, 89}}) {
      const float* p = pixels.data() + (size_t(y) * 160 + size_t(x)) * 4;
      // The card's colour is 0.42, 0.04, 0.04 before decoding. The raw file holds the decoded
      // values, and the preview encodes them back: 0.42 * 255 is about 107 and 0.04 * 255 about
      // 10, the bytes expected below.
      EXPECT_NEAR(p[0], std::pow(0.42, 1.961), 1e-4);
      EXPECT_NEAR(p[1], std::pow(0.04, 1.961), 1e-4);
      EXPECT_NEAR(p[2], std::pow(0.04, 1.961), 1e-4);
      EXPECT_EQ(p[3], 1.0f);
      const std::uint8_t* q = preview.pixel(x, y);
      EXPECT_NEAR(q[0], 107, 1);
      EXPECT_NEAR(q[1], 10, 1);
      EXPECT_NEAR(q[2], 10, 1);
      EXPECT_EQ(q[3], 255);
    }
  }
}

// Two runs differ only in --effect-start. A start of 10 seconds is 300 ticks at 30 per second, so
// frame 2 is rendered at 302/30 instead of 2/30, yet the comp time must stay 2/30.
TEST_F(TarvelHostRender, EffectStartMovesTheRenderTimeNotThePicture) {
  const ToolRun plain =
      render({"--comp", "Main", "--size", "96x54", "--frames", "2-2", "--rate", "30/1", "--format",
              "rgba32f", "--raw", "--log", "--out", out("plain")});
  const ToolRun later = render({"--comp", "Main", "--size", "96x54", "--frames", "2-2", "--rate",
                                "30/1", "--effect-start", "10/1", "--format", "rgba32f", "--raw",
                                "--log", "--out", out("later")});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  ASSERT_EQ(later.exitCode, 0) << later.err;
  EXPECT_NE(plain.out.find("frame 2 at 2/30:"), std::string::npos) << plain.out;
  EXPECT_NE(later.out.find("frame 2 at 302/30:"), std::string::npos) << later.out;
  // Both fetch comp time 2/30 (the fetch line carries the frame cache key).
  for (const ToolRun* r : {&plain, &later}) {
    EXPECT_NE(r->err.find("TARVELFCP fetch Main||2/30|0|r0 -> ok 1920x1080 status=0 "),
              std::string::npos)
        << r->err;
  }
  EXPECT_NE(later.err.find(" effectStart=10.0000 "), std::string::npos);
  const std::string a = readFile(out("plain") + "/frame-0002.raw");
  // The size, 82944 bytes, is checked first so that two empty files cannot pass as equal pictures.
  EXPECT_EQ(a.size(), size_t(96) * 54 * 16);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both binary files.
  EXPECT_TRUE(a == readFile(out("later") + "/frame-0002.raw"));
}

TEST_F(TarvelHostRender, AFailedFrameEndsTheRunAndKeepsTheFramesBeforeIt) {
  // A broken host hands the source image without its surface: the effect refuses every tile.
  const ToolRun refused = render({"--comp", "Main", "--size", "64x36", "--frames", "0-1", "--tiles",
                                  "2", "--fault-no-source-surface", "--out", out("refused")});
  // Exit code 1 is for a run that failed on the way; arguments refused at the start give 2.
  EXPECT_EQ(refused.exitCode, 1);
  // The 36 rows are split into two tiles of 18, numbered from 0, so tile 1 covers rows 18 to 36.
  // The text is matched whole, which also shows that frame 1 was not tried after frame 0 failed.
  EXPECT_EQ(refused.err,
            "tarvel-host: frame 0 at 0/24: 2 of 2 tiles failed; tile 1 (0,18)-(64,36): Invalid "
            "plugin state received from host (code 5)\n");
  EXPECT_EQ(folderNames(out("refused")), std::vector<std::string>{});

  // Frame 1's image cannot be written (a folder holds its name): frame 0 stays, frame 2 is not
  // rendered.
  std::filesystem::create_directories(out("blocked") + "/frame-0001.exr");
  const ToolRun blocked =
      render({"--comp", "Main", "--size", "64x36", "--frames", "0-2", "--out", out("blocked")});
  EXPECT_EQ(blocked.exitCode, 1);
  EXPECT_TRUE(
      blocked.err.starts_with("tarvel-host: cannot write " + out("blocked") + "/frame-0001.exr"))
      << blocked.err;
  // One line only: a failed run gives its reason without the usage text that bad arguments bring.
  EXPECT_EQ(std::count(blocked.err.begin(), blocked.err.end(), '\n'), 1);
  EXPECT_NE(blocked.out.find("frame 0 at 0/24: "), std::string::npos);
  EXPECT_EQ(blocked.out.find("summary"), std::string::npos);
  // Frame 0 must be complete as well as present: its preview decodes and its image starts with the
  // EXR signature.
  EXPECT_TRUE(readPng(out("blocked") + "/frame-0000-preview.png").width == 64);
  EXPECT_TRUE(readFile(out("blocked") + "/frame-0000.exr").starts_with("\x76\x2f\x31\x01"));
  EXPECT_FALSE(std::filesystem::exists(out("blocked") + "/frame-0002.exr"));
}

TEST_F(TarvelHostRender, BadArgumentsExitTwoWithTheReasonAndTheUsage) {
  const std::vector<std::string> base = {"--comp",   "Main", "--size", "64x36",
                                         "--frames", "0-0",  "--out",  out()};
  // The rows carry the command word themselves, since some test other commands or none, and so go
  // to runTool directly. Several also lack required options: the unknown or repeated option is
  // reported ahead of what is missing.
  const struct {
    std::vector<std::string> arguments;
    std::string reason;
  } rows[] = {
      {{"render", "--size", "64x36", "--frames", "0-0", "--out", "x"}, "--comp is required"},
      {{"render", "--comp", "Main", "--size", "64", "--frames", "0-0", "--out", "x"},
       "--size must look like WxH: '64'"},
      {{"render", "--comp", "Main", "--size", "0x36", "--frames", "0-0", "--out", "x"},
       "--size '0x36': width and height must be 1 to 16384"},
      {{"render", "--comp", "Main", "--size", "64x36", "--frames", "3-1", "--out", "x"},
       "--frames '3-1': frames must look like A-B with 0 <= A <= B <= 100000000"},
      {{"render", "--comp", "Main", "--size", "64x36", "--frames", "0-0", "--rate", "24/0", "--out",
        "x"},
       "--rate '24/0': NUM and DEN must be whole numbers from 1 to 2147483647"},
      {{"render", "--comp", "Main", "--size", "64x36", "--frames", "0-0", "--effect-start", "1/0",
        "--out", "x"},
       "--effect-start '1/0': VALUE must be a whole number and SCALE a whole number of at least 1"},
      {{"render", "--comp", "Main", "--size", "64x36", "--frames", "0-0", "--format", "rgb8",
        "--out", "x"},
       "--format must be rgba32f, rgba16f or bgra8: 'rgb8'"},
      {{"render", "--comp", "Main", "--size", "64x36", "--frames", "0-0", "--tiles", "0", "--out",
        "x"},
       "--tiles '0': must be a whole number from 1 to 256"},
      {{"render", "--comp", "Main", "--size", "64x36", "--frames", "0-0"}, "--out is required"},
      {{"render", "--comp", "Main", "--bogus", "--size", "64x36"}, "unknown option --bogus"},
      {{"render", "--comp", "Main", "--comp", "Other"}, "--comp given twice"},
      {{"render", "--raw=yes"}, "--raw takes no value"},
      {{"render", "extra"}, "unexpected argument 'extra'"},
      {{"state", "--comp", "Main"}, "--time is required"},
      {{"sheet", "--out", "x.png"}, "sheet needs at least one IMAGE.png"},
      {{"paint"}, "unknown command 'paint'"},
      {{}, "no command given"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    const ToolRun r = runTool("tarvel-host", row.arguments, socketDir_);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    // The usage starts with the render command whichever command was typed, even for state, sheet
    // or an unknown word.
    EXPECT_TRUE(r.err.starts_with("tarvel-host: " + row.reason + "\nusage: tarvel-host render "))
        << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(out()));

  // Help that was asked for is a success: it goes to standard output with exit code 0, while the
  // usage after a mistake goes to standard error.
  const ToolRun help = runTool("tarvel-host", {"render", "--help"}, socketDir_);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("example:\n  tarvel-ae-standin "), std::string::npos);
  EXPECT_EQ(runTool("tarvel-host", {"--help"}, socketDir_).out, help.out);
}

}  // namespace
