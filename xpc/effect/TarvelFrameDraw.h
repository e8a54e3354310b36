// The draw step of the frame render: borrows a command queue of the Metal device cache for the
// source image's GPU and the destination's pixel format, resamples and converts the picture
// onto the destination tile (TarvelTileResample.h), uploads the result as an RGBA32Float
// texture and draws it with the picture pipeline into the destination tile's texture (cleared
// to orange first, so a tile the draw missed shows), then waits for the GPU and gives the
// queue back.
//
// Threads: any render thread, any number at once; the queue pool is guarded by the cache.
// Nothing here touches an effect instance or takes its lock.
#pragma once

#include <tarvel/effect/TarvelFrame.h>

#include <tarvel/fxplug/FxImageTile.h>

#include <cstdint>

enum class TarvelDrawResult {
  Drawn,
  NoQueue,  // every command queue of the (device, format) pair is lent out, or no such device
  Failed,   // the tile buffer, a texture, the encoder or the GPU work failed
};

// Takes a reference to the picture (not null) and lets it go once the picture is uploaded. On
// every path, a throw included, the borrowed queue goes back to the cache with no work left
// pending on it. Memory running out in the device's objects throws std::bad_alloc, which the
// render's host boundary answers.
[[nodiscard]] TarvelDrawResult TarvelDrawPicture(TarvelFrameRef picture,
                                                 const FxImageTile& destination,
                                                 std::uint64_t sourceRegistryID, float brightness,
                                                 bool wide);
