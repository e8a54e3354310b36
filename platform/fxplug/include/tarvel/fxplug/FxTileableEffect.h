// The effect protocols: FxTileableEffect (parameters, render state, tile render) and
// FxAnalyzer (the analysis pass). The host calls them on its own threads, often several at
// once on one instance (see each call); they must never let an exception escape.
//
// The host makes an instance through the factory registered with FxPrincipal (the effect's
// initWithAPIManager), calls addParametersWithError for a new instance, then
// pluginInstanceAddedToDocument. A call an effect does not answer keeps the default here: it
// answers NO with kFxError_NotImplemented (notifications just return).
#pragma once

#include <tarvel/fxplug/FxError.h>
#include <tarvel/fxplug/FxImageTile.h>
#include <tarvel/fxplug/FxRect.h>
#include <tarvel/fxplug/FxTypes.h>

#include <tarvel/coremedia/CMTime.h>

#include <cstdint>
#include <memory>
#include <vector>

using FxImageTiles = std::vector<std::shared_ptr<FxImageTile>>;

class FxTileableEffect {
 public:
  virtual ~FxTileableEffect() = default;

  // Static properties; any thread, any time.
  virtual bool properties(FxProperties* properties, FxError* error) = 0;
  // Host thread, once for a new instance.
  virtual bool addParametersWithError(FxError* error) = 0;
  // Host thread, after a parameter changed (never while another call of this kind runs).
  virtual bool parameterChanged(uint32_t parameterID, CMTime time, FxError* error);
  // Host thread, once the instance belongs to a document.
  virtual void pluginInstanceAddedToDocument();
  // Render threads, in parallel.
  virtual bool pluginState(FxPluginStateData* pluginState, CMTime renderTime, FxQuality quality,
                           FxError* error) = 0;
  virtual bool destinationImageRect(FxRect* destinationImageRect, const FxImageTiles& sourceImages,
                                    const std::shared_ptr<FxImageTile>& destinationImage,
                                    const FxPluginStateData& pluginState, CMTime renderTime,
                                    FxError* error);
  virtual bool sourceTileRect(FxRect* sourceTileRect, uint32_t sourceImageIndex,
                              const FxImageTiles& sourceImages, FxRect destinationTileRect,
                              const std::shared_ptr<FxImageTile>& destinationImage,
                              const FxPluginStateData& pluginState, CMTime renderTime,
                              FxError* error);
  virtual bool renderDestinationImage(const std::shared_ptr<FxImageTile>& destinationImage,
                                      const FxImageTiles& sourceImages,
                                      const FxPluginStateData& pluginState, CMTime renderTime,
                                      FxError* error);
};

// The analysis pass, on the host's analysis thread, one call at a time per instance.
class FxAnalyzer {
 public:
  virtual ~FxAnalyzer() = default;

  virtual bool desiredAnalysisTimeRange(CMTimeRange* desiredRange, CMTimeRange inputTimeRange,
                                        FxError* error);
  virtual bool setupAnalysisForTimeRange(CMTimeRange timeRange, CMTime frameDuration,
                                         FxError* error);
  virtual bool analyzeFrame(const std::shared_ptr<FxImageTile>& frame, CMTime time, FxError* error);
  virtual bool cleanupAnalysis(FxError* error);
};
