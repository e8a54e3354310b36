/*
 * Lets an effect in the service process use the host's APIs: each protocol has a small class that
 * packs a call into wire arguments, sends it through FxRemoteHost::call and unpacks the reply by
 * position. FxRemoteAPIManager::apiForProtocol picks the class by name, after asking the host
 * whether it offers that protocol. The classes hold only a shared FxRemoteHost, which locks its
 * channel for each call, so an API object may outlive the connection. Without a reply, a call
 * falls back to an answer such as NO, zero or an untouched out-argument.
 */
#include "FxRemoteHostAPIs.h"

#include <tarvel/fxplug/FxHostServiceAPIs.h>
#include <tarvel/fxplug/FxParameterAPIs.h>

#include <string>

namespace {

using Host = std::shared_ptr<const FxRemoteHost>;
using Op = FxWireOp;

// Puts the instance ID first, so the host can tell which effect instance is asking; the other
// values follow in the order they are added.
FxWireArgs args(const Host& host) { return FxWireArgs{}.add(host->instanceID); }

// A missing reply counts as NO; slot 0 is read only when there is a reply.
bool boolReply(const std::optional<FxWireArgs>& reply) { return reply && reply->boolean(0); }

// The order of the add calls is part of the wire format, so it must change together with the code
// that reads it.
class RemoteCreation final : public FxParameterCreationAPI_v5 {
 public:
  explicit RemoteCreation(Host host) : host_(std::move(host)) {}
  bool addFloatSliderWithName(const std::string& name, uint32_t id, double value, double min,
                              double max, double sliderMin, double sliderMax, double delta,
                              FxParameterFlags flags) override {
    return boolReply(host_->call(Op::AddFloatSlider, args(host_)
                                                         .add(name)
                                                         .add(id)
                                                         .add(value)
                                                         .add(min)
                                                         .add(max)
                                                         .add(sliderMin)
                                                         .add(sliderMax)
                                                         .add(delta)
                                                         .add(flags)));
  }
  bool addIntSliderWithName(const std::string& name, uint32_t id, int32_t value, int32_t min,
                            int32_t max, int32_t sliderMin, int32_t sliderMax, int32_t delta,
                            FxParameterFlags flags) override {
    return boolReply(host_->call(Op::AddIntSlider, args(host_)
                                                       .add(name)
                                                       .add(id)
                                                       .add(value)
                                                       .add(min)
                                                       .add(max)
                                                       .add(sliderMin)
                                                       .add(sliderMax)
                                                       .add(delta)
                                                       .add(flags)));
  }
  bool addStringParameterWithName(const std::string& name, uint32_t id, const std::string& value,
                                  FxParameterFlags flags) override {
    return boolReply(
        host_->call(Op::AddStringParameter, args(host_).add(name).add(id).add(value).add(flags)));
  }
  bool addPopupMenuWithName(const std::string& name, uint32_t id, int32_t value,
                            const std::vector<std::string>& entries,
                            FxParameterFlags flags) override {
    return boolReply(host_->call(Op::AddPopupMenu,
                                 args(host_).add(name).add(id).add(value).add(entries).add(flags)));
  }

 private:
  Host host_;
};

// Reads carry the caller's current value to the host and get back two slots: YES or NO in slot 0,
// the value in slot 1.
class RemoteRetrieval final : public FxParameterRetrievalAPI_v6 {
 public:
  explicit RemoteRetrieval(Host host) : host_(std::move(host)) {}
  bool getIntValue(int32_t* value, uint32_t id, CMTime time) override {
    // *value is read before the call, so it must be initialised. If it holds 5 and no reply comes,
    // the caller gets NO and still has 5. With a reply, slot 1 is stored even if slot 0 is NO, so
    // keeping 5 then depends on the host sending it back.
    const auto reply = host_->call(Op::GetIntValue, args(host_).add(*value).add(id).add(time));
    if (!reply) return false;
    *value = reply->i32(1);
    return reply->boolean(0);
  }
  bool getFloatValue(double* value, uint32_t id, CMTime time) override {
    const auto reply = host_->call(Op::GetFloatValue, args(host_).add(*value).add(id).add(time));
    if (!reply) return false;
    *value = reply->f64(1);
    return reply->boolean(0);
  }
  bool getStringParameterValue(std::optional<std::string>* value, uint32_t id) override {
    const auto reply = host_->call(Op::GetStringValue, args(host_).add(*value).add(id));
    if (!reply) return false;
    *value = reply->optString(1);
    return reply->boolean(0);
  }

 private:
  Host host_;
};

// NO from a setter means either that the host refused the value or that no reply came; the caller
// can't tell which.
class RemoteSetting final : public FxParameterSettingAPI_v5 {
 public:
  explicit RemoteSetting(Host host) : host_(std::move(host)) {}
  bool setIntValue(int32_t value, uint32_t id, CMTime time) override {
    return boolReply(host_->call(Op::SetIntValue, args(host_).add(value).add(id).add(time)));
  }
  bool setFloatValue(double value, uint32_t id, CMTime time) override {
    return boolReply(host_->call(Op::SetFloatValue, args(host_).add(value).add(id).add(time)));
  }
  bool setStringParameterValue(const std::string& value, uint32_t id) override {
    return boolReply(host_->call(Op::SetStringValue, args(host_).add(value).add(id)));
  }

 private:
  Host host_;
};

class RemoteTiming final : public FxTimingAPI_v4 {
 public:
  explicit RemoteTiming(Host host) : host_(std::move(host)) {}
  void inputTime(CMTime* out, CMTime from) override { convert(Op::InputTime, out, from); }
  void timelineTime(CMTime* out, CMTime from) override { convert(Op::TimelineTime, out, from); }
  void startTimeOfInputToFilter(CMTime* out) override { read(Op::StartTimeOfInput, out); }
  void startTimeForEffect(CMTime* out) override { read(Op::StartTimeForEffect, out); }
  void durationTimeOfInputToFilter(CMTime* out) override { read(Op::DurationOfInput, out); }
  void durationTimeForEffect(CMTime* out) override { read(Op::DurationForEffect, out); }
  void frameDuration(CMTime* out) override { read(Op::FrameDuration, out); }
  void inPointTimeOfTimelineForEffect(CMTime* out) override { read(Op::InPoint, out); }
  void outPointTimeOfTimelineForEffect(CMTime* out) override { read(Op::OutPoint, out); }
  uint64_t timelineFpsNumeratorForEffect(const FxTileableEffect* effect) override {
    return rate(Op::FpsNumerator, effect);
  }
  uint64_t timelineFpsDenominatorForEffect(const FxTileableEffect* effect) override {
    return rate(Op::FpsDenominator, effect);
  }

 private:
  // out must not be null: its time is sent along with the one to convert. It is overwritten only
  // when a reply comes, so a caller that wants to notice a failure must put a recognisable time
  // there first.
  void convert(Op op, CMTime* out, CMTime from) {
    if (const auto reply = host_->call(op, args(host_).add(*out).add(from))) *out = reply->time(0);
  }
  void read(Op op, CMTime* out) {
    if (const auto reply = host_->call(op, args(host_).add(*out))) *out = reply->time(0);
  }
  uint64_t rate(Op op, const FxTileableEffect* effect) {
    // A pointer means nothing in another process, so the effect is sent as an instance ID, or as 0
    // when there is no lookup function.
    const uint64_t id = host_->instanceIDOf ? host_->instanceIDOf(effect) : 0;
    const auto reply = host_->call(op, args(host_).add(id));
    // Numerator and denominator come from separate calls, so a connection lost in between can give
    // 30000 and 0; test the denominator before dividing.
    return reply ? reply->u64(0) : 0;
  }

  Host host_;
};

class RemoteColorGamut final : public FxColorGamutAPI_v2 {
 public:
  explicit RemoteColorGamut(Host host) : host_(std::move(host)) {}
  FxColorPrimaries colorPrimaries() override {
    const auto reply = host_->call(Op::ColorPrimaries, args(host_));
    // Without a reply the answer is Rec. 709, which the caller can't tell from a host that really
    // uses it.
    return reply ? reply->u32(0) : kFxColorPrimaries_Rec709;
  }

 private:
  Host host_;
};

class RemoteDynamicParameter final : public FxDynamicParameterAPI_v3 {
 public:
  explicit RemoteDynamicParameter(Host host) : host_(std::move(host)) {}
  std::optional<FxError> setPopupMenuParameter(uint32_t id, const std::vector<std::string>& entries,
                                               int32_t value) override {
    // The entries go before the default here, while AddPopupMenu sends the default first.
    const auto reply = host_->call(Op::SetPopupMenu, args(host_).add(id).add(entries).add(value));
    if (!reply) {
      return FxError{FxStaticText(FxPlugErrorDomain), kFxError_APIUnavailable,
                     FxStaticText("the host could not be reached")};
    }
    // An absent error in slot 0 means success, which is why a missing reply needs an error of its
    // own above: returning nullopt there would look like success.
    return reply->error(0);
  }

 private:
  Host host_;
};

class RemoteUndo final : public FxUndoAPI {
 public:
  explicit RemoteUndo(Host host) : host_(std::move(host)) {}
  bool startUndoGroup(const std::string& name) override {
    return boolReply(host_->call(Op::StartUndoGroup, args(host_).add(name)));
  }
  void endUndoGroup() override { (void)host_->call(Op::EndUndoGroup, args(host_)); }

 private:
  Host host_;
};

class RemoteAction final : public FxCustomParameterActionAPI_v4 {
 public:
  explicit RemoteAction(Host host) : host_(std::move(host)) {}
  void startAction(FxTileableEffect* effect) override { act(Op::StartAction, effect); }
  void endAction(FxTileableEffect* effect) override { act(Op::EndAction, effect); }
  CMTime currentTime() override {
    const auto reply = host_->call(Op::CurrentTime, args(host_));
    // Invalid rather than zero, because zero is a real time.
    return reply ? reply->time(0) : kCMTimeInvalid;
  }

 private:
  void act(Op op, const FxTileableEffect* effect) {
    const uint64_t id = host_->instanceIDOf ? host_->instanceIDOf(effect) : 0;
    (void)host_->call(op, args(host_).add(id));
  }

  Host host_;
};

class RemoteAnalysis final : public FxAnalysisAPI {
 public:
  explicit RemoteAnalysis(Host host) : host_(std::move(host)) {}
  bool startForwardAnalysis(FxAnalysisLocation location, FxError* error) override {
    const auto reply =
        host_->call(Op::StartForwardAnalysis, args(host_).add(location).add(error != nullptr));
    if (!reply) {
      FxSetStaticPlugError(error, kFxError_APIUnavailable, "the host could not be reached");
      return false;
    }
    // Slot 1 may hold an error beside the YES or NO in slot 0. It is copied whatever slot 0 says,
    // and *error stays as it was when the slot is empty.
    if (error != nullptr && reply->error(1)) *error = *reply->error(1);
    return reply->boolean(0);
  }
  uint64_t analysisStateForEffect() override {
    const auto reply = host_->call(Op::AnalysisState, args(host_));
    return reply ? reply->u64(0) : 0;
  }

 private:
  Host host_;
};

template <class Remote>
std::shared_ptr<FxHostAPI> make(const Host& host) {
  return std::make_shared<Remote>(host);
}

struct RemoteProtocol {
  std::string_view name;
  std::shared_ptr<FxHostAPI> (*make)(const Host&);
};

// Each name must stand beside the class that implements that protocol: the typed apiForProtocol
// casts the result dynamically, so a mismatched pair would give the effect null even when the host
// offers the API.
const RemoteProtocol kRemoteProtocols[] = {
    {FxParameterCreationAPI_v5::kProtocolName, make<RemoteCreation>},
    {FxParameterRetrievalAPI_v6::kProtocolName, make<RemoteRetrieval>},
    {FxParameterSettingAPI_v5::kProtocolName, make<RemoteSetting>},
    {FxTimingAPI_v4::kProtocolName, make<RemoteTiming>},
    {FxColorGamutAPI_v2::kProtocolName, make<RemoteColorGamut>},
    {FxDynamicParameterAPI_v3::kProtocolName, make<RemoteDynamicParameter>},
    {FxUndoAPI::kProtocolName, make<RemoteUndo>},
    {FxCustomParameterActionAPI_v4::kProtocolName, make<RemoteAction>},
    {FxAnalysisAPI::kProtocolName, make<RemoteAnalysis>},
};

}  // namespace

// Gives nullopt both when the connection is gone and when the call fails, so callers have one case
// to handle.
std::optional<FxWireArgs> FxRemoteHost::call(FxWireOp op, FxWireArgs values) const {
  // The locked pointer keeps the connection alive until the call is over, even if its owner lets
  // go meanwhile.
  const auto connection = channel.lock();
  if (!connection) return std::nullopt;
  FxCallResult result = connection->call(op, values);
  if (!result.ok) return std::nullopt;
  return std::move(result.reply);
}

FxRemoteAPIManager::FxRemoteAPIManager(std::shared_ptr<const FxRemoteHost> host)
    : host_(std::move(host)) {}

// An unlisted name gives null without a call to the host. For FxUndoAPI the host is asked first,
// and a YES gives a new RemoteUndo. Nothing is cached, so each request for a listed name costs a
// call.
std::shared_ptr<FxHostAPI> FxRemoteAPIManager::apiForProtocol(std::string_view protocolName) const {
  for (const RemoteProtocol& protocol : kRemoteProtocols) {
    if (protocol.name != protocolName) continue;
    const auto reply =
        host_->call(FxWireOp::ApiForProtocol, args(host_).add(std::string(protocolName)));
    return boolReply(reply) ? protocol.make(host_) : nullptr;
  }
  return nullptr;  // a protocol no host of this service offers
}
