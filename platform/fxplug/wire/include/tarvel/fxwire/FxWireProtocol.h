// The private protocol between the host and the effect service: framed messages over a Unix
// socket pair of the sequenced-packet kind (one message per packet, its fds travelling with it).
//
// Each message is a 32-byte header and a payload of tagged values (FxWireValue.h):
//   kind u16 | op u16 | payload length u32 | call ID u64 | parent ID u64 | lane u32 |
//   fd count u8 | three zero bytes                                     (little-endian)
// - Hello opens the connection (the host's first message, the service's answer), carrying the
//   protocol version; a peer of another version is refused.
// - Call asks the peer to run one operation. Its call ID is the caller's own (unique among its
//   calls in flight). A call made while the caller's thread serves a call of the peer is nested
//   in it: its parent ID is that call's ID and the peer serves it on the thread that waits for
//   it. Otherwise the parent ID is 0 and the lane names the calling thread: the peer serves the
//   calls of one lane one at a time on one thread of its own, so that what one thread of the
//   caller does in order (an undo group, say) happens in order on one thread of the peer.
// - Reply answers a call: the same op and call ID; it goes to the waiting caller only.
// - Log carries one system-log line from the service to the host (no answer).
// - Ping asks the service for a sign of life, Pong is its reader's answer (neither carries a
//   value): a host tells a stopped or wedged service from one busy in its workers by them.
// Fds travel only with tiles: every fd of a message is the surface of exactly one tile.
#pragma once

#include <tarvel/fxwire/FxWireValue.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

inline constexpr uint32_t kFxWireVersion = 2;
inline constexpr size_t kFxWireHeaderSize = 32;
// The largest payload either side sends or takes (a popup of thousands of comps fits).
inline constexpr size_t kFxWireMaxPayload = 256 * 1024;
// The most fds one message carries (a render's source tiles and its destination).
inline constexpr size_t kFxWireMaxFds = 16;

enum class FxWireKind : uint16_t { Hello = 1, Call = 2, Reply = 3, Log = 4, Ping = 5, Pong = 6 };

// Which side sends: the host calls the effect, the service calls the host's APIs.
enum class FxWireSide : uint8_t { Host, Service };

enum class FxWireOp : uint16_t {
  None = 0,  // Hello and Log
  // The host's calls into the service.
  CreateInstance = 1,
  ReleaseInstance,
  Properties,
  AddParameters,
  ParameterChanged,
  AddedToDocument,
  PluginState,
  DestinationImageRect,
  SourceTileRect,
  RenderDestinationImage,
  DesiredAnalysisTimeRange,
  SetupAnalysis,
  AnalyzeFrame,
  CleanupAnalysis,
  // The service's calls into the host's APIs.
  ApiForProtocol = 100,
  AddFloatSlider,
  AddIntSlider,
  AddStringParameter,
  AddPopupMenu,
  GetIntValue,
  GetFloatValue,
  GetStringValue,
  SetIntValue,
  SetFloatValue,
  SetStringValue,
  InputTime,
  TimelineTime,
  StartTimeOfInput,
  StartTimeForEffect,
  DurationOfInput,
  DurationForEffect,
  FrameDuration,
  InPoint,
  OutPoint,
  FpsNumerator,
  FpsDenominator,
  ColorPrimaries,
  SetPopupMenu,
  StartUndoGroup,
  EndUndoGroup,
  StartAction,
  EndAction,
  CurrentTime,
  StartForwardAnalysis,
  AnalysisState,
};

struct FxWireHeader {
  FxWireKind kind = FxWireKind::Call;
  FxWireOp op = FxWireOp::None;
  uint32_t payloadLength = 0;
  uint64_t callID = 0;
  uint64_t parentID = 0;
  uint32_t lane = 0;
  uint8_t fdCount = 0;
};

// What an operation carries: the types of its call's values and of its reply's, and who calls.
struct FxWireSignature {
  FxWireOp op;
  const char* name;
  FxWireSide caller;
  std::span<const FxWireType> call;
  std::span<const FxWireType> reply;
};

// The signature of `op`; null for an op that does not exist.
const FxWireSignature* fxWireSignature(FxWireOp op);
// The types of a Hello (both directions: the version, then what the sender adds) and of a Log.
std::span<const FxWireType> fxWireHelloTypes(FxWireSide sender);
std::span<const FxWireType> fxWireLogTypes();
// "PluginState", or "op 77" for one that does not exist.
std::string fxWireOpName(FxWireOp op);
