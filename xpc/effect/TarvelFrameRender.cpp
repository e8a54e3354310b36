// The frame render: the host's tile renders. Each tile decodes the render state, takes the
// After Effects frame from the instance's one-frame cache (or fetches it, the first tile of a
// frame doing so for all: the instance lock is held across the cache check, the fetch and the
// copy), or a placeholder card when there is no frame, and draws it (TarvelFrameDraw.h).
#include "TarvelFCPPlugIn.h"
#include "TarvelFrameDraw.h"
#include "TarvelHostCall.h"
#include "TarvelPicture.h"
#include "TarvelRenderState.h"
#include "TarvelSlate.h"

#include <IOSurface.h>
#include <ParallelCopy.h>
#include <SystemLog.h>
#include <TarvelFrameClient.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

// A card as big as the destination image, each side capped.
TarvelPicture makeSlate(const FxRect& image, const std::string& comp, const char* errorText) {
  const std::int32_t width = std::min(image.width(), kMaxSlateSide);
  const std::int32_t height = std::min(image.height(), kMaxSlateSide);
  TarvelPicture card;
  card.pixels.reset(TarvelMakeSlate(width, height, comp, errorText));
  if (card.pixels) {
    card.width = width;
    card.height = height;
  }
  return card;
}

// A private copy of frameW x frameH pixels; empty when the block cannot be had. Every tile of
// a frame makes this copy in turn under the instance lock, so a big frame is copied on a few
// threads at once: the lock is then held for a fraction of one memcpy.
TarvelPicture copyFrame(const float* pixels, std::int32_t width, std::int32_t height) {
  TarvelPicture copy;
  if (pixels == nullptr || width < 1 || height < 1) return copy;
  const std::size_t bytes = std::size_t(width) * std::size_t(height) * kTarvelPixelBytes;
  copy.pixels.reset(static_cast<float*>(std::malloc(bytes)));
  if (!copy.pixels) return copy;
  Tarvel::copyFrameBytes(copy.pixels.get(), pixels, bytes);
  copy.width = width;
  copy.height = height;
  return copy;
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
                                     const std::shared_ptr<FxImageTile>&,
                                     const FxPluginStateData&, CMTime, FxError* error) {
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
    Log::systemLog("TARVELFCP render inst=%p t=%lld/%d tiles=%lu srcMedia=%lld/%d dstMedia=%lld/%d",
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
    const TarvelRenderState state = TarvelDecodeRenderState(pluginState).value_or(TarvelRenderState{});
    const bool wide = state.wide == 1;
    const FxRect image = destinationImage->imagePixelBounds();

    TarvelPicture picture;
    std::string message;
    bool copyFailed = false;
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
      {
        std::lock_guard lock(instanceLock_);
        if (frameKey() != key) {
          FrameFetchInfo info;
          TarvelPixels frame(TarvelFetchFrame(
              state.comp.c_str(), state.project.c_str(), state.timeValue, state.timeScale,
              static_cast<uint32_t>(state.fpsNumerator), static_cast<uint32_t>(state.fpsDenominator),
              &info, fetchError, sizeof fetchError));
          Log::systemLog("TARVELFCP fetch %s -> %s %dx%d status=%d %.1f ms", key.c_str(),
                         frame ? "ok" : fetchError, info.width, info.height, info.status,
                         info.elapsedMs);
          // The new key is copied before the cache changes, so the four fields change together.
          TarvelOptionalString newKey;
          if (frame) newKey = key;
          std::free(framePixels());
          setFramePixels(frame.release());
          const bool fetched = framePixels() != nullptr;
          setFrameW(fetched ? info.width : 0);
          setFrameH(fetched ? info.height : 0);
          setFrameKey(std::move(newKey));
          if (fetched) {
            setRetryCount(0);
          } else {
            fetchFailed = true;
            if (std::strstr(fetchError, "did not answer") != nullptr) setRetryPending(true);
          }
        }
        if (!fetchFailed && framePixels() != nullptr) {
          picture = copyFrame(framePixels(), frameW(), frameH());
          copyFailed = !picture;
        }
      }
      if (fetchFailed) {
        message = "comp \"" + state.comp + "\": " + fetchError;
        picture = makeSlate(image, state.comp, fetchError);
      }
    }

    if (!message.empty()) {
      Log::systemLog("TARVELFCP render slate inst=%p: %s", static_cast<const void*>(this),
                     message.c_str());
    }
    if (!picture) {
      // A copy that could not be allocated is not the host's business: no error object then.
      if (!copyFailed && !message.empty()) FxSetPlugError(error, kFxError_RenderFailed, message);
      return false;
    }

    return TarvelDrawPicture(std::move(picture), *destinationImage, source->deviceRegistryID(),
                             static_cast<float>(state.brightness), wide) == TarvelDrawResult::Drawn;
  });
}
