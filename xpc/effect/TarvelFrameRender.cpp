// The frame render: the host's tile renders. Each tile decodes the render state, takes the
// After Effects frame from the instance's one-frame cache, which finds it too when another
// instance has the same frame (TarvelFrameStore.h), or fetches it (the first tile of a frame
// doing so for all: the instance lock is held across the cache check and the fetch), or a
// placeholder card when there is no frame, and draws it (TarvelFrameDraw.h). A tile holds only
// a reference to the cached frame and draws from it outside the lock, beside the other tiles.
// A fetch that fails is shared the same way: the tiles that waited on it draw its card.
#include <tarvel/effect/TarvelCountedLines.h>
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelFrame.h>
#include <tarvel/effect/TarvelHostCall.h>
#include <tarvel/effect/TarvelRenderState.h>
#include <tarvel/effect/TarvelSlate.h>
#include "TarvelFrameDraw.h"

#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/surface/IOSurface.h>
#include <tarvel/wire/LinkPhrases.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Each side of a placeholder card is capped, which bounds a card at 8192 x 8192 x 16 bytes.
constexpr std::int32_t kMaxSlateSide = 8192;
constexpr std::size_t kFetchErrorBytes = 256;

// "%@|%@|%@/%@|%@|r%llu": comp, project, comp time value / timescale, generation, revision.
std::string frameCacheKey(const TarvelRenderState& state, std::uint64_t revision) {
  std::string key;
  key.reserve(state.comp.size() + state.project.size() + 64);
  key.append(state.comp).append("|").append(state.project).append("|");
  key.append(std::to_string(state.timeValue)).append("/").append(std::to_string(state.timeScale));
  key.append("|").append(std::to_string(state.generation));
  key.append("|r").append(std::to_string(revision));
  return key;
}

// One side of a card for an image from `low` to `high`: capped, and 0 (no card) when not
// positive. Taken in 64 bits: a hostile rectangle's extent does not fit in 32.
std::int32_t slateSide(std::int32_t low, std::int32_t high) {
  const std::int64_t extent = std::int64_t(high) - low;
  return std::int32_t(std::clamp<std::int64_t>(extent, 0, kMaxSlateSide));
}

// A card as big as the destination image, each side capped; null when none can be made.
TarvelFrameRef makeSlate(const FxRect& image, const std::string& comp, const char* errorText) {
  const std::int32_t width = slateSide(image.left, image.right);
  const std::int32_t height = slateSide(image.bottom, image.top);
  return TarvelMakeFrame(TarvelPixels(TarvelMakeSlate(width, height, comp, errorText)), width,
                         height);
}

}  // namespace

bool TarvelFCPPlugIn::destinationImageRect(FxRect* destinationImageRect,
                                           const FxImageTiles& sourceImages,
                                           const std::shared_ptr<FxImageTile>&,
                                           const FxPluginStateData&, CMTime, FxError* error) {
  return tarvelHostCall(error, TarvelHostError::none(), [&] {
    if (sourceImages.empty() || !sourceImages.front()) {
      Log::systemLog("No inputImages list");
      return false;
    }
    if (destinationImageRect != nullptr) {
      *destinationImageRect = sourceImages.front()->imagePixelBounds();
    }
    return true;
  });
}

bool TarvelFCPPlugIn::sourceTileRect(FxRect* sourceTileRect, uint32_t, const FxImageTiles&,
                                     FxRect destinationTileRect,
                                     const std::shared_ptr<FxImageTile>&, const FxPluginStateData&,
                                     CMTime, FxError* error) {
  return tarvelHostCall(error, TarvelHostError::none(), [&] {
    // The effect replaces its input, so the source tile it needs is the destination tile.
    if (sourceTileRect != nullptr) *sourceTileRect = destinationTileRect;
    return true;
  });
}

bool TarvelFCPPlugIn::renderDestinationImage(const std::shared_ptr<FxImageTile>& destinationImage,
                                             const FxImageTiles& sourceImages,
                                             const FxPluginStateData& pluginState,
                                             CMTime renderTime, FxError* error) {
  // Memory running out fails the render without an error object, as a picture or a tile buffer
  // that cannot be allocated does.
  return tarvelHostCall(error, TarvelHostError::none(), [&] {
    const std::shared_ptr<FxImageTile> source =
        sourceImages.empty() ? nullptr : sourceImages.front();
    // -1/0 stands for a media time that cannot be had.
    const CMTime noMedia{.value = -1, .timescale = 0};
    const CMTime sourceMedia = source ? source->mediaTime() : noMedia;
    const CMTime destinationMedia = destinationImage ? destinationImage->mediaTime() : noMedia;
    Log::systemLog("%s%p t=%lld/%d tiles=%lu srcMedia=%lld/%d dstMedia=%lld/%d", kTarvelLineTile,
                   static_cast<const void*>(this), static_cast<long long>(renderTime.value),
                   renderTime.timescale, static_cast<unsigned long>(sourceImages.size()),
                   static_cast<long long>(sourceMedia.value), sourceMedia.timescale,
                   static_cast<long long>(destinationMedia.value), destinationMedia.timescale);

    if (!pluginState || !source || !source->ioSurface() || !destinationImage ||
        !destinationImage->ioSurface()) {
      return TarvelHostError(kFxError_InvalidParameter, "Invalid plugin state received from host")
          .fail(error);
    }

    // Bytes that are no property list read like one without keys: no comp chosen.
    const TarvelRenderState state =
        TarvelDecodeRenderState(pluginState).value_or(TarvelRenderState{});
    const bool wide = state.wide == 1;
    const FxRect image = destinationImage->imagePixelBounds();

    TarvelFrameRef picture;
    std::string message;
    if (state.comp.empty()) {
      picture = makeSlate(image, std::string(), "");
      message = "no comp chosen";
    } else {
      {
        std::lock_guard lock(instanceLock_);
        if (watchComp() != state.comp) setWatchComp(state.comp);
        if (watchProject() != state.project) setWatchProject(state.project);
      }
      tarvelStartBumper();

      // seenRevision is read without the lock: a revision that moves during this render gives
      // the next render a new key.
      const std::string key = frameCacheKey(state, seenRevision());
      char fetchError[kFetchErrorBytes] = {};
      bool fetchFailed = false;
      // The frame a fetch pushes out of the cache goes after the lock is released: this may be
      // its last reference.
      TarvelFrameRef replaced;
      {
        std::lock_guard lock(instanceLock_);
        picture = frameCache_.lookup(key, &replaced);
        std::optional<std::string> sharedFailure;
        if (!picture) sharedFailure = frameCache_.recentFailure(key);
        if (sharedFailure) {
          // Another tile of this frame has just fetched in vain: its card, without a wait.
          std::snprintf(fetchError, sizeof fetchError, "%s", sharedFailure->c_str());
          fetchFailed = true;
        } else if (!picture) {
          FrameFetchInfo info;
          TarvelPixels pixels(TarvelFetchFrame(
              state.comp.c_str(), state.project.c_str(), state.timeValue, state.timeScale,
              static_cast<uint32_t>(state.fpsNumerator),
              static_cast<uint32_t>(state.fpsDenominator), &info, fetchError, sizeof fetchError));
          // A fetch that brought its frame reads kTarvelLineFetchOk after its key.
          Log::systemLog("%s%s -> %s %dx%d status=%d %.1f ms", kTarvelLineFetch, key.c_str(),
                         pixels ? "ok" : fetchError, info.width, info.height, info.status,
                         info.elapsedMs);
          picture = TarvelMakeFrame(std::move(pixels), info.width, info.height);
          if (picture) {
            replaced = frameCache_.store(key, std::move(picture), &picture);
            setRetryCount(0);
          } else {
            replaced = frameCache_.clear();
            frameCache_.rememberFailure(key, fetchError);
            fetchFailed = true;
            if (std::strstr(fetchError, kLinkPhraseDidNotAnswer) != nullptr) setRetryPending(true);
          }
        }
      }
      if (fetchFailed) {
        message = "comp \"" + state.comp + "\": " + fetchError;
        picture = makeSlate(image, state.comp, fetchError);
      }
    }

    if (!message.empty()) {
      Log::systemLog("%sinst=%p: %s", kTarvelLineCard, static_cast<const void*>(this),
                     message.c_str());
    }
    if (!picture) {
      FxSetPlugError(error, kFxError_RenderFailed, message);
      return false;
    }

    return TarvelDrawPicture(std::move(picture), *destinationImage, source->deviceRegistryID(),
                             static_cast<float>(state.brightness), wide) == TarvelDrawResult::Drawn;
  });
}
