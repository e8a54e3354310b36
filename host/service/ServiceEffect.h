// The host's object for one effect instance that lives in the service: it forwards every call
// of the effect protocols across, its tiles as their surfaces, and fails each call at once with
// an error while the service that held the instance has ended.
//
// Threads: any, several calls at once (as the host calls an effect); the bound connection is
// read under a mutex of its own, never held while the service is called.
#pragma once

#include "EffectServiceImpl.h"

#include <tarvel/host/RecoverableEffect.h>

#include <tarvel/fxplug/FxTileableEffect.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace TarvelHost {

class ServiceEffect final : public FxTileableEffect,
                            public FxAnalyzer,
                            public RecoverableEffect,
                            public std::enable_shared_from_this<ServiceEffect> {
 public:
  ServiceEffect(std::shared_ptr<EffectService::Impl> service,
                std::shared_ptr<PROAPIAccessing> apiManager);
  // Releases the instance in the service (when it still runs).
  ~ServiceEffect() override;

  // Registers with the service and makes the instance there; false with the reason when not.
  bool create(std::string* reason);
  uint64_t instanceID() const { return id_; }
  const std::shared_ptr<PROAPIAccessing>& apiManager() const { return apiManager_; }

  bool instanceLost() const override;
  bool recreateInstance(std::string* reason, bool* noService) override;

  bool properties(FxProperties* properties, FxError* error) override;
  bool addParametersWithError(FxError* error) override;
  bool parameterChanged(uint32_t parameterID, CMTime time, FxError* error) override;
  void pluginInstanceAddedToDocument() override;
  bool pluginState(FxPluginStateData* pluginState, CMTime renderTime, FxQuality quality,
                   FxError* error) override;
  bool destinationImageRect(FxRect* destinationImageRect, const FxImageTiles& sourceImages,
                            const std::shared_ptr<FxImageTile>& destinationImage,
                            const FxPluginStateData& pluginState, CMTime renderTime,
                            FxError* error) override;
  bool sourceTileRect(FxRect* sourceTileRect, uint32_t sourceImageIndex,
                      const FxImageTiles& sourceImages, FxRect destinationTileRect,
                      const std::shared_ptr<FxImageTile>& destinationImage,
                      const FxPluginStateData& pluginState, CMTime renderTime,
                      FxError* error) override;
  bool renderDestinationImage(const std::shared_ptr<FxImageTile>& destinationImage,
                              const FxImageTiles& sourceImages,
                              const FxPluginStateData& pluginState, CMTime renderTime,
                              FxError* error) override;
  bool desiredAnalysisTimeRange(CMTimeRange* desiredRange, CMTimeRange inputTimeRange,
                                FxError* error) override;
  bool setupAnalysisForTimeRange(CMTimeRange timeRange, CMTime frameDuration,
                                 FxError* error) override;
  bool analyzeFrame(const std::shared_ptr<FxImageTile>& frame, CMTime time,
                    FxError* error) override;
  bool cleanupAnalysis(FxError* error) override;

 private:
  // Calls the instance in the service it was made in; the failure's reason when it cannot.
  FxCallResult call(FxWireOp op, const FxWireArgs& args, std::span<const int> fds = {});
  bool makeIn(const std::shared_ptr<ServiceConnection>& connection, std::string* reason);

  const std::shared_ptr<EffectService::Impl> service_;
  const std::shared_ptr<PROAPIAccessing> apiManager_;
  uint64_t id_ = 0;
  mutable std::mutex mutex_;
  std::shared_ptr<ServiceConnection> bound_;  // where the instance lives; null before create
};

}  // namespace TarvelHost
