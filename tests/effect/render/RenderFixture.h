// The frame render's test rig: the After Effects stand-in on a private socket serving a project
// of small comps whose pixels are known, the host stand-in with TarvelFCPPlugIn as its effect,
// the system log captured, and a plain reference of what a rendered image must show.
//
// Comps: "Grid" 37 x 23, an image in which every pixel differs from every other; "Dot" 1 x 1;
// "Main" 320 x 180, the stand-in's moving test pattern. All at 25 fps, 250 frames.
#pragma once

#include <tarvel/aeside/LinkServer.h>
#include <tarvel/coremedia/CMTime.h>
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/host/HostModel.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/testing/LeakCheck.h>
#include <tarvel/testing/LinkTestSupport.h>
#include <tarvel/testing/StandinFixture.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/testing/TempProject.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The time a test renders at unless it needs another: frame 12 of the comps.
inline const CMTime kTime = CMTimeMake(12, 25);

// A float RGBA picture, rows from the top (the layout of frames and cards).
struct TestPicture {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<float> rgba;
};

// What an image of imageWidth x imageHeight must show for `picture`, rows from the top: the
// picture scaled onto the whole image by nearest neighbour (output row r shows picture row
// PH r / IH, column c picture column PW c / IW), each pixel converted as the host wants it
// (linear light, premultiplied; Rec. 2020 primaries when wide). Plain double arithmetic.
std::vector<float> referenceImage(const TestPicture& picture, int32_t imageWidth,
                                  int32_t imageHeight, bool wide);
void convertPixel(const float* in, float* out, bool wide);
// Expects `actual` to match `expected` pixel for pixel: colour within a few float rounding
// steps (and 1e-9, for the wide matrix's cancellations), alpha exactly. Reports the first
// mismatches with their place.
void expectImage(const std::vector<float>& actual, const std::vector<float>& expected,
                 int32_t width);

class RenderTest : public LeakCheck::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A clip whose own picture (the source image, and so the destination image) is width x height.
  TarvelHost::ClipID addClip(int32_t width, int32_t height,
                             TarvelHost::ClipTiming timing = TarvelHost::ClipTiming{});
  // Links the clip to `comp` of the stand-in's project (or of `project` when given), as a pick
  // in the popup leaves it: parameters 3 and 4.
  void link(TarvelHost::ClipID clip, const std::string& comp,
            std::optional<std::string> project = std::nullopt);
  std::shared_ptr<TarvelFCPPlugIn> instance(TarvelHost::ClipID clip) const;

  // The picture the link client gives for `comp` at timeValue/timeScale, fetched here directly.
  TestPicture fetch(const std::string& comp, int64_t timeValue, int32_t timeScale) const;
  // The error text the link client gives for `comp` (the fetch fails).
  std::string fetchError(const std::string& comp) const;

  std::vector<std::string> fetchLines() const { return log.linesStartingWith("TARVELFCP fetch "); }
  std::vector<std::string> renderLines() const {
    return log.linesStartingWith("TARVELFCP render inst=");
  }
  std::vector<std::string> slateLines() const {
    return log.linesStartingWith("TARVELFCP render slate ");
  }

  static std::string address(const void* p);

  Log::Capture log;
  std::unique_ptr<aeside::TempProject> project;
  std::string projectPath;  // as the stand-in reports it
  std::unique_ptr<aeside::LinkServer> server;
  std::unique_ptr<Tarvel::Testing::TempDir> socketDir;
  std::optional<ScopedEnv> socketEnv;
  std::unique_ptr<TarvelHost::HostModel> host;
};
