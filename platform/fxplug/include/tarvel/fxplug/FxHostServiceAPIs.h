// The host's timing, colour, undo, parameter-action and analysis protocols.
#pragma once

#include <tarvel/fxplug/FxError.h>
#include <tarvel/fxplug/FxTypes.h>
#include <tarvel/fxplug/PROAPIAccessing.h>

#include <tarvel/coremedia/CMTime.h>

#include <cstdint>
#include <string>

class FxTileableEffect;

// Times of the clip the effect sits on, as plain time values. Timeline times are on the host's
// timeline; input times count from the start of the effect's input.
class FxTimingAPI_v4 : public FxHostAPI {
 public:
  static constexpr const char* kProtocolName = "FxTimingAPI_v4";

  virtual void inputTime(CMTime* inputTime, CMTime fromTimelineTime) = 0;
  virtual void timelineTime(CMTime* timelineTime, CMTime fromInputTime) = 0;
  virtual void startTimeOfInputToFilter(CMTime* startTime) = 0;
  virtual void startTimeForEffect(CMTime* startTime) = 0;
  virtual void durationTimeOfInputToFilter(CMTime* duration) = 0;
  virtual void durationTimeForEffect(CMTime* duration) = 0;
  virtual void frameDuration(CMTime* frameDuration) = 0;
  virtual void inPointTimeOfTimelineForEffect(CMTime* inPoint) = 0;
  virtual void outPointTimeOfTimelineForEffect(CMTime* outPoint) = 0;
  // The timeline's frame rate, numerator / denominator frames per second.
  virtual uint64_t timelineFpsNumeratorForEffect(const FxTileableEffect* effect) = 0;
  virtual uint64_t timelineFpsDenominatorForEffect(const FxTileableEffect* effect) = 0;
};

class FxColorGamutAPI_v2 : public FxHostAPI {
 public:
  static constexpr const char* kProtocolName = "FxColorGamutAPI_v2";

  // kFxColorPrimaries_Rec2020 (1) means Rec. 2020.
  virtual FxColorPrimaries colorPrimaries() = 0;
};

// Parameter changes made between a start that answered YES and its end form one undo step.
class FxUndoAPI : public FxHostAPI {
 public:
  static constexpr const char* kProtocolName = "FxUndoAPI";

  // Answers whether a group opened; send endUndoGroup only then.
  [[nodiscard]] virtual bool startUndoGroup(const std::string& name) = 0;
  virtual void endUndoGroup() = 0;
};

// Lets the effect read and write its parameters from a thread of its own, between startAction
// and endAction, at the host time currentTime gives.
class FxCustomParameterActionAPI_v4 : public FxHostAPI {
 public:
  static constexpr const char* kProtocolName = "FxCustomParameterActionAPI_v4";

  virtual void startAction(FxTileableEffect* effect) = 0;
  virtual void endAction(FxTileableEffect* effect) = 0;
  virtual CMTime currentTime() = 0;
};

// Analysis passes: once the host accepts a start, it calls the effect's FxAnalyzer methods in
// order (desired range, setup, one frame at a time, cleanup) on a thread of its own.
class FxAnalysisAPI : public FxHostAPI {
 public:
  static constexpr const char* kProtocolName = "FxAnalysisAPI";

  // Answers whether the host accepted the pass; an error may say why not.
  [[nodiscard]] virtual bool startForwardAnalysis(FxAnalysisLocation location, FxError* error) = 0;
  // The state of this effect's analysis, only for the log (values are the host's).
  virtual uint64_t analysisStateForEffect() = 0;
};
