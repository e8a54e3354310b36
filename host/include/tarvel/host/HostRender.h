// Rendering frames of a clip, as the editor does for its viewer and its exports: for each frame
// the host asks the effect for a render state, hands it the clip's own picture as the source
// image, asks it for the destination image's bounds, splits the image into tiles and has the
// effect draw every tile, several tiles at once on threads of its own, into surface-backed
// destination tiles of the pixel format the caller chose. The caller gets the whole image back.
// The source image and the destination tiles are surfaces from the host's pools (one per size
// and format), handed out again frame after frame, as an editor's render pipeline does.
//
// Threads: HostModel::renderFrame may be called from any thread, also for one clip from
// several threads at once; each call starts and joins its own tile threads. The types here
// are plain values.
#pragma once

#include <tarvel/host/HostSurfaceTile.h>

#include <tarvel/fxplug/FxError.h>
#include <tarvel/fxplug/FxRect.h>
#include <tarvel/fxplug/FxTypes.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TarvelHost {

// What the effect answered for a render state.
struct RenderStateResult {
  bool ok = false;
  FxPluginStateData state;       // null when the effect gave none
  std::optional<FxError> error;  // set when the effect wrote one
};

enum class TileLayout {
  Bands,  // full-width horizontal bands, from the top of the image down
  Grid,   // columns x rows as near square as the count allows (columns >= rows), row by row
          // from the top left
};

// Splits `image` into `count` tiles (at least 1) that cover it exactly, without overlap. Fewer
// tiles come back when the image has fewer rows (or columns) than asked for; none for an empty
// image.
std::vector<FxRect> tileRects(FxRect image, std::uint32_t count, TileLayout layout);

struct RenderOptions {
  std::uint32_t tiles = 1;
  TileLayout layout = TileLayout::Bands;
  std::uint32_t threads = 1;  // tile threads at once; 0: one per tile
  RenderFormat format = RenderFormat::RGBA16Float;
  std::optional<std::uint64_t> deviceRegistryID{};  // the GPU of every tile; the first if none
  FxQuality quality = kFxQuality_HIGH;
  bool sourceSurface = true;  // false: the source image comes without a surface (a broken host)
};

struct TileRender {
  FxRect bounds;                     // the destination tile, y up
  std::optional<FxRect> sourceTile;  // sourceTileRect's answer; none when it answered NO
  bool ok = false;                   // renderDestinationImage answered YES
  std::optional<FxError> error;      // set when the effect wrote one
  double milliseconds = 0;           // sourceTileRect and renderDestinationImage of this tile
};

struct RenderStats {
  double stateMilliseconds = 0;  // the render state request
  double tilesMilliseconds = 0;  // from the first tile's start to the last tile's end
  double totalMilliseconds = 0;  // the whole call
};

// What one render did beyond its pixels, as the render counter saw it.
struct RenderTally {
  std::uint64_t fetches = 0;  // frames fetched from After Effects
  std::uint64_t hits = 0;     // tiles drawn from the frame cache
  std::uint64_t cards = 0;    // tiles that got a placeholder card
  std::string cardMessage;    // the last card's message; empty without a card
};

// Counts what the effect does during one render (tarvel-host counts its log lines). A host with
// a counter renders one frame at a time (its renderFrame calls and the viewer's), each between
// renderBegins and renderEnded, so that what the counter sees in between is that render's alone.
class RenderCounter {
 public:
  virtual ~RenderCounter() = default;
  virtual void renderBegins() = 0;
  virtual RenderTally renderEnded() = 0;
};

struct RenderedFrame {
  // The render state was made, the image bounds answered, and every tile drawn.
  bool ok = false;
  // What stopped the frame before its tiles ("no effect", "no render state", "no source
  // image", "no destination image rect"); empty once the tiles were rendered.
  std::string failure;
  RenderStateResult state;
  std::optional<FxError> imageRectError;  // destinationImageRect's error, when it wrote one
  FxRect imageBounds;
  std::int32_t width = 0;
  std::int32_t height = 0;
  RenderFormat format = RenderFormat::RGBA16Float;
  // The destination image in `format`, rows from the top of the image, bytesPerRow() apart;
  // the part of a tile that failed is zero.
  std::vector<std::uint8_t> bytes;
  std::vector<TileRender> tiles;  // in the order of tileRects
  RenderStats stats;
  std::optional<RenderTally> tally;  // set when the host has a render counter

  std::size_t bytesPerRow() const { return std::size_t(width) * bytesPerPixel(format); }
  // The image as R, G, B, A floats, rows from the top: halves widened exactly, 8-bit values
  // as c / 255 (B, G, R, A reordered).
  std::vector<float> floatPixels() const;
};

}  // namespace TarvelHost
