// A test effect that records every host call it gets: which call, on which thread, and what it
// saw. Hooks let a test act from inside a call (write a parameter, start an analysis pass).
#pragma once

#include <tarvel/fxplug/FxPlug.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RecordedCall {
  std::string name;
  uint32_t parameterID = 0;
  std::thread::id thread;
  bool reentered = false;   // another recorded call was still running when this one began
  int32_t observedInt = 0;  // parameterChanged: the parameter's int value read inside the call
  CMTime time = kCMTimeInvalid;
};

class RecordingEffect final : public FxTileableEffect, public FxAnalyzer {
 public:
  explicit RecordingEffect(std::shared_ptr<PROAPIAccessing> apiManager);
  ~RecordingEffect() override;

  bool properties(FxProperties* properties, FxError* error) override;
  bool addParametersWithError(FxError* error) override;
  bool parameterChanged(uint32_t parameterID, CMTime time, FxError* error) override;
  void pluginInstanceAddedToDocument() override;
  bool pluginState(FxPluginStateData* state, CMTime renderTime, FxQuality quality,
                   FxError* error) override;

  bool desiredAnalysisTimeRange(CMTimeRange* desired, CMTimeRange offered, FxError* error) override;
  bool setupAnalysisForTimeRange(CMTimeRange range, CMTime frameDuration, FxError* error) override;
  bool analyzeFrame(const std::shared_ptr<FxImageTile>& frame, CMTime time,
                    FxError* error) override;
  bool cleanupAnalysis(FxError* error) override;

  std::vector<RecordedCall> calls() const;
  std::vector<std::string> callNames() const;

  std::shared_ptr<PROAPIAccessing> api() const { return api_.lock(); }

  // Hooks, set before the host calls.
  std::function<void(RecordingEffect&, uint32_t parameterID)> onParameterChanged;
  std::function<bool(CMTimeRange* desired)> onDesiredRange;
  // Sees each analysis frame inside analyzeFrame, whose answer it gives (YES without it).
  std::function<bool(const std::shared_ptr<FxImageTile>& frame)> onFrame;
  bool setupAnswer = true;
  // Where teardown ran, for tests of removal.
  static std::atomic<int> destroyed;
  static std::thread::id lastDestroyThread;

 private:
  void record(RecordedCall call);

  std::weak_ptr<PROAPIAccessing> api_;
  std::atomic<int> inCall_{0};
  mutable std::mutex mutex_;
  std::vector<RecordedCall> calls_;
};

// A factory for HostModel that also hands the made instance to `made`.
FxEffectFactory recordingFactory(std::shared_ptr<RecordingEffect>* made = nullptr);
