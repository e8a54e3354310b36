// Placeholder cards through the tile render: which card each fetch outcome shows, what the
// render leaves in the instance, and that no fetch happens where none should.
#include <tarvel/testing/BuiltPrograms.h>
#include "RenderFixture.h"

#include <chrono>
#include <thread>

#include <tarvel/effect/TarvelSlate.h>
#include <tarvel/host/HostSurfaceTile.h>
#include <tarvel/imageio/ImageFiles.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

using namespace TarvelHost;

namespace {

constexpr int32_t kSlateWidth = 96;
constexpr int32_t kSlateHeight = 54;

class CardTest;

struct CardCase {
  const char* name;
  const char* comp;  // empty: the clip is not linked
  // Makes the fetch end the way this row needs; returns the error text the link client gives.
  std::function<std::string(CardTest&)> arrange;
  const char* errorText;  // what that text holds
  size_t fetches;         // fetches of the first render (two tiles: a failed fetch caches nothing)
  bool retryPending;      // left by the render
};

class CardTest : public RenderTest {
 public:
  void notRunning() { socketEnv.emplace("TARVEL_SOCKET", socketDir->file("nobody.sock").c_str()); }
  void silent() {
    aeside::Faults faults;
    faults.closeAfterRequest = true;
    server->setFaults(faults);
  }
  std::string errorFor(const std::string& comp) { return fetchError(comp); }
};

// The card the render must show: TarvelMakeSlate with this comp and error text, converted.
std::vector<float> expectedCard(const std::string& comp, const std::string& errorText) {
  float* card = TarvelMakeSlate(kSlateWidth, kSlateHeight, comp, errorText.c_str());
  EXPECT_NE(nullptr, card);
  if (card == nullptr) return {};
  TestPicture picture{kSlateWidth, kSlateHeight,
                      std::vector<float>(card, card + kSlateWidth * kSlateHeight * 4)};
  std::free(card);
  return referenceImage(picture, kSlateWidth, kSlateHeight, false);
}

TEST_F(CardTest, EachFetchOutcomeShowsItsCard) {
  const CardCase cases[] = {
      {"choose", "", [](CardTest&) { return std::string(); }, "", 0, false},
      {"not running", "Grid",
       [](CardTest& t) {
         t.notRunning();
         return t.errorFor("Grid");
       },
       "connect failed: ", 1, false},
      {"busy", "Grid",
       [](CardTest& t) {
         t.silent();
         return t.errorFor("Grid");
       },
       "After Effects did not answer in time", 1, true},
      {"not available", "Nope", [](CardTest& t) { return t.errorFor("Nope"); },
       "composition not found", 1, false},
  };
  // The background of every card, as the host gets it.
  const float background[4] = {0.42f, 0.04f, 0.04f, 1.0f};
  float backgroundOut[4];
  convertPixel(background, backgroundOut, false);

  for (const CardCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string errorText = c.arrange(*this);
    EXPECT_EQ(0u, errorText.find(c.errorText)) << errorText;
    log.clear();

    const ClipID clip = addClip(kSlateWidth, kSlateHeight);
    if (*c.comp != '\0') link(clip, c.comp);
    const auto effect = instance(clip);
    const RenderedFrame frame = host->renderFrame(
        clip, kTime, {.tiles = 2, .threads = 2, .format = RenderFormat::RGBA32Float});
    ASSERT_TRUE(frame.ok) << "a card is a drawn frame";
    const std::vector<float> pixels = frame.floatPixels();
    for (int ch = 0; ch < 4; ++ch) EXPECT_FLOAT_EQ(backgroundOut[ch], pixels[size_t(ch)]) << ch;
    expectImage(pixels, expectedCard(c.comp, errorText), kSlateWidth);

    EXPECT_EQ(c.fetches, fetchLines().size());
    const std::string message =
        *c.comp == '\0' ? "no comp chosen" : "comp \"" + std::string(c.comp) + "\": " + errorText;
    const std::string slateLine =
        "TARVELFCP render slate inst=" + address(effect.get()) + ": " + message;
    EXPECT_EQ((std::vector<std::string>{slateLine, slateLine}), slateLines());
    EXPECT_EQ(c.retryPending, effect->retryPending());
    EXPECT_FALSE(effect->frameKey());
    EXPECT_EQ(nullptr, effect->framePixels());
    EXPECT_EQ(0, effect->frameW());
    EXPECT_EQ(0, effect->frameH());

    if (c.fetches > 0) {
      // The failure is shared by the tiles that waited on it, then forgotten: a later render
      // with the same key asks again.
      std::this_thread::sleep_for(TarvelFrameCache::kFailureMemory + std::chrono::milliseconds(50));
      ASSERT_TRUE(host->renderFrame(clip, kTime, {.format = RenderFormat::RGBA32Float}).ok);
      const auto fetches = fetchLines();
      ASSERT_EQ(c.fetches + 1, fetches.size());
      EXPECT_NE(std::string::npos, fetches.back().find(" -> " + errorText + " 0x0 status="))
          << fetches.back();
    }
    server->clearFaults();
    socketEnv.emplace("TARVEL_SOCKET", server->socketPath().c_str());
  }
}

TEST_F(CardTest, StatusOfTheUnavailableCompIsLogged) {
  const ClipID clip = addClip(kSlateWidth, kSlateHeight);
  link(clip, "Nope");
  ASSERT_TRUE(host->renderFrame(clip, kTime).ok);
  const auto fetches = fetchLines();
  ASSERT_EQ(1u, fetches.size());
  EXPECT_NE(std::string::npos, fetches[0].find(" -> composition not found 0x0 status=-2002 "))
      << fetches[0];
}

TEST_F(CardTest, WithoutACompTheRenderNeitherFetchesNorStartsTheWatch) {
  // The render state of an unlinked clip, drawn by an instance that was never asked for one.
  const ClipID stateClip = addClip(kSlateWidth, kSlateHeight);
  const RenderStateResult state = host->requestRenderState(stateClip, kTime);
  ASSERT_TRUE(state.ok);
  // Joining a document would start the watch; without the retrieval API it does not.
  host->withholdProtocol(FxParameterRetrievalAPI_v6::kProtocolName);
  const ClipID clip = addClip(kSlateWidth, kSlateHeight);
  const auto effect = instance(clip);
  const uint64_t device = defaultDeviceRegistryID();
  const FxRect bounds{0, 0, kSlateWidth, kSlateHeight};
  const auto source = makeSourceTile(makeTestPicture(kSlateWidth, kSlateHeight, 0), device, kTime);
  const auto destination =
      makeDestinationTile(bounds, bounds, RenderFormat::RGBA32Float, device, kTime);
  FxError error;
  EXPECT_TRUE(effect->renderDestinationImage(destination, {source}, state.state, kTime, &error));
  EXPECT_TRUE(error.domain.empty());
  EXPECT_TRUE(fetchLines().empty());
  EXPECT_FALSE(effect->bumperStarted());
  EXPECT_FALSE(effect->watchComp());
}

TEST_F(CardTest, BytesThatAreNoPropertyListReadAsNoCompChosen) {
  const ClipID clip = addClip(kSlateWidth, kSlateHeight);
  const auto effect = instance(clip);
  const uint64_t device = defaultDeviceRegistryID();
  const FxRect bounds{0, 0, kSlateWidth, kSlateHeight};
  const auto source = makeSourceTile(makeTestPicture(kSlateWidth, kSlateHeight, 0), device, kTime);
  const auto destination =
      makeDestinationTile(bounds, bounds, RenderFormat::RGBA32Float, device, kTime);
  const auto garbage = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3});
  EXPECT_TRUE(effect->renderDestinationImage(destination, {source}, garbage, kTime, nullptr));
  EXPECT_EQ((std::vector<std::string>{"TARVELFCP render slate inst=" + address(effect.get()) +
                                      ": no comp chosen"}),
            slateLines());
  EXPECT_TRUE(fetchLines().empty());
}

// Pictures to look at: set TARVEL_RENDER_PREVIEW_DIR to a folder and the frame and each card,
// rendered through the effect at 640 x 360, land there as PNG files.
// A rendered frame and each card as PNG in the build folder (tests' output, or
// $TARVEL_RENDER_PREVIEW_DIR), to look at.
TEST_F(CardTest, WritesPreviewPictures) {
  const char* chosen = std::getenv("TARVEL_RENDER_PREVIEW_DIR");
  const std::filesystem::path dir =
      chosen != nullptr && *chosen != '\0'
          ? std::filesystem::path(chosen)
          : Tarvel::Testing::builtProgramsFolder().parent_path() / "test-output" / "render";
  std::filesystem::create_directories(dir);
  const auto write = [&](const std::string& name, const RenderedFrame& frame) {
    ASSERT_TRUE(frame.ok) << name;
    const std::vector<float> pixels = frame.floatPixels();
    const std::filesystem::path file = dir / (name + ".png");
    std::string error;
    ASSERT_TRUE(ImageFiles::writePngPreview(file.string(), pixels.data(), frame.width, frame.height,
                                            &error))
        << error;
    EXPECT_GT(std::filesystem::file_size(file), 1000u) << file;
  };
  const RenderOptions options{.tiles = 4, .layout = TileLayout::Grid, .threads = 4};
  const ClipID frameClip = addClip(640, 360);
  link(frameClip, "Main");
  write("frame-main", host->renderFrame(frameClip, kTime, options));
  const ClipID chooseClip = addClip(640, 360);
  write("card-choose", host->renderFrame(chooseClip, kTime, options));
  const ClipID missingClip = addClip(640, 360);
  link(missingClip, "Nope");
  write("card-not-available", host->renderFrame(missingClip, kTime, options));
  silent();
  const ClipID busyClip = addClip(640, 360);
  link(busyClip, "Grid");
  write("card-busy", host->renderFrame(busyClip, kTime, options));
  server->clearFaults();
  notRunning();
  const ClipID downClip = addClip(640, 360);
  link(downClip, "Grid");
  write("card-not-running", host->renderFrame(downClip, kTime, options));
}

}  // namespace
