/*
 * Turns each operation the service sends into a call on one of the host's APIs and packs the
 * result as the reply. The dispatcher hands parameter and timing operations to a helper for that
 * API and serves the others in place. The API is looked up anew for each call, and a missing one
 * gives a fallback answer. Undo groups and parameter actions are also noted in a list of the
 * serving thread, so their start, their end and the final cleanup must run on the same thread.
 */
#include "ServiceHostCalls.h"

#include <tarvel/fxplug/FxHostServiceAPIs.h>
#include <tarvel/fxplug/FxParameterAPIs.h>

#include <iterator>
#include <memory>
#include <vector>

namespace TarvelHost {
namespace {

using Op = FxWireOp;

// What the service began on the host from this thread: undo groups (effect null) and
// parameter actions of an instance, in the order begun.
struct Begun {
  // An entry has either a group or an action set, and that tells its kind. The shared pointer
  // keeps the API object alive until the entry is ended.
  std::shared_ptr<FxUndoAPI> group;
  std::shared_ptr<FxCustomParameterActionAPI_v4> action;
  // Not owned: an entry does not keep the effect alive.
  FxTileableEffect* effect = nullptr;
};
// Needs no lock, being per thread, but an end served on another thread finds no entry here.
thread_local std::vector<Begun> tBegun;

// Forgets the innermost matching entry: the service ended it itself.
void ended(bool group, FxTileableEffect* effect) {
  // Searches from the newest entry: with group A, an action and group B begun, ending a group
  // removes B and leaves A for later.
  for (auto it = tBegun.rbegin(); it != tBegun.rend(); ++it) {
    // The action test matters for a null effect, which would otherwise match a group entry, whose
    // effect is null too.
    if (group ? bool(it->group) : (it->action && it->effect == effect)) {
      // A reverse iterator's base is one past its element, so the base of the next one is the
      // element itself.
      tBegun.erase(std::next(it).base());
      return;
    }
  }
}

template <class Protocol>
std::shared_ptr<Protocol> hostAPI(const PROAPIAccessing* api) {
  // A null manager gives null just as an API that is not offered does, so callers need a single
  // test.
  return api != nullptr ? api->apiForProtocol<Protocol>() : nullptr;
}

FxWireArgs answer(bool value) { return FxWireArgs{}.add(value); }

FxWireArgs creation(const FxIncomingCall& call, const PROAPIAccessing* api) {
  const auto p = hostAPI<FxParameterCreationAPI_v5>(api);
  if (!p) return answer(false);
  // Arguments are read from index 1 on, here and in the other handlers; none of them reads index
  // 0.
  const FxWireArgs& a = call.args;
  switch (call.op) {
    case Op::AddFloatSlider:
      return answer(p->addFloatSliderWithName(a.string(1), a.u32(2), a.f64(3), a.f64(4), a.f64(5),
                                              a.f64(6), a.f64(7), a.f64(8), a.u32(9)));
    case Op::AddIntSlider:
      return answer(p->addIntSliderWithName(a.string(1), a.u32(2), a.i32(3), a.i32(4), a.i32(5),
                                            a.i32(6), a.i32(7), a.i32(8), a.u32(9)));
    case Op::AddStringParameter:
      return answer(p->addStringParameterWithName(a.string(1), a.u32(2), a.string(3), a.u32(4)));
    // AddPopupMenu: the dispatcher sends only four operations here. A fifth one routed here
    // without its own case would be read as a popup menu.
    default:
      return answer(
          p->addPopupMenuWithName(a.string(1), a.u32(2), a.i32(3), a.strings(4), a.u32(5)));
  }
}

FxWireArgs retrieval(const FxIncomingCall& call, const PROAPIAccessing* api) {
  const auto p = hostAPI<FxParameterRetrievalAPI_v6>(api);
  const FxWireArgs& a = call.args;
  switch (call.op) {
    case Op::GetIntValue: {
      // The caller's own value comes with the call and goes back in the reply, so a failed read
      // leaves it as it was: a caller holding 7 gets false and 7 when there is no API.
      int32_t value = a.i32(1);
      const bool ok = p && p->getIntValue(&value, a.u32(2), a.time(3));
      return FxWireArgs{}.add(ok).add(value);
    }
    case Op::GetFloatValue: {
      double value = a.f64(1);
      const bool ok = p && p->getFloatValue(&value, a.u32(2), a.time(3));
      return FxWireArgs{}.add(ok).add(value);
    }
    default: {
      // Optional on the way in and out, so that no string stays distinct from an empty one.
      std::optional<std::string> value = a.optString(1);
      const bool ok = p && p->getStringParameterValue(&value, a.u32(2));
      return FxWireArgs{}.add(ok).add(std::move(value));
    }
  }
}

FxWireArgs setting(const FxIncomingCall& call, const PROAPIAccessing* api) {
  const auto p = hostAPI<FxParameterSettingAPI_v5>(api);
  if (!p) return answer(false);
  const FxWireArgs& a = call.args;
  switch (call.op) {
    case Op::SetIntValue:
      return answer(p->setIntValue(a.i32(1), a.u32(2), a.time(3)));
    case Op::SetFloatValue:
      return answer(p->setFloatValue(a.f64(1), a.u32(2), a.time(3)));
    // SetStringValue, which takes no time, unlike the two above.
    default:
      return answer(p->setStringParameterValue(a.string(1), a.u32(2)));
  }
}

FxWireArgs timing(const FxIncomingCall& call, const PROAPIAccessing* api,
                  const std::function<FxTileableEffect*(uint64_t)>& effectOf) {
  const auto p = hostAPI<FxTimingAPI_v4>(api);
  const FxWireArgs& a = call.args;
  // The two rate operations answer a number and not a time, so they return before the shared path
  // below, with 0 when there is no timing API.
  if (call.op == Op::FpsNumerator || call.op == Op::FpsDenominator) {
    if (!p) return FxWireArgs{}.add(uint64_t(0));
    const FxTileableEffect* effect = effectOf(a.u64(1));
    return FxWireArgs{}.add(call.op == Op::FpsNumerator
                                ? p->timelineFpsNumeratorForEffect(effect)
                                : p->timelineFpsDenominatorForEffect(effect));
  }
  // Starts as the caller's time and goes back unchanged when there is no API. The reply has no
  // success flag, so the caller cannot tell the two cases apart by one.
  CMTime out = a.time(1);
  if (p) {
    switch (call.op) {
      case Op::InputTime:
        p->inputTime(&out, a.time(2));
        break;
      case Op::TimelineTime:
        p->timelineTime(&out, a.time(2));
        break;
      case Op::StartTimeOfInput:
        p->startTimeOfInputToFilter(&out);
        break;
      case Op::StartTimeForEffect:
        p->startTimeForEffect(&out);
        break;
      case Op::DurationOfInput:
        p->durationTimeOfInputToFilter(&out);
        break;
      case Op::DurationForEffect:
        p->durationTimeForEffect(&out);
        break;
      case Op::FrameDuration:
        p->frameDuration(&out);
        break;
      case Op::InPoint:
        p->inPointTimeOfTimelineForEffect(&out);
        break;
      // OutPoint, the one timing operation without a case of its own.
      default:
        p->outPointTimeOfTimelineForEffect(&out);
        break;
    }
  }
  return FxWireArgs{}.add(out);
}

}  // namespace

FxWireArgs serveHostAPICall(const FxIncomingCall& call, const PROAPIAccessing* api,
                            const std::function<FxTileableEffect*(uint64_t)>& effectOf) {
  const FxWireArgs& a = call.args;
  switch (call.op) {
    case Op::ApiForProtocol:
      // Answers only whether the protocol is offered; the API object stays in this process and is
      // looked up again by each later call.
      return answer(api != nullptr && api->apiForProtocol(a.string(1)) != nullptr);
    case Op::AddFloatSlider:
    case Op::AddIntSlider:
    case Op::AddStringParameter:
    case Op::AddPopupMenu:
      return creation(call, api);
    case Op::GetIntValue:
    case Op::GetFloatValue:
    case Op::GetStringValue:
      return retrieval(call, api);
    case Op::SetIntValue:
    case Op::SetFloatValue:
    case Op::SetStringValue:
      return setting(call, api);
    case Op::InputTime:
    case Op::TimelineTime:
    case Op::StartTimeOfInput:
    case Op::StartTimeForEffect:
    case Op::DurationOfInput:
    case Op::DurationForEffect:
    case Op::FrameDuration:
    case Op::InPoint:
    case Op::OutPoint:
    case Op::FpsNumerator:
    case Op::FpsDenominator:
      return timing(call, api, effectOf);
    case Op::ColorPrimaries: {
      const auto p = hostAPI<FxColorGamutAPI_v2>(api);
      return FxWireArgs{}.add(p ? p->colorPrimaries() : kFxColorPrimaries_Rec709);
    }
    case Op::SetPopupMenu: {
      FxWireArgs reply;
      if (const auto p = hostAPI<FxDynamicParameterAPI_v3>(api)) {
        reply.add(p->setPopupMenuParameter(a.u32(1), a.strings(2), a.i32(3)));
      } else {
        // This operation reports failure as an error and not as a bool, so a missing API needs an
        // error made here.
        reply.add(
            std::optional<FxError>(FxError{FxStaticText(FxPlugErrorDomain), kFxError_APIUnavailable,
                                           FxStaticText("the host does not offer the API")}));
      }
      return reply;
    }
    case Op::StartUndoGroup: {
      const auto p = hostAPI<FxUndoAPI>(api);
      const bool opened = p && p->startUndoGroup(a.string(1));
      // Noted only when the host opened it; otherwise the cleanup would end a group that was never
      // begun.
      if (opened) tBegun.push_back({.group = p, .action = nullptr, .effect = nullptr});
      return answer(opened);
    }
    case Op::EndUndoGroup:
      if (const auto p = hostAPI<FxUndoAPI>(api)) {
        // Forgotten before the host is called, so that the cleanup cannot end the group a second
        // time. The host's group is ended even when this thread has no entry for it.
        ended(true, nullptr);
        p->endUndoGroup();
      }
      return {};
    case Op::StartAction:
    case Op::EndAction:
      if (const auto p = hostAPI<FxCustomParameterActionAPI_v4>(api)) {
        FxTileableEffect* effect = effectOf(a.u64(1));
        if (call.op == Op::StartAction) {
          p->startAction(effect);
          // Starting an action returns no result, so it is noted whenever the API exists.
          tBegun.push_back({.group = nullptr, .action = p, .effect = effect});
        } else {
          ended(false, effect);
          p->endAction(effect);
        }
      }
      return {};
    case Op::CurrentTime: {
      const auto p = hostAPI<FxCustomParameterActionAPI_v4>(api);
      return FxWireArgs{}.add(p ? p->currentTime() : kCMTimeInvalid);
    }
    case Op::StartForwardAnalysis: {
      const auto p = hostAPI<FxAnalysisAPI>(api);
      FxError error;
      // Whether the caller asked for an error; if not, the host gets a null pointer, as in a
      // direct call.
      const bool wanted = a.boolean(2);
      const bool ok = p && p->startForwardAnalysis(a.i32(1), wanted ? &error : nullptr);
      std::optional<FxError> reply;
      // An error counts as set when any of its fields is: code 0 with a message is still sent,
      // while an untouched error becomes an empty optional.
      if (wanted && (!error.domain.empty() || error.code != 0 || !error.message.empty())) {
        reply = error;
      }
      return FxWireArgs{}.add(ok).add(std::move(reply));
    }
    case Op::AnalysisState: {
      const auto p = hostAPI<FxAnalysisAPI>(api);
      return FxWireArgs{}.add(p ? p->analysisStateForEffect() : uint64_t(0));
    }
    default:
      return {};  // the decoder lets only the service's operations through to this side
  }
}

void endWhatThisThreadBegan() {
  // Taken out of the thread's list first, so the loop does not walk a vector that a nested call
  // could change. The clear is needed because a moved-from vector has no guaranteed content.
  std::vector<Begun> begun = std::move(tBegun);
  tBegun.clear();
  // Newest first: a group begun before an action is ended after it, which keeps the nesting
  // intact.
  for (auto it = begun.rbegin(); it != begun.rend(); ++it) {
    if (it->group) {
      it->group->endUndoGroup();
    } else {
      it->action->endAction(it->effect);
    }
  }
}

}  // namespace TarvelHost
