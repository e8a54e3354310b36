/*
 * Holds the table that says, for each operation, which side calls it and which value types its
 * call and its reply carry, in order. The type lists come first and the rows of kSignatures refer
 * to them; hellos and log lines have lists of their own outside the table. The decoder gets its
 * expected types from here and compares them tag by tag, so both sides of the wire must be built
 * with the same lists.
 */
#include <tarvel/fxwire/FxWireProtocol.h>

#include <array>
#include <string>

namespace {

using WT = FxWireType;
using WOp = FxWireOp;
using WSide = FxWireSide;

// Every call of the host names the instance first; every call of the service names the
// instance whose API manager it went through first.
constexpr std::array<WT, 0> kNone{};
constexpr std::array kBool = std::to_array<WT>({WT::Bool});
// Serves as a call (the instance alone) and as a reply (one number); AnalysisState uses it for
// both.
constexpr std::array kU64 = std::to_array<WT>({WT::U64});
constexpr std::array kBoolError = std::to_array<WT>({WT::Bool, WT::OptError});
// A call's list despite the name. Among the host's calls, a closing Bool is found on exactly those
// whose reply carries an OptError.
constexpr std::array kInstanceError = std::to_array<WT>({WT::U64, WT::Bool});

// With a three-character string the payload is 17 bytes: tag and number take 1 + 8, then tag,
// length and characters 1 + 4 + 3.
constexpr std::array kCreateCall = std::to_array<WT>({WT::U64, WT::String});
constexpr std::array kPropertiesCall = std::to_array<WT>({WT::U64, WT::Properties, WT::Bool});
// The list is fixed, so the properties and the error slot are on the wire even when the leading
// Bool is false; an absent error is a single 0 flag after its tag.
constexpr std::array kPropertiesReply = std::to_array<WT>({WT::Bool, WT::Properties, WT::OptError});
constexpr std::array kParameterChangedCall =
    std::to_array<WT>({WT::U64, WT::U32, WT::Time, WT::Bool});
constexpr std::array kPluginStateCall =
    std::to_array<WT>({WT::U64, WT::OptBytes, WT::Time, WT::U32, WT::Bool});
constexpr std::array kPluginStateReply = std::to_array<WT>({WT::Bool, WT::OptBytes, WT::OptError});
// Source tiles, then the destination (a list of one, or none for a null tile).
constexpr std::array kImageRectCall =
    std::to_array<WT>({WT::U64, WT::Rect, WT::Tiles, WT::Tiles, WT::OptBytes, WT::Time, WT::Bool});
constexpr std::array kRectReply = std::to_array<WT>({WT::Bool, WT::Rect, WT::OptError});
constexpr std::array kSourceTileCall = std::to_array<WT>(
    {WT::U64, WT::Rect, WT::U32, WT::Tiles, WT::Rect, WT::Tiles, WT::OptBytes, WT::Time, WT::Bool});
// The two tile lists share one numbering of surface fds: a source in slot 0 and a destination in
// slot 1 make a message with two fds.
constexpr std::array kRenderCall =
    std::to_array<WT>({WT::U64, WT::Tiles, WT::Tiles, WT::OptBytes, WT::Time, WT::Bool});
constexpr std::array kDesiredRangeCall =
    std::to_array<WT>({WT::U64, WT::TimeRange, WT::TimeRange, WT::Bool});
constexpr std::array kRangeReply = std::to_array<WT>({WT::Bool, WT::TimeRange, WT::OptError});
constexpr std::array kSetupCall = std::to_array<WT>({WT::U64, WT::TimeRange, WT::Time, WT::Bool});
constexpr std::array kAnalyzeCall = std::to_array<WT>({WT::U64, WT::Tiles, WT::Time, WT::Bool});

constexpr std::array kApiCall = std::to_array<WT>({WT::U64, WT::String});
constexpr std::array kFloatSliderCall = std::to_array<WT>(
    {WT::U64, WT::String, WT::U32, WT::F64, WT::F64, WT::F64, WT::F64, WT::F64, WT::F64, WT::U32});
// The same shape as the float slider with I32 for F64. Nothing is converted on the way: a double
// sent where an I32 is listed is refused for its tag.
constexpr std::array kIntSliderCall = std::to_array<WT>(
    {WT::U64, WT::String, WT::U32, WT::I32, WT::I32, WT::I32, WT::I32, WT::I32, WT::I32, WT::U32});
constexpr std::array kStringParameterCall =
    std::to_array<WT>({WT::U64, WT::String, WT::U32, WT::String, WT::U32});
constexpr std::array kPopupCall =
    std::to_array<WT>({WT::U64, WT::String, WT::U32, WT::I32, WT::Strings, WT::U32});
// The call carries a value of the result's type as well, and the reply brings one back after its
// Bool.
constexpr std::array kGetIntCall = std::to_array<WT>({WT::U64, WT::I32, WT::U32, WT::Time});
constexpr std::array kGetIntReply = std::to_array<WT>({WT::Bool, WT::I32});
constexpr std::array kGetFloatCall = std::to_array<WT>({WT::U64, WT::F64, WT::U32, WT::Time});
constexpr std::array kGetFloatReply = std::to_array<WT>({WT::Bool, WT::F64});
// OptString, so that an absent string stays distinct from an empty one in both directions.
constexpr std::array kGetStringCall = std::to_array<WT>({WT::U64, WT::OptString, WT::U32});
constexpr std::array kGetStringReply = std::to_array<WT>({WT::Bool, WT::OptString});
// The same types as kGetIntCall, as kSetFloatCall matches kGetFloatCall. The operation in the
// header, not the payload, tells such calls apart.
constexpr std::array kSetIntCall = std::to_array<WT>({WT::U64, WT::I32, WT::U32, WT::Time});
constexpr std::array kSetFloatCall = std::to_array<WT>({WT::U64, WT::F64, WT::U32, WT::Time});
// Takes a plain String where the getter has an OptString, so a string to be set cannot be absent.
constexpr std::array kSetStringCall = std::to_array<WT>({WT::U64, WT::String, WT::U32});
constexpr std::array kTimeInCall = std::to_array<WT>({WT::U64, WT::Time, WT::Time});
constexpr std::array kTimeOutCall = std::to_array<WT>({WT::U64, WT::Time});
constexpr std::array kTimeReply = std::to_array<WT>({WT::Time});
// Shared by the frame rate queries and by StartAction and EndAction: a change to it changes all
// four calls.
constexpr std::array kEffectCall = std::to_array<WT>({WT::U64, WT::U64});
constexpr std::array kU32Reply = std::to_array<WT>({WT::U32});
constexpr std::array kPopupMenuCall = std::to_array<WT>({WT::U64, WT::U32, WT::Strings, WT::I32});
constexpr std::array kErrorReply = std::to_array<WT>({WT::OptError});
constexpr std::array kUndoCall = std::to_array<WT>({WT::U64, WT::String});
constexpr std::array kAnalysisCall = std::to_array<WT>({WT::U64, WT::I32, WT::Bool});

// The two hellos both begin with a U32 but differ after it, so the receiver has to know which side
// sent one before it can check the types.
constexpr std::array kHostHello = std::to_array<WT>({WT::U32, WT::Bool});
constexpr std::array kServiceHello = std::to_array<WT>({WT::U32, WT::Strings});
constexpr std::array kLog = std::to_array<WT>({WT::String});

// A row gives the operation, its name for messages, the calling side, the call's types and the
// reply's types. An operation needs one row: the lookup stops at the first match, so a second
// would never be used. kNone as the reply means a reply without values, not that no reply is
// expected by the decoder's rules.
const std::array kSignatures = std::to_array<FxWireSignature>({
    {WOp::CreateInstance, "CreateInstance", WSide::Host, kCreateCall, kBool},
    {WOp::ReleaseInstance, "ReleaseInstance", WSide::Host, kU64, kNone},
    {WOp::Properties, "Properties", WSide::Host, kPropertiesCall, kPropertiesReply},
    {WOp::AddParameters, "AddParameters", WSide::Host, kInstanceError, kBoolError},
    {WOp::ParameterChanged, "ParameterChanged", WSide::Host, kParameterChangedCall, kBoolError},
    {WOp::AddedToDocument, "AddedToDocument", WSide::Host, kU64, kNone},
    {WOp::PluginState, "PluginState", WSide::Host, kPluginStateCall, kPluginStateReply},
    {WOp::DestinationImageRect, "DestinationImageRect", WSide::Host, kImageRectCall, kRectReply},
    {WOp::SourceTileRect, "SourceTileRect", WSide::Host, kSourceTileCall, kRectReply},
    {WOp::RenderDestinationImage, "RenderDestinationImage", WSide::Host, kRenderCall, kBoolError},
    {WOp::DesiredAnalysisTimeRange, "DesiredAnalysisTimeRange", WSide::Host, kDesiredRangeCall,
     kRangeReply},
    {WOp::SetupAnalysis, "SetupAnalysis", WSide::Host, kSetupCall, kBoolError},
    {WOp::AnalyzeFrame, "AnalyzeFrame", WSide::Host, kAnalyzeCall, kBoolError},
    {WOp::CleanupAnalysis, "CleanupAnalysis", WSide::Host, kInstanceError, kBoolError},

    {WOp::ApiForProtocol, "ApiForProtocol", WSide::Service, kApiCall, kBool},
    {WOp::AddFloatSlider, "AddFloatSlider", WSide::Service, kFloatSliderCall, kBool},
    {WOp::AddIntSlider, "AddIntSlider", WSide::Service, kIntSliderCall, kBool},
    {WOp::AddStringParameter, "AddStringParameter", WSide::Service, kStringParameterCall, kBool},
    {WOp::AddPopupMenu, "AddPopupMenu", WSide::Service, kPopupCall, kBool},
    {WOp::GetIntValue, "GetIntValue", WSide::Service, kGetIntCall, kGetIntReply},
    {WOp::GetFloatValue, "GetFloatValue", WSide::Service, kGetFloatCall, kGetFloatReply},
    {WOp::GetStringValue, "GetStringValue", WSide::Service, kGetStringCall, kGetStringReply},
    {WOp::SetIntValue, "SetIntValue", WSide::Service, kSetIntCall, kBool},
    {WOp::SetFloatValue, "SetFloatValue", WSide::Service, kSetFloatCall, kBool},
    {WOp::SetStringValue, "SetStringValue", WSide::Service, kSetStringCall, kBool},
    {WOp::InputTime, "InputTime", WSide::Service, kTimeInCall, kTimeReply},
    {WOp::TimelineTime, "TimelineTime", WSide::Service, kTimeInCall, kTimeReply},
    {WOp::StartTimeOfInput, "StartTimeOfInput", WSide::Service, kTimeOutCall, kTimeReply},
    {WOp::StartTimeForEffect, "StartTimeForEffect", WSide::Service, kTimeOutCall, kTimeReply},
    {WOp::DurationOfInput, "DurationOfInput", WSide::Service, kTimeOutCall, kTimeReply},
    {WOp::DurationForEffect, "DurationForEffect", WSide::Service, kTimeOutCall, kTimeReply},
    {WOp::FrameDuration, "FrameDuration", WSide::Service, kTimeOutCall, kTimeReply},
    {WOp::InPoint, "InPoint", WSide::Service, kTimeOutCall, kTimeReply},
    {WOp::OutPoint, "OutPoint", WSide::Service, kTimeOutCall, kTimeReply},
    {WOp::FpsNumerator, "FpsNumerator", WSide::Service, kEffectCall, kU64},
    {WOp::FpsDenominator, "FpsDenominator", WSide::Service, kEffectCall, kU64},
    {WOp::ColorPrimaries, "ColorPrimaries", WSide::Service, kU64, kU32Reply},
    {WOp::SetPopupMenu, "SetPopupMenu", WSide::Service, kPopupMenuCall, kErrorReply},
    {WOp::StartUndoGroup, "StartUndoGroup", WSide::Service, kUndoCall, kBool},
    {WOp::EndUndoGroup, "EndUndoGroup", WSide::Service, kU64, kNone},
    {WOp::StartAction, "StartAction", WSide::Service, kEffectCall, kNone},
    {WOp::EndAction, "EndAction", WSide::Service, kEffectCall, kNone},
    {WOp::CurrentTime, "CurrentTime", WSide::Service, kU64, kTimeReply},
    {WOp::StartForwardAnalysis, "StartForwardAnalysis", WSide::Service, kAnalysisCall, kBoolError},
    {WOp::AnalysisState, "AnalysisState", WSide::Service, kU64, kU64},
});

}  // namespace

// Null for an operation without a row. That is an ordinary case, since fxWireDecode casts whatever
// 16-bit number the header holds to FxWireOp before it asks. The pointer is into the static table,
// so callers may keep it and must not free it.
const FxWireSignature* fxWireSignature(FxWireOp op) {
  for (const FxWireSignature& signature : kSignatures) {
    if (signature.op == op) return &signature;
  }
  return nullptr;
}

// The span views an array that lives as long as the program, so it can be passed on without a
// copy.
std::span<const FxWireType> fxWireHelloTypes(FxWireSide sender) {
  if (sender == FxWireSide::Host) return kHostHello;
  return kServiceHello;
}

std::span<const FxWireType> fxWireLogTypes() { return kLog; }

// Also works for numbers that have no row, because the decoder names the operation when it refuses
// one: an unlisted 999 becomes "op 999".
std::string fxWireOpName(FxWireOp op) {
  if (const FxWireSignature* signature = fxWireSignature(op)) return signature->name;
  return "op " + std::to_string(unsigned(op));
}
