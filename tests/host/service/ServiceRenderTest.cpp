// A frame rendered through the service is the frame the effect renders in the host's own
// process, byte for byte: the tiles cross as shared surfaces, the render state and the host's
// answers as messages, and nothing on the way may touch a pixel.
#include "ServiceFixture.h"

#include <tarvel/effect/TarvelFCPPlugIn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace TarvelHost;

namespace {

std::string firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                            size_t bytesPerPixel, int32_t width) {
  if (a.size() != b.size()) {
    return std::to_string(a.size()) + " bytes against " + std::to_string(b.size());
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const size_t pixel = i / bytesPerPixel;
    char text[160];
    std::snprintf(text, sizeof text, "byte %zu (pixel %zu,%zu, byte %zu of it): %u against %u", i,
                  pixel % size_t(width), pixel / size_t(width), i % bytesPerPixel, a[i], b[i]);
    return text;
  }
  return "";
}

// Why a frame failed: the host's reason, or each failed tile's error.
std::string whyFailed(const RenderedFrame& frame) {
  std::string why = frame.failure;
  for (size_t t = 0; t < frame.tiles.size(); ++t) {
    if (frame.tiles[t].ok) continue;
    why += "; tile " + std::to_string(t) + ": " +
           (frame.tiles[t].error ? std::string(frame.tiles[t].error->message.view()) : "no error");
  }
  return why;
}

using ServiceRender = ServiceTest;

TEST_F(ServiceRender, AFrameThroughTheServiceIsTheFrameRenderedInProcess) {
  HostModel local([](std::shared_ptr<PROAPIAccessing> api) -> std::shared_ptr<FxTileableEffect> {
    return TarvelFCPPlugIn::initWithAPIManager(std::move(api));
  });
  const struct {
    const char* comp;  // "" leaves the clip unlinked: the placeholder card
    int32_t width;
    int32_t height;
    uint32_t tiles;
    TileLayout layout;
    uint32_t threads;
    RenderFormat format;
    FxColorPrimaries primaries;
    aeside::ShmPolicy shm;
  } rows[] = {
      {"Grid", 64, 36, 1, TileLayout::Bands, 1, RenderFormat::RGBA32Float, kFxColorPrimaries_Rec709,
       aeside::ShmPolicy::Always},
      {"Grid", 74, 46, 4, TileLayout::Grid, 2, RenderFormat::RGBA16Float, kFxColorPrimaries_Rec2020,
       aeside::ShmPolicy::Never},
      {"Main", 128, 72, 3, TileLayout::Bands, 3, RenderFormat::BGRA8Unorm, kFxColorPrimaries_Rec709,
       aeside::ShmPolicy::Always},
      // Five tiles at once at most: the device has five command queues per pixel format, and a
      // sixth render at the same moment fails without an error.
      {"Dot", 37, 23, 6, TileLayout::Grid, 5, RenderFormat::RGBA32Float, kFxColorPrimaries_Rec709,
       aeside::ShmPolicy::Auto},
      {"Nowhere", 128, 72, 2, TileLayout::Bands, 2, RenderFormat::RGBA16Float,
       kFxColorPrimaries_Rec709, aeside::ShmPolicy::Auto},
      {"", 64, 36, 4, TileLayout::Grid, 0, RenderFormat::RGBA32Float, kFxColorPrimaries_Rec2020,
       aeside::ShmPolicy::Auto},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("comp \"") + row.comp + "\" " + std::to_string(row.width) + "x" +
                 std::to_string(row.height) + " tiles " + std::to_string(row.tiles) + " " +
                 renderFormatName(row.format));
    server->setShmPolicy(row.shm);
    host->setColorPrimaries(row.primaries);
    local.setColorPrimaries(row.primaries);
    const ClipID remote = addLinkedClip(row.comp, row.width, row.height);
    const ClipID inProcess = addLinkedClip(row.comp, row.width, row.height, &local);
    RenderOptions options;
    options.tiles = row.tiles;
    options.layout = row.layout;
    options.threads = row.threads;
    options.format = row.format;
    const RenderedFrame a = host->renderFrame(remote, kServiceTime, options);
    const RenderedFrame b = local.renderFrame(inProcess, kServiceTime, options);
    ASSERT_TRUE(a.ok) << whyFailed(a);
    ASSERT_TRUE(b.ok) << whyFailed(b);
    ASSERT_EQ(a.tiles.size(), b.tiles.size());
    for (size_t t = 0; t < a.tiles.size(); ++t) {
      EXPECT_TRUE(a.tiles[t].ok && b.tiles[t].ok) << "tile " << t;
      EXPECT_EQ(a.tiles[t].sourceTile, b.tiles[t].sourceTile) << "tile " << t;
    }
    EXPECT_EQ(a.imageBounds, b.imageBounds);
    EXPECT_EQ(firstDifference(a.bytes, b.bytes, bytesPerPixel(row.format), a.width), "");
    // Not a frame of nothing: the picture has content (a card or the comp).
    EXPECT_NE(std::count(a.bytes.begin(), a.bytes.end(), 0), std::ptrdiff_t(a.bytes.size()));
    host->removeClip(remote);
    local.removeClip(inProcess);
  }
  // One service drew them all.
  const EffectServiceStatus status = service->status();
  EXPECT_EQ(status.starts, 1u);
  EXPECT_EQ(status.endings, 0u);
}

}  // namespace
