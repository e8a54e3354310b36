// Frame rendering of the host stand-in: render state, source image, image bounds, tiles on
// threads of the call's own, and the read-back of the destination tiles into one image.
#include <tarvel/host/HostRender.h>
#include "HostCore.h"

#include <tarvel/metal/MTLPixelConversion.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace TarvelHost {
namespace {

using Clock = std::chrono::steady_clock;

// The default end is evaluated at each call, so leaving it out measures up to now.
double millisecondsSince(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// Splits [begin, end) into `parts` runs, the k-th from begin + n k / parts.
std::int32_t splitPoint(std::int32_t begin, std::int64_t extent, std::int64_t k,
                        std::int64_t parts) {
  // An extent of 10 in 3 parts splits at 0, 3, 6 and 10. Neighbouring runs share their split
  // point, so there are no gaps or overlaps, and k = parts lands exactly on the end. The product
  // is formed in 64 bits.
  return std::int32_t(begin + extent * k / parts);
}

// Copies a destination tile's surface (rows from the tile's bottom up) into the image (rows
// from the top).
void readBackTile(const HostSurfaceTile& tile, const FxRect& image, std::size_t pixelBytes,
                  std::size_t imageRowBytes, std::uint8_t* imageBytes) {
  const auto surface = tile.ioSurface();
  const FxRect t = tile.tilePixelBounds();
  // A surface that cannot be locked leaves its part of the image as it was, which is zero in a
  // fresh frame.
  if (!surface || surface->lock(kIOSurfaceLockReadOnly) != kIOReturnSuccess) return;
  const auto* base = static_cast<const std::uint8_t*>(surface->baseAddress());
  const std::size_t rowBytes = std::size_t(t.width()) * pixelBytes;
  const std::size_t column = std::size_t(t.left - image.left) * pixelBytes;
  for (std::int32_t r = 0; r < t.height(); ++r) {
    const std::int32_t y = t.bottom + r;
    // Flips the row: in an image whose top is 1080, y = 1079 goes to row 0 and y = 0 to row 1079.
    const std::size_t imageRow = std::size_t(image.top - 1 - y);
    // Source rows are stepped by the surface's own bytesPerRow, which may include padding, while
    // just the tile's pixels are copied.
    std::memcpy(imageBytes + imageRow * imageRowBytes + column,
                base + std::size_t(r) * surface->bytesPerRow(), rowBytes);
  }
  (void)surface->unlock(kIOSurfaceLockReadOnly);
}

// The source image of a render on a pooled surface: the picture, rows from the top.
std::shared_ptr<HostSurfaceTile> pooledSourceTile(HostSurfacePools& pools,
                                                  const HostPicture& picture,
                                                  std::uint64_t deviceRegistryID, CMTime time) {
  // The pixel count must match the size exactly, or the row copies below would read past the end
  // of the picture.
  if (picture.width < 1 || picture.height < 1 ||
      picture.rgba.size() != std::size_t(picture.width) * std::size_t(picture.height) * 4) {
    return nullptr;
  }
  auto surface = pools.surface(std::uint32_t(picture.width), std::uint32_t(picture.height),
                               kCVPixelFormatType_128RGBAFloat);
  if (!surface || surface->lock(0) != kIOReturnSuccess) return nullptr;
  // Four 32-bit floats make 16 bytes per pixel, matching the surface format requested above.
  const std::size_t rowBytes = std::size_t(picture.width) * 16;
  auto* base = static_cast<std::byte*>(surface->baseAddress());
  for (std::int32_t y = 0; y < picture.height; ++y) {
    std::memcpy(base + std::size_t(y) * surface->bytesPerRow(),
                picture.rgba.data() + std::size_t(y) * std::size_t(picture.width) * 4, rowBytes);
  }
  (void)surface->unlock(0);
  // Image and tile bounds are the same, as this one tile covers the whole picture.
  const FxRect bounds{0, 0, picture.width, picture.height};
  return std::make_shared<HostSurfaceTile>(bounds, bounds, std::move(surface), deviceRegistryID,
                                           time, kFxImageOrigin_TopLeft);
}

// A destination tile of the image on a pooled surface, origin bottom-left; null for an empty
// tile or when no surface can be made.
std::shared_ptr<HostSurfaceTile> pooledDestinationTile(HostSurfacePools& pools, FxRect image,
                                                       FxRect tile, RenderFormat format,
                                                       std::uint64_t deviceRegistryID,
                                                       CMTime time) {
  if (tile.width() < 1 || tile.height() < 1) return nullptr;
  auto surface = pools.surface(std::uint32_t(tile.width()), std::uint32_t(tile.height()),
                               surfacePixelFormat(format));
  if (!surface) return nullptr;
  return std::make_shared<HostSurfaceTile>(image, tile, std::move(surface), deviceRegistryID, time,
                                           kFxImageOrigin_BottomLeft);
}

}  // namespace

// Cuts the image into rects that cover it without overlap, from the top row down and from left to
// right. Outside Grid the tiles are full-width strips. A count of 0 is taken as 1, and an empty
// image gives no rects.
std::vector<FxRect> tileRects(FxRect image, std::uint32_t count, TileLayout layout) {
  std::vector<FxRect> rects;
  // Widened first, because the difference of two 32-bit edges can overflow 32 bits.
  const std::int64_t width = std::int64_t(image.right) - image.left;
  const std::int64_t height = std::int64_t(image.top) - image.bottom;
  if (width < 1 || height < 1) return rects;
  std::int64_t columns = 1;
  std::int64_t rows = std::max<std::uint32_t>(count, 1);
  if (layout == TileLayout::Grid) {
    const std::int64_t n = rows;
    rows = 1;
    // Finds the largest divisor not above the square root, for a grid as near to square as the
    // count allows: 12 gives 3 rows of 4, 6 gives 2 rows of 3, and a prime such as 7 gives one row
    // of 7.
    for (std::int64_t r = 1; r * r <= n; ++r) {
      if (n % r == 0) rows = r;
    }
    columns = n / rows;
  }
  // No tile may be thinner than a pixel, so fewer rects than asked for can come back: 5 strips of
  // an image 2 pixels high become 2.
  rows = std::min(rows, height);
  columns = std::min(columns, width);
  for (std::int64_t row = 0; row < rows; ++row) {
    // Row 0 is the top of the image.
    const std::int32_t top = splitPoint(image.top, -height, row, rows);
    // The negative extent walks downward from the top edge. With a top of 10, a height of 10 and 3
    // rows, the edges are 10, 7, 4 and 0.
    const std::int32_t bottom = splitPoint(image.top, -height, row + 1, rows);
    for (std::int64_t column = 0; column < columns; ++column) {
      rects.push_back(FxRect{splitPoint(image.left, width, column, columns), bottom,
                             splitPoint(image.left, width, column + 1, columns), top});
    }
  }
  return rects;
}

// Converts to RGBA floats whatever the frame's format. If the bytes are too few for the size, as
// in a render that failed early, the result is all zeros.
std::vector<float> RenderedFrame::floatPixels() const {
  const std::size_t pixels = std::size_t(std::max(width, 0)) * std::size_t(std::max(height, 0));
  std::vector<float> out(pixels * 4);
  if (bytes.size() < pixels * bytesPerPixel(format)) return out;
  const std::uint8_t* in = bytes.data();
  for (std::size_t i = 0; i < pixels; ++i) {
    float* rgba = out.data() + i * 4;
    switch (format) {
      case RenderFormat::RGBA32Float:
        std::memcpy(rgba, in + i * 16, 16);
        break;
      case RenderFormat::RGBA16Float:
        for (int c = 0; c < 4; ++c) {
          std::uint16_t half;
          // Copied out bytewise, since the byte buffer promises no alignment for 16-bit reads.
          std::memcpy(&half, in + i * 8 + std::size_t(c) * 2, 2);
          rgba[c] = MTLHalfToFloat(half);
        }
        break;
      case RenderFormat::BGRA8Unorm:
        // Blue is stored first, so the red and blue bytes change places; the bytes 0, 0, 255, 255
        // become opaque red.
        rgba[0] = float(in[i * 4 + 2]) / 255.0f;
        rgba[1] = float(in[i * 4 + 1]) / 255.0f;
        rgba[2] = float(in[i * 4 + 0]) / 255.0f;
        rgba[3] = float(in[i * 4 + 3]) / 255.0f;
        break;
    }
  }
  return out;
}

// With a counter set, renders take turns, so that a tally covers one frame and not its neighbours.
// Without one, they may overlap freely.
RenderedFrame HostModel::renderFrame(ClipID clipID, CMTime renderTime,
                                     const RenderOptions& options) {
  std::shared_ptr<RenderCounter> counter;
  {
    std::lock_guard lock(core_->mutex);
    // The local reference keeps this counter alive for the whole render, even if setRenderCounter
    // replaces it while this call waits for its turn.
    counter = core_->renderCounter;
  }
  if (!counter) return renderUncounted(clipID, renderTime, options);
  std::lock_guard turn(core_->renderTurn);
  counter->renderBegins();
  RenderedFrame frame = renderUncounted(clipID, renderTime, options);
  frame.tally = counter->renderEnded();
  return frame;
}

// Runs the stages in order: render state, source image, destination bounds, tiles, read-back. Each
// of the first three can end the frame early with a failure text. A tile that fails does not stop
// the others.
RenderedFrame HostModel::renderUncounted(ClipID clipID, CMTime renderTime,
                                         const RenderOptions& options) {
  const Clock::time_point start = Clock::now();
  RenderedFrame frame;
  frame.format = options.format;
  const std::shared_ptr<FxTileableEffect> instance = effect(clipID);
  ClipSettings settings;
  {
    std::lock_guard lock(core_->mutex);
    const auto it = core_->clips.find(clipID);
    // A copy, so a setTiming call during the render cannot change which source frame this one
    // uses.
    if (it != core_->clips.end()) settings = it->second->settings;
  }
  if (!instance) {
    frame.failure = "no effect";
    return frame;
  }

  frame.state = requestRenderState(clipID, renderTime, options.quality);
  frame.stats.stateMilliseconds = millisecondsSince(start);
  if (!frame.state.ok || !frame.state.state) {
    frame.failure = "no render state";
    return frame;
  }

  // The source image: the clip's picture of this frame, on a surface of the tiles' GPU.
  const std::uint64_t device = options.deviceRegistryID.value_or(defaultDeviceRegistryID());
  // Source time counts from the clip's start on the timeline. With a start of 10 s and 25 fps,
  // rendering 12 s asks for input time 2 s, which is frame 50.
  const CMTime inputTime = CMTimeSubtract(renderTime, settings.timing.timelineStart);
  const ClipFrameRequest request{settings.timing.frameIndexAt(inputTime), renderTime, inputTime};
  std::shared_ptr<FxImageTile> provided;
  std::shared_ptr<const HostPicture> picture;
  try {
    if (settings.pictures) {
      provided = settings.pictures(request);
      // A tile that merely wraps a picture in memory is unwrapped, so that its pixels can be put
      // on a surface below.
      if (auto hostTile = std::dynamic_pointer_cast<HostImageTile>(provided)) {
        picture = hostTile->picture();
      }
    } else {
      picture = std::make_shared<const HostPicture>(
          makeTestPicture(settings.pictureWidth, settings.pictureHeight, request.frameIndex));
    }
  } catch (...) {
    std::lock_guard lock(core_->mutex);
    // The exception ends here; with nothing provided, the render then stops at the missing source
    // image.
    core_->violationLocked("the clip's picture source threw");
  }
  std::shared_ptr<FxImageTile> source;
  // A tile that brings its own surface wins and is rewrapped with this render's device ID. Next
  // comes the picture, pooled or in memory as the options ask, and last the tile as it was
  // provided. If no pooled surface can be had, there is no fallback to memory.
  if (provided && provided->ioSurface()) {
    source = std::make_shared<HostSurfaceTile>(
        provided->imagePixelBounds(), provided->tilePixelBounds(), provided->ioSurface(), device,
        provided->mediaTime(), provided->imageOrigin());
  } else if (picture && options.sourceSurface) {
    source = pooledSourceTile(core_->surfacePools, *picture, device, inputTime);
  } else if (picture) {
    source = std::make_shared<HostImageTile>(picture, inputTime, kFxImageOrigin_TopLeft, device);
  } else {
    source = provided;
  }
  if (!source) {
    frame.failure = "no source image";
    return frame;
  }
  const FxImageTiles sources{source};

  FxError rectError;
  bool rectOk = false;
  try {
    // Asked once, before any tile, because the rects are cut from the bounds it returns.
    rectOk = instance->destinationImageRect(&frame.imageBounds, sources, nullptr, frame.state.state,
                                            renderTime, &rectError);
  } catch (...) {
    std::lock_guard lock(core_->mutex);
    core_->violationLocked("destinationImageRect threw");
  }
  if (!rectError.domain.empty()) frame.imageRectError = rectError;
  if (!rectOk) {
    frame.failure = "no destination image rect";
    return frame;
  }
  frame.width = std::max(frame.imageBounds.width(), 0);
  frame.height = std::max(frame.imageBounds.height(), 0);
  const std::vector<FxRect> rects = tileRects(frame.imageBounds, options.tiles, options.layout);
  if (rects.empty()) {
    frame.failure = "empty destination image";
    return frame;
  }

  // Both lists get their full size before the threads start. Each thread then writes just the
  // slots it drew, and nothing is reallocated under it.
  frame.tiles.resize(rects.size());
  std::vector<std::shared_ptr<HostSurfaceTile>> destinations(rects.size());
  std::atomic<std::size_t> next{0};
  auto renderTiles = [&] {
    for (std::size_t i = next++; i < rects.size(); i = next++) {
      const Clock::time_point tileStart = Clock::now();
      TileRender& result = frame.tiles[i];
      result.bounds = rects[i];
      destinations[i] = pooledDestinationTile(core_->surfacePools, frame.imageBounds, rects[i],
                                              options.format, device, renderTime);
      // Without a surface this tile is skipped, and the worker goes on to the next one.
      if (!destinations[i]) continue;
      FxError error;
      try {
        FxRect needed;
        // The rect is recorded for the caller but does not narrow the input: the render call below
        // gets the whole source either way.
        if (instance->sourceTileRect(&needed, 0, sources, rects[i], destinations[i],
                                     frame.state.state, renderTime, &error)) {
          result.sourceTile = needed;
        }
        // Cleared so that an error from sourceTileRect is not reported as one from the render.
        error = FxError{};
        result.ok = instance->renderDestinationImage(destinations[i], sources, frame.state.state,
                                                     renderTime, &error);
      } catch (...) {
        result.ok = false;
        std::lock_guard lock(core_->mutex);
        core_->violationLocked("renderDestinationImage threw");
      }
      if (!error.domain.empty()) result.error = error;
      result.milliseconds = millisecondsSince(tileStart);
    }
  };
  const Clock::time_point tilesStart = Clock::now();
  // Zero asks for one thread per tile, and more threads than tiles would find no work, so 8
  // threads for 4 tiles become 4.
  const std::size_t threads =
      std::min<std::size_t>(options.threads == 0 ? rects.size() : options.threads, rects.size());
  std::vector<std::thread> workers;
  try {
    // Starts at 1 because the calling thread is a renderer too: 4 threads mean 3 workers. The
    // catch sits inside the function so that workers already started are still joined.
    for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(renderTiles);
  } catch (const std::system_error&) {
    // No more threads: the calling thread renders what the others do not.
  }
  renderTiles();
  // The tile results and destinations may be read just after these joins, since the workers write
  // them without a lock.
  for (std::thread& worker : workers) worker.join();
  frame.stats.tilesMilliseconds = millisecondsSince(tilesStart);

  const std::size_t pixelBytes = bytesPerPixel(options.format);
  frame.bytes.assign(frame.bytesPerRow() * std::size_t(frame.height), 0);
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    // A tile that failed stays zero: its pooled surface may still hold an earlier frame.
    if (destinations[i] && frame.tiles[i].ok) {
      readBackTile(*destinations[i], frame.imageBounds, pixelBytes, frame.bytesPerRow(),
                   frame.bytes.data());
    }
  }
  // One failed tile fails the frame, though its bytes still hold the tiles that succeeded.
  frame.ok =
      std::all_of(frame.tiles.begin(), frame.tiles.end(), [](const TileRender& t) { return t.ok; });
  frame.stats.totalMilliseconds = millisecondsSince(start);
  return frame;
}

}  // namespace TarvelHost
