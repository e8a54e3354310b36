// A benchmark-only effect that times the host's API from inside an effect instance: its render
// state is a batch of parameter reads (ProbeBatch.h), each timed on the monotonic clock where
// the effect makes it. The same class runs in the host's process (the peer) and in the probe
// service (TarvelBenchProbeService), so both are timed by the same code.
//
// Threads: pluginState may run on several render threads at once; each call times its own batch
// and shares nothing with the others.
#pragma once

#include <tarvel/fxplug/FxTileableEffect.h>
#include <tarvel/fxplug/PROAPIAccessing.h>

#include <memory>

class ProbeEffect final : public FxTileableEffect {
 public:
  static constexpr const char* kClassName = "TarvelBenchProbe";

  explicit ProbeEffect(std::shared_ptr<PROAPIAccessing> apiManager);

  bool properties(FxProperties* properties, FxError* error) override;
  // The one int parameter every read asks for.
  bool addParametersWithError(FxError* error) override;
  // Times one batch of the calls that renderTime.value names (ProbeBatch::ProbeCall).
  bool pluginState(FxPluginStateData* pluginState, CMTime renderTime, FxQuality quality,
                   FxError* error) override;

 private:
  const std::shared_ptr<PROAPIAccessing> apiManager_;
};
