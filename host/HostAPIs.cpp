// The host API objects a clip hands its effect: thin adapters that forward to the core. Each
// refers to the core without owning it; once the host is gone every call fails.
#include "HostCore.h"

#include <tarvel/fxplug/FxHostServiceAPIs.h>
#include <tarvel/fxplug/FxParameterAPIs.h>

#include <type_traits>

namespace TarvelHost {

// Never destroyed: an effect's bump may still ask for an API on a worker thread while the
// process exits and its static objects go.
const std::vector<std::string>& hostProtocolNames() {
  // The order must follow ProtocolIndex. apiForProtocol() uses a name's position both as the index
  // into apis_ and as the ProtocolIndex it asks the core about, so moving one entry here would
  // hand out an object of another API.
  static const auto* const names = new std::vector<std::string>{
      FxParameterCreationAPI_v5::kProtocolName,
      FxParameterRetrievalAPI_v6::kProtocolName,
      FxParameterSettingAPI_v5::kProtocolName,
      FxTimingAPI_v4::kProtocolName,
      FxColorGamutAPI_v2::kProtocolName,
      FxDynamicParameterAPI_v3::kProtocolName,
      FxUndoAPI::kProtocolName,
      FxCustomParameterActionAPI_v4::kProtocolName,
      FxAnalysisAPI::kProtocolName,
  };
  return *names;
}

namespace {

using Core = HostModel::Core;

// What every adapter holds: the core (not owned) and its clip.
struct ClipLink {
  // Weak, so that an API object an effect still holds does not keep the core alive. Each call
  // locks it and holds a strong reference only until that call returns.
  std::weak_ptr<Core> core;
  ClipID clip;
};

// Builds a HostParameter in steps: declared() fills the common fields, the slider and popup paths
// add their own, and add() moves the result to the core. The returned bool is false when the core
// is gone or refuses the parameter.
class ParameterCreation final : public FxParameterCreationAPI_v5 {
 public:
  explicit ParameterCreation(ClipLink link) : link_(std::move(link)) {}

  bool addFloatSliderWithName(const std::string& name, uint32_t parameterID, double defaultValue,
                              double parameterMin, double parameterMax, double sliderMin,
                              double sliderMax, double delta, FxParameterFlags flags) override {
    return addSlider(declared(name, parameterID, ParameterKind::FloatSlider, flags, defaultValue),
                     parameterMin, parameterMax, sliderMin, sliderMax, delta);
  }

  bool addIntSliderWithName(const std::string& name, uint32_t parameterID, int32_t defaultValue,
                            int32_t parameterMin, int32_t parameterMax, int32_t sliderMin,
                            int32_t sliderMax, int32_t delta, FxParameterFlags flags) override {
    // The default stays an int32_t while the range and step widen to double: a default of 5 in a
    // range of 0 to 10 is kept as the integer 5 with limits 0.0 and 10.0.
    return addSlider(declared(name, parameterID, ParameterKind::IntSlider, flags, defaultValue),
                     parameterMin, parameterMax, sliderMin, sliderMax, delta);
  }

  bool addStringParameterWithName(const std::string& name, uint32_t parameterID,
                                  const std::string& defaultValue,
                                  FxParameterFlags flags) override {
    return add(declared(name, parameterID, ParameterKind::String, flags, defaultValue));
  }

  bool addPopupMenuWithName(const std::string& name, uint32_t parameterID, int32_t defaultValue,
                            const std::vector<std::string>& menuEntries,
                            FxParameterFlags flags) override {
    HostParameter p = declared(name, parameterID, ParameterKind::PopupMenu, flags, defaultValue);
    p.entries = menuEntries;
    return add(std::move(p));
  }

 private:
  // What every kind declares; the default keeps the type it came in (int32_t or double).
  static HostParameter declared(const std::string& name, uint32_t parameterID, ParameterKind kind,
                                FxParameterFlags flags, ParameterValue defaultValue) {
    HostParameter p;
    p.id = parameterID;
    p.name = name;
    p.kind = kind;
    p.flags = flags;
    p.defaultValue = std::move(defaultValue);
    return p;
  }
  // Int sliders' ranges and step are whole numbers, which a double holds exactly.
  bool addSlider(HostParameter p, double parameterMin, double parameterMax, double sliderMin,
                 double sliderMax, double delta) {
    p.minimum = parameterMin;
    p.maximum = parameterMax;
    p.sliderMinimum = sliderMin;
    p.sliderMaximum = sliderMax;
    p.delta = delta;
    return add(std::move(p));
  }
  // With the core gone the && stops before the move, and the declaration is simply dropped.
  bool add(HostParameter p) {
    const auto core = link_.core.lock();
    return core && core->addParameter(link_.clip, std::move(p));
  }
  ClipLink link_;
};

// The getters share get(), which fetches the stored variant and accepts only the exact type asked
// for. The CMTime arguments are not passed on, so the time given has no influence on the value
// read.
class ParameterRetrieval final : public FxParameterRetrievalAPI_v6 {
 public:
  explicit ParameterRetrieval(ClipLink link) : link_(std::move(link)) {}

  bool getIntValue(int32_t* value, uint32_t parameterID, CMTime) override {
    return get<int32_t>(value, parameterID);
  }

  bool getFloatValue(double* value, uint32_t parameterID, CMTime) override {
    return get<double>(value, parameterID);
  }

  bool getStringParameterValue(std::optional<std::string>* value, uint32_t parameterID) override {
    // The one case where the held type and the output type differ: a std::string is moved into the
    // caller's optional. That is why get() has two template parameters.
    return get<std::string>(value, parameterID);
  }

 private:
  // The value as `T`; false when there is none or it holds another type.
  template <typename T, typename Out>
  bool get(Out* value, uint32_t parameterID) {
    ParameterValue v;
    // A null output ends the call before the core is asked. The caller's value is written only on
    // success, so after false it still holds what it held before.
    if (value == nullptr || !read(parameterID, &v, std::is_same_v<T, std::string>)) return false;
    // No conversion takes place: a parameter that holds the int32_t 3 makes getFloatValue return
    // false, not 3.0.
    T* held = std::get_if<T>(&v);
    if (held == nullptr) return false;
    *value = std::move(*held);
    return true;
  }
  bool read(uint32_t parameterID, ParameterValue* v, bool isString) {
    const auto core = link_.core.lock();
    return core && core->readValue(link_.clip, parameterID, v, isString);
  }
  ClipLink link_;
};

// Each setter passes the value on in its own type, together with its own name as text, so the core
// can tell which call a write came from.
class ParameterSetting final : public FxParameterSettingAPI_v5 {
 public:
  explicit ParameterSetting(ClipLink link) : link_(std::move(link)) {}

  bool setIntValue(int32_t value, uint32_t parameterID, CMTime time) override {
    const auto core = link_.core.lock();
    return core && core->writeValue(link_.clip, parameterID, value, time, "setIntValue");
  }
  bool setFloatValue(double value, uint32_t parameterID, CMTime time) override {
    const auto core = link_.core.lock();
    return core && core->writeValue(link_.clip, parameterID, value, time, "setFloatValue");
  }
  bool setStringParameterValue(const std::string& value, uint32_t parameterID) override {
    const auto core = link_.core.lock();
    // This setter has no time argument, so the write is made at the playhead. The core is asked
    // for that time only after the null test before the &&.
    return core && core->writeValue(link_.clip, parameterID, value, core->playheadTime(),
                                    "setStringParameterValue");
  }

 private:
  ClipLink link_;
};

// The void getters have no way to report failure: without a core or a timing for the clip they
// leave *out as it was. A caller that must notice this should set *out to an invalid time
// beforehand.
class Timing final : public FxTimingAPI_v4 {
 public:
  explicit Timing(ClipLink link) : link_(std::move(link)) {}

  // Input time counts from the clip's start on the timeline. With timelineStart at 10 s, timeline
  // time 12 s is input time 2 s, and timelineTime() turns 2 s back into 12 s.
  void inputTime(CMTime* out, CMTime fromTimelineTime) override {
    if (auto t = timing()) set(out, CMTimeSubtract(fromTimelineTime, t->timelineStart));
  }
  void timelineTime(CMTime* out, CMTime fromInputTime) override {
    if (auto t = timing()) set(out, CMTimeAdd(fromInputTime, t->timelineStart));
  }
  void startTimeOfInputToFilter(CMTime* out) override {
    if (auto t = timing()) set(out, t->timelineStart);
  }
  void startTimeForEffect(CMTime* out) override {
    if (auto t = timing()) set(out, t->effectStartTime());
  }
  void durationTimeOfInputToFilter(CMTime* out) override {
    if (auto t = timing()) set(out, t->duration);
  }
  void durationTimeForEffect(CMTime* out) override {
    if (auto t = timing()) set(out, t->effectDurationTime());
  }
  void frameDuration(CMTime* out) override {
    if (auto t = timing()) set(out, t->frameDurationTime());
  }
  void inPointTimeOfTimelineForEffect(CMTime* out) override {
    if (auto t = timing()) set(out, t->inPointTime());
  }
  void outPointTimeOfTimelineForEffect(CMTime* out) override {
    if (auto t = timing()) set(out, t->outPointTime());
  }
  // Returns 0 when there is no timing, and so does the denominator, so callers have to test for it
  // before dividing.
  uint64_t timelineFpsNumeratorForEffect(const FxTileableEffect*) override {
    auto t = timing();
    return t ? t->fpsNumerator : 0;
  }
  uint64_t timelineFpsDenominatorForEffect(const FxTileableEffect*) override {
    auto t = timing();
    return t ? t->fpsDenominator : 0;
  }

 private:
  // A null output is allowed and ignored, for all the CMTime getters alike.
  static void set(CMTime* out, CMTime value) {
    if (out != nullptr) *out = value;
  }
  // Fetched anew on each call and returned by value, so nothing is cached here and a change in the
  // core shows at the next call. The numerator and denominator of one rate therefore come from two
  // separate lookups.
  std::optional<ClipTiming> timing() {
    const auto core = link_.core.lock();
    return core ? core->timingOf(link_.clip) : std::nullopt;
  }
  ClipLink link_;
};

// Asks the core without naming the clip, so all clips get the same answer. The return type has no
// room for an error, so Rec. 709 stands in once the core is gone.
class ColorGamut final : public FxColorGamutAPI_v2 {
 public:
  explicit ColorGamut(ClipLink link) : link_(std::move(link)) {}
  FxColorPrimaries colorPrimaries() override {
    const auto core = link_.core.lock();
    return core ? core->currentColorPrimaries() : kFxColorPrimaries_Rec709;
  }

 private:
  ClipLink link_;
};

class DynamicParameter final : public FxDynamicParameterAPI_v3 {
 public:
  explicit DynamicParameter(ClipLink link) : link_(std::move(link)) {}
  std::optional<FxError> setPopupMenuParameter(uint32_t parameterID,
                                               const std::vector<std::string>& entries,
                                               int32_t defaultValue) override {
    const auto core = link_.core.lock();
    // The result type carries the error itself, so a lost core is reported with a code and a text
    // here, not with a plain false.
    if (!core) return FxError{FxPlugErrorDomain, kFxError_APIUnavailable, "the host is gone"};
    return core->setPopupEntries(link_.clip, parameterID, entries, defaultValue);
  }

 private:
  ClipLink link_;
};

// Undo groups belong to the host as a whole: neither call passes the clip on, so groups started
// through different clips' objects reach the same core state.
class Undo final : public FxUndoAPI {
 public:
  explicit Undo(ClipLink link) : link_(std::move(link)) {}
  bool startUndoGroup(const std::string& name) override {
    const auto core = link_.core.lock();
    return core && core->startUndoGroup(name);
  }
  void endUndoGroup() override {
    // Nothing is returned, so with the core gone this quietly does nothing.
    if (const auto core = link_.core.lock()) core->endUndoGroup();
  }

 private:
  ClipLink link_;
};

// Start and end pass both the clip and the effect to the core, while the current time is the
// host's playhead and does not depend on the clip.
class CustomParameterAction final : public FxCustomParameterActionAPI_v4 {
 public:
  explicit CustomParameterAction(ClipLink link) : link_(std::move(link)) {}
  void startAction(FxTileableEffect* effect) override {
    if (const auto core = link_.core.lock()) core->startAction(link_.clip, effect);
  }
  void endAction(FxTileableEffect* effect) override {
    if (const auto core = link_.core.lock()) core->endAction(link_.clip, effect);
  }
  CMTime currentTime() override {
    const auto core = link_.core.lock();
    // Callers should check the time for validity before calculating with it, since a lost core
    // gives kCMTimeInvalid.
    return core ? core->playheadTime() : kCMTimeInvalid;
  }

 private:
  ClipLink link_;
};

class Analysis final : public FxAnalysisAPI {
 public:
  explicit Analysis(ClipLink link) : link_(std::move(link)) {}
  // The requested location is not used. The error is filled in here only when the core is gone;
  // otherwise the pointer goes on to the core.
  bool startForwardAnalysis(FxAnalysisLocation, FxError* error) override {
    const auto core = link_.core.lock();
    if (!core) {
      FxSetPlugError(error, kFxError_APIUnavailable, "the host is gone");
      return false;
    }
    return core->startForwardAnalysis(link_.clip, error);
  }
  // Once the core is gone the state reads 0, with no separate sign of the loss.
  uint64_t analysisStateForEffect() override {
    const auto core = link_.core.lock();
    return core ? core->analysisState(link_.clip) : 0;
  }

 private:
  ClipLink link_;
};

}  // namespace

// Makes all the adapters up front, each with its own copy of the link, and stores them under their
// ProtocolIndex. A new API needs an entry here, one in hostProtocolNames() at the same position
// and a ProtocolIndex value.
ClipAPIManager::ClipAPIManager(const std::shared_ptr<HostModel::Core>& core, ClipID clip)
    : core_(core) {
  const ClipLink link{core, clip};
  apis_[kParameterCreation] = std::make_shared<ParameterCreation>(link);
  apis_[kParameterRetrieval] = std::make_shared<ParameterRetrieval>(link);
  apis_[kParameterSetting] = std::make_shared<ParameterSetting>(link);
  apis_[kTiming] = std::make_shared<Timing>(link);
  apis_[kColorGamut] = std::make_shared<ColorGamut>(link);
  apis_[kDynamicParameter] = std::make_shared<DynamicParameter>(link);
  apis_[kUndo] = std::make_shared<Undo>(link);
  apis_[kCustomParameterAction] = std::make_shared<CustomParameterAction>(link);
  apis_[kAnalysis] = std::make_shared<Analysis>(link);
}

// Returns null for an unknown name, for an API the core does not offer and when the core is gone.
// The returned pointer shares ownership, so an effect may keep the object longer than this manager
// lives.
std::shared_ptr<FxHostAPI> ClipAPIManager::apiForProtocol(std::string_view protocolName) const {
  const auto& names = hostProtocolNames();
  // The bound is kProtocolCount and not the list's size, so the name list must have at least that
  // many entries.
  for (unsigned i = 0; i < kProtocolCount; ++i) {
    if (names[i] != protocolName) continue;
    const auto core = core_.lock();
    // Asked on every lookup, although the object already exists, so the core's current answer
    // decides. An object handed out earlier is not affected by a later refusal here.
    if (!core || !core->offers(static_cast<ProtocolIndex>(i))) return nullptr;
    return apis_[i];
  }
  return nullptr;
}

}  // namespace TarvelHost
