// The host↔service codec: every operation's call and reply, the Hellos and a log line survive
// encode and decode with every field intact; the decoder, the one gate for a peer's bytes,
// refuses each kind of malformed message with a reason that names what is wrong.
#include "FxWireBytes.h"
#include "FxWireSamples.h"

#include <tarvel/fxwire/FxWireCodec.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fxwiretest::describe;
using fxwiretest::releaseCall;
using fxwiretest::renderCall;
using fxwiretest::Variant;
using fxwiretest::WireBytes;

// Since a message goes from one side to the other, this turns a sender into its receiver and a
// caller into the one that replies.
FxWireSide otherSideOf(FxWireSide side) {
  return side == FxWireSide::Host ? FxWireSide::Service : FxWireSide::Host;
}

const char* sideName(FxWireSide side) { return side == FxWireSide::Host ? "host" : "service"; }

// Finds the signatures by asking for all 65536 values an op field can hold, so one registered at
// an unexpected number is found too. The counter is wider than 16 bits because a uint16_t would
// wrap to 0 after 0xffff and the loop would not end.
std::vector<const FxWireSignature*> everySignature() {
  std::vector<const FxWireSignature*> all;
  for (unsigned op = 0; op <= 0xffff; ++op) {
    if (const FxWireSignature* s = fxWireSignature(FxWireOp(op))) all.push_back(s);
  }
  return all;
}

// One message shape: what it is, who sends it and the types it carries.
struct Shape {
  std::string name;
  FxWireKind kind;
  FxWireOp op;
  // The side that sends this shape; the tests decode it as the other side and expect a refusal
  // when this side decodes it.
  FxWireSide sender;
  // A view of types kept elsewhere: the shape does not own them.
  std::span<const FxWireType> types;
};

// Lists two shapes for each signature, a Hello for each side and the log line. An op that gains a
// signature is therefore covered by the round trip without a change here. Ping and Pong are not in
// the list; they appear among the refusals.
std::vector<Shape> everyShape() {
  std::vector<Shape> shapes;
  for (const FxWireSignature* s : everySignature()) {
    shapes.push_back({std::string(s->name) + " call", FxWireKind::Call, s->op, s->caller, s->call});
    // A reply travels against its call, so its sender is the side that did not make the call.
    shapes.push_back({std::string(s->name) + " reply", FxWireKind::Reply, s->op,
                      otherSideOf(s->caller), s->reply});
  }
  // Both sides send a Hello, but each has its own list of types, so they count as two shapes.
  for (FxWireSide side : {FxWireSide::Host, FxWireSide::Service}) {
    shapes.push_back({std::string(sideName(side)) + " hello", FxWireKind::Hello, FxWireOp::None,
                      side, fxWireHelloTypes(side)});
  }
  shapes.push_back(
      {"log line", FxWireKind::Log, FxWireOp::None, FxWireSide::Service, fxWireLogTypes()});
  return shapes;
}

TEST(WireCodecTest, EveryOpHasItsSignatureOnTheSideThatCallsIt) {
  struct Range {
    FxWireOp first, last;
    FxWireSide caller;
  };
  // Both ends are included. An op added past the end of a range makes the count at the end of the
  // test fail until the range is widened.
  const Range ranges[] = {{FxWireOp::CreateInstance, FxWireOp::CleanupAnalysis, FxWireSide::Host},
                          {FxWireOp::ApiForProtocol, FxWireOp::AnalysisState, FxWireSide::Service}};
  size_t expected = 0;
  for (const Range& range : ranges) {
    // The expected total grows with each op visited, to be compared afterwards with the number of
    // signatures found in the whole op space.
    for (unsigned op = unsigned(range.first); op <= unsigned(range.last); ++op, ++expected) {
      SCOPED_TRACE(op);
      const FxWireSignature* signature = fxWireSignature(FxWireOp(op));
      // This has to stop the test, since the lines below read through the pointer.
      ASSERT_NE(signature, nullptr);
      EXPECT_EQ(signature->caller, range.caller) << signature->name;
      EXPECT_EQ(fxWireOpName(FxWireOp(op)), signature->name);
      // Every call names the instance first, as the servers of both sides read it.
      ASSERT_FALSE(signature->call.empty()) << signature->name;
      EXPECT_EQ(signature->call[0], FxWireType::U64) << signature->name;
    }
  }
  EXPECT_EQ(everySignature().size(), expected) << "a signature for an op outside the two ranges";
  EXPECT_EQ(fxWireSignature(FxWireOp::None), nullptr);
  // An op without a signature still gets a printable name, which the decoder's refusals can show.
  EXPECT_EQ(fxWireOpName(FxWireOp(77)), "op 77");
}

// Encodes sample values for each shape in each variant, decodes them as the receiving side, and
// compares header and values. It then encodes the result again and decodes the first bytes as the
// wrong side. The fds exist only as a count here; no real descriptor is passed.
TEST(WireCodecTest, EveryMessageRoundTripsWithEveryField) {
  for (Variant variant : fxwiretest::kVariants) {
    for (const Shape& shape : everyShape()) {
      SCOPED_TRACE(shape.name + " (" + fxwiretest::variantName(variant) + " values)");
      // Set by sampleArgs to the number of surface slots the tiles name, then used as the fd count
      // for both encoding and decoding. A count that differed from the slots named would be
      // refused.
      int32_t slots = 0;
      const FxWireArgs args = fxwiretest::sampleArgs(shape.types, variant, &slots);
      const bool call = shape.kind == FxWireKind::Call;
      const bool answered = call || shape.kind == FxWireKind::Reply;
      FxWireHeader header;
      header.kind = shape.kind;
      header.op = shape.op;
      // Calls and replies need a call ID and other kinds must have none, so the ID is set by kind.
      // Its bytes differ from each other, and adding the op gives each op its own ID.
      header.callID = answered ? 0x8877665544332211ull + unsigned(shape.op) : 0;
      // Only a call may be nested in another; a reply with a parent is refused.
      header.parentID = call ? 0x0102030405060708ull : 0;
      header.lane = 0xfeedf00du;
      std::vector<uint8_t> bytes;
      std::string reason;
      // The header's fd count and payload length are not set above. The decoded header is checked
      // for both, which shows that the encoder fills them in from its arguments.
      ASSERT_TRUE(fxWireEncode(header, args, size_t(slots), &bytes, &reason)) << reason;

      auto decoded = fxWireDecode(bytes, size_t(slots), otherSideOf(shape.sender));
      // The streamed std::get runs only when the assertion fails, and then the variant holds the
      // reason; on success it would throw.
      ASSERT_TRUE(std::holds_alternative<FxWireMessage>(decoded)) << std::get<std::string>(decoded);
      const FxWireMessage& message = std::get<FxWireMessage>(decoded);
      EXPECT_EQ(message.header.kind, header.kind);
      EXPECT_EQ(message.header.op, header.op);
      // The length counts what follows the 32-byte header, not the whole message.
      EXPECT_EQ(message.header.payloadLength, bytes.size() - kFxWireHeaderSize);
      EXPECT_EQ(message.header.callID, header.callID);
      EXPECT_EQ(message.header.parentID, header.parentID);
      EXPECT_EQ(message.header.lane, header.lane);
      EXPECT_EQ(message.header.fdCount, slots);
      // Compared as text because the samples include NaNs, which are unequal to themselves, and
      // because a failure then prints both sides.
      EXPECT_EQ(describe(message.args), describe(args));

      // The bytes are the message's only encoding.
      std::vector<uint8_t> again;
      // Starts from the decoded message, so a field that the decoder changed or dropped would give
      // other bytes.
      ASSERT_TRUE(fxWireEncode(message.header, message.args, size_t(slots), &again, &reason));
      EXPECT_EQ(again, bytes);

      // The sender's own side never takes it: every op, and a log line, goes one way only (each
      // side sends a Hello, of its own types).
      if (shape.kind == FxWireKind::Hello) continue;
      auto backwards = fxWireDecode(bytes, size_t(slots), shape.sender);
      ASSERT_TRUE(std::holds_alternative<std::string>(backwards));
      // Checking the reason makes sure the message was refused for its direction and not for some
      // other fault.
      EXPECT_NE(std::get<std::string>(backwards).find("does not take"), std::string::npos)
          << std::get<std::string>(backwards);
    }
  }
}

// A round trip would still pass if encoder and decoder shared the same layout mistake. Here each
// is held against bytes built by WireBytes, which uses neither: first the encoder's output, then
// the decoder's reading.
TEST(WireCodecTest, TheHeaderAndValuesAreLaidOutAsTheProtocolSays) {
  // A service's read of a string parameter: kind 2, op GetStringValue, call 9 nested in 4.
  FxWireHeader header;
  header.kind = FxWireKind::Call;
  header.op = FxWireOp::GetStringValue;
  header.callID = 9;
  header.parentID = 4;
  // Four different bytes, which must appear on the wire as 04 03 02 01.
  header.lane = 0x01020304;
  std::vector<uint8_t> bytes;
  std::string reason;
  ASSERT_TRUE(fxWireEncode(header,
                           FxWireArgs{}
                               .add(uint64_t(0x1122334455667788))
                               .add(std::optional<std::string>("AE"))
                               .add(uint32_t(3)),
                           0, &bytes, &reason));
  // The payload is 9 bytes for the U64, 8 for the text (tag, flag, four of length, two letters)
  // and 5 for the U32: 22 in all, or 54 with the header.
  const std::vector<uint8_t> expected = WireBytes(FxWireKind::Call, FxWireOp::GetStringValue, 9)
                                            .parentID(4)
                                            .lane(0x01020304)
                                            .tag(FxWireType::U64)
                                            .u64(0x1122334455667788)
                                            .tag(FxWireType::OptString)
                                            .u8(1)
                                            .text("AE")
                                            .tag(FxWireType::U32)
                                            .u32(3)
                                            .bytes();
  EXPECT_EQ(bytes, expected);

  // A tile's fields in order, its slot last; the header counts the fd.
  auto decoded = fxWireDecode(renderCall({0}, -1, 1).bytes(), 1, FxWireSide::Service);
  ASSERT_TRUE(std::holds_alternative<FxWireMessage>(decoded)) << std::get<std::string>(decoded);
  // Value 0 is the instance and value 1 the source tiles; the destination, which has no surface
  // here, is value 2.
  const FxWireTiles& sources = std::get<FxWireMessage>(decoded).args.tiles(1);
  // Size and presence are asserted first because the lines below index the list and read through
  // the optional.
  ASSERT_EQ(sources.size(), 1u);
  ASSERT_TRUE(sources[0].has_value());
  EXPECT_EQ(sources[0]->tileBounds, (FxRect{0, 0, 64, 36}));
  EXPECT_EQ(sources[0]->deviceRegistryID, 7u);
  EXPECT_EQ(sources[0]->mediaTime.value, 1);
  EXPECT_EQ(sources[0]->mediaTime.timescale, 24);
  EXPECT_EQ(sources[0]->surfaceSlot, 0);
}

TEST(WireCodecTest, TheEncoderRefusesWhatNoPeerWouldTake) {
  FxWireHeader log;
  log.kind = FxWireKind::Log;
  std::vector<uint8_t> bytes;
  std::string reason;
  // Tag, length and text: one byte over the limit.
  const std::string line(kFxWireMaxPayload - 4, 'x');
  // One tag byte, four length bytes and kFxWireMaxPayload - 4 letters come to kFxWireMaxPayload +
  // 1.
  EXPECT_FALSE(fxWireEncode(log, FxWireArgs{}.add(line), 0, &bytes, &reason));
  EXPECT_NE(reason.find("larger than the limit"), std::string::npos) << reason;
  // Cleared so that a reason printed by the next check cannot be the one left by this refusal.
  reason.clear();
  // One letter fewer lands exactly on the limit, which is still allowed.
  EXPECT_TRUE(fxWireEncode(log, FxWireArgs{}.add(line.substr(1)), 0, &bytes, &reason)) << reason;
  EXPECT_EQ(bytes.size(), kFxWireHeaderSize + kFxWireMaxPayload);

  // The text is tiny and valid, so the fd count alone can cause this refusal.
  EXPECT_FALSE(
      fxWireEncode(log, FxWireArgs{}.add(std::string("x")), kFxWireMaxFds + 1, &bytes, &reason));
  EXPECT_NE(reason.find("too many fds"), std::string::npos) << reason;
}

// One malformed message together with the circumstances in which it arrives. The receiver and fd
// count are part of the row because the same bytes may be fine for the other side or with another
// number of fds.
struct Refusal {
  std::string what;
  FxWireSide receiver;
  // The number that really came along, which a row may set apart from the count written in the
  // header bytes.
  size_t fds;  // received with the message
  std::vector<uint8_t> bytes;
  // Matched as a substring, so it must not be empty: an empty text is found in any reason and the
  // row would prove nothing.
  std::string reason;  // a part of the decoder's reason
};

// Meant for shortening: an n above the size would append zero bytes instead.
std::vector<uint8_t> firstBytes(std::vector<uint8_t> bytes, size_t n) {
  bytes.resize(n);
  return bytes;
}

// A Log line whose payload is `payload` bytes long.
std::vector<uint8_t> logOfPayload(size_t payload) {
  WireBytes m(FxWireKind::Log, FxWireOp::None);
  // The tag and the length take 5 bytes, so `payload` must be at least 5; anything less wraps
  // around to a huge size.
  m.tag(FxWireType::String).text(std::string(payload - 5, 'x'));
  return m.bytes();
}

// The service's popup of `count` comps, the list's count field as given.
std::vector<uint8_t> popupWithCount(uint32_t count) {
  WireBytes m(FxWireKind::Call, FxWireOp::SetPopupMenu, 8);
  m.tag(FxWireType::U64).u64(1).tag(FxWireType::U32).u32(5);
  // Two texts are written whatever the count says, so 2 is the only honest count. With 3, the next
  // four bytes, the I32's tag and three of its zero bytes, are taken for a text length, and a
  // single byte is left to fill it.
  m.tag(FxWireType::Strings).u32(count).text("Main").text("Other");
  m.tag(FxWireType::I32).i32(0);
  return m.bytes();
}

// The host's properties call with one property list of the keys given, each an int.
std::vector<uint8_t> propertiesCall(std::initializer_list<std::string_view> keys,
                                    uint8_t kind = 1) {
  WireBytes m(FxWireKind::Call, FxWireOp::Properties, 2);
  m.tag(FxWireType::U64).u64(1).tag(FxWireType::Properties).u32(uint32_t(keys.size()));
  // Keys go out in the order given, unsorted, so a caller can break the ordering rule. The value
  // is always written as an int64, which fits kind 1; another kind is for testing the kind byte
  // itself.
  for (std::string_view key : keys) m.text(key).u8(kind).i64(5);
  m.tag(FxWireType::Bool).u8(1);
  return m.bytes();
}

// A service's read of a string parameter with the presence flag given.
std::vector<uint8_t> getStringCall(uint8_t flag) {
  WireBytes m(FxWireKind::Call, FxWireOp::GetStringValue, 6);
  // The empty text follows whatever the flag is, so the message is well formed only with a flag of
  // 1.
  m.tag(FxWireType::U64).u64(1).tag(FxWireType::OptString).u8(flag).text("").tag(FxWireType::U32);
  return m.u32(3).bytes();
}

// Builds the table of faults. Each row takes a message that would be accepted and spoils one
// thing, with receiver and fd count chosen so that the check under test is the one that answers.
// When adding a row, keep the rest of the message sound; otherwise an earlier check may refuse it
// for another reason.
std::vector<Refusal> refusals() {
  using K = FxWireKind;
  using O = FxWireOp;
  const FxWireSide host = FxWireSide::Host;
  const FxWireSide service = FxWireSide::Service;
  std::vector<uint8_t> seventeen;
  {
    WireBytes m(K::Call, O::AnalyzeFrame, 4);
    // The header agrees with the number of tiles and with the fds the row hands over, so the limit
    // is the one rule broken.
    m.fdCount(uint8_t(kFxWireMaxFds + 1)).tag(FxWireType::U64).u64(1);
    m.tag(FxWireType::Tiles).u32(uint32_t(kFxWireMaxFds + 1));
    // The bound is inclusive: slots 0 to kFxWireMaxFds give one tile more than fds are allowed,
    // and each slot is named once so that the duplicate check has nothing to find.
    for (int32_t slot = 0; slot <= int32_t(kFxWireMaxFds); ++slot) m.tile(slot);
    // The remaining values of the call, present so that the message is complete apart from its
    // fds.
    m.tag(FxWireType::Time).time(kCMTimeZero).tag(FxWireType::Bool).u8(0);
    seventeen = m.bytes();
  }
  // A complete reply, true with no error, whose header announces one fd. None of its values is a
  // tile, so nothing can name that fd.
  const std::vector<uint8_t> fdOnReply = WireBytes(K::Reply, O::ParameterChanged, 3)
                                             .fdCount(1)
                                             .tag(FxWireType::Bool)
                                             .u8(1)
                                             .tag(FxWireType::OptError)
                                             .u8(0)
                                             .bytes();

  // Many rows start from releaseCall, whose payload is 9 bytes: a tag and a U64. That is why a
  // claimed length of 10 is one over and 8 is one short, and why a second U64 leaves 9 bytes over.
  return {
      {"no bytes at all", service, 0, {}, "shorter than its header"},
      {"a header one byte short", service, 0, firstBytes(releaseCall().bytes(), 31),
       "shorter than its header"},
      {"padding byte 1 set", service, 0, releaseCall().padding(0, 1).bytes(), "padding"},
      {"padding byte 3 set", service, 0, releaseCall().padding(2, 0x80).bytes(), "padding"},
      {"kind 0", service, 0, releaseCall().rawKind(0).bytes(), "unknown kind 0"},
      {"kind 7", service, 0, releaseCall().rawKind(7).bytes(), "unknown kind 7"},
      {"a ping from the service", host, 0, WireBytes(K::Ping, O::None, 0).bytes(),
       "that this side does not take"},
      {"a pong with a value", host, 0,
       WireBytes(K::Pong, O::None, 0).tag(FxWireType::Bool).u8(1).bytes(), "left over"},
      {"a ping with a call ID", service, 0, WireBytes(K::Ping, O::None, 4).bytes(),
       "with a call ID"},
      {"a host op called at the host", host, 0, releaseCall().bytes(), "does not take"},
      {"a service op called at the service", service, 0, getStringCall(1), "does not take"},
      {"an answer to the host arriving at the service", service, 0,
       WireBytes(K::Reply, O::ReleaseInstance, 3).bytes(), "does not take"},
      {"an op that does not exist", service, 0, releaseCall().rawOp(77).bytes(), "op 77"},
      {"a log line sent to the service", service, 0,
       WireBytes(K::Log, O::None).tag(FxWireType::String).text("TARVELFCP x").bytes(),
       "does not take"},
      {"a hello with an op", service, 0,
       WireBytes(K::Hello, O::Properties).tag(FxWireType::U32).u32(1).bytes(), "does not take"},
      {"a payload length one over", service, 0, releaseCall().claimedLength(10).bytes(),
       "gives 10 payload bytes, the message has 9"},
      {"a payload length one short", service, 0, releaseCall().claimedLength(8).bytes(),
       "gives 8 payload bytes"},
      {"a payload over the limit", host, 0, logOfPayload(kFxWireMaxPayload + 1),
       "larger than the limit"},
      {"fewer fds than the header gives", service, 1, renderCall({0}, 1, 2).bytes(),
       "gives 2 fds, the message has 1"},
      {"an fd the header does not give", service, 1, releaseCall().bytes(),
       "gives 0 fds, the message has 1"},
      {"more fds than a message may carry", service, kFxWireMaxFds + 1, seventeen,
       "more than a message may carry"},
      {"a call without a call ID", service, 0, releaseCall(0).bytes(), "without a call ID"},
      {"a hello with a call ID", service, 0,
       WireBytes(K::Hello, O::None, 1)
           .tag(FxWireType::U32)
           .u32(1)
           .tag(FxWireType::Bool)
           .u8(0)
           .bytes(),
       "with a call ID"},
      {"a reply nested in a call", service, 0,
       WireBytes(K::Reply, O::ApiForProtocol, 3).parentID(1).tag(FxWireType::Bool).u8(1).bytes(),
       "nested"},
      {"a value of the wrong type", service, 0,
       WireBytes(K::Call, O::ReleaseInstance, 3).tag(FxWireType::I64).i64(42).bytes(),
       "value 1 of ReleaseInstance has type 4, not 5"},
      {"a value of a type that does not exist", service, 0,
       WireBytes(K::Call, O::ReleaseInstance, 3).u8(200).u64(42).bytes(), "has type 200"},
      {"a value cut short", service, 0, releaseCall().cut(1).bytes(), "ends inside a value"},
      {"a value missing", service, 0, WireBytes(K::Call, O::ReleaseInstance, 3).bytes(),
       "ends inside a value"},
      {"a byte left over", service, 0, releaseCall().u8(0).bytes(), "1 bytes left over"},
      {"a value too many", service, 0, releaseCall().tag(FxWireType::U64).u64(1).bytes(),
       "9 bytes left over"},
      {"a list count of 4 billion", host, 0, popupWithCount(0xffffffffu), "count of items"},
      // The third text's length is read from the next value's bytes.
      {"a list count one over", host, 0, popupWithCount(3), "count of items"},
      {"a tile count of 4 billion", service, 0,
       WireBytes(K::Call, O::AnalyzeFrame, 4)
           .tag(FxWireType::U64)
           .u64(1)
           .tag(FxWireType::Tiles)
           .u32(0xffffffffu)
           .u8(0)
           .bytes(),
       "count of items"},
      {"a text length of 4 billion", service, 0,
       WireBytes(K::Call, O::CreateInstance, 1)
           .tag(FxWireType::U64)
           .u64(1)
           .tag(FxWireType::String)
           .u32(0xfffffff0u)
           .raw("TarvelFCP")
           .bytes(),
       "count of items"},
      {"a byte count of 4 billion", service, 0,
       WireBytes(K::Call, O::PluginState, 1)
           .tag(FxWireType::U64)
           .u64(1)
           .tag(FxWireType::OptBytes)
           .u8(1)
           .u32(0xffffffffu)
           .raw("state")
           .bytes(),
       "count of items"},
      {"a property count of 4 billion", service, 0,
       WireBytes(K::Call, O::Properties, 2)
           .tag(FxWireType::U64)
           .u64(1)
           .tag(FxWireType::Properties)
           .u32(0xffffffffu)
           .text("k")
           .u8(0)
           .u8(1)
           .bytes(),
       "count of items"},
      {"a presence flag of 2", host, 0, getStringCall(2), "flag is neither 0 nor 1"},
      {"a bool of 255", host, 0,
       WireBytes(K::Reply, O::CreateInstance, 3).tag(FxWireType::Bool).u8(255).bytes(),
       "flag is neither 0 nor 1"},
      {"a tile's presence flag of 2", service, 0,
       WireBytes(K::Call, O::AnalyzeFrame, 4)
           .tag(FxWireType::U64)
           .u64(1)
           .tag(FxWireType::Tiles)
           .u32(1)
           .u8(2)
           .tag(FxWireType::Time)
           .time(kCMTimeZero)
           .tag(FxWireType::Bool)
           .u8(0)
           .bytes(),
       "flag is neither 0 nor 1"},
      {"an unknown property kind", service, 0, propertiesCall({"a"}, 4), "unknown kind"},
      {"property keys out of order", service, 0, propertiesCall({"b", "a"}), "ascending order"},
      {"a property key twice", service, 0, propertiesCall({"a", "a"}), "ascending order"},
      {"a tile naming a slot past the fds", service, 2, renderCall({0}, 2, 2).bytes(),
       "does not carry"},
      {"a tile naming slot -2", service, 1, renderCall({0}, -2, 1).bytes(), "does not carry"},
      {"a tile naming a slot with no fds at all", service, 0, renderCall({0}, -1, 0).bytes(),
       "does not carry"},
      {"two tiles naming one slot", service, 2, renderCall({0, 1}, 0, 2).bytes(),
       "two tiles name the same surface fd"},
      {"an fd no tile names", service, 3, renderCall({0}, 1, 3).bytes(),
       "carries an fd that no tile names"},
      {"an fd on a reply", host, 1, fdOnReply, "carries an fd that no tile names"},
  };
}

TEST(WireCodecTest, TheDecoderRefusesMalformedMessagesAndSaysWhy) {
  for (const Refusal& row : refusals()) {
    SCOPED_TRACE(row.what);
    auto decoded = fxWireDecode(row.bytes, row.fds, row.receiver);
    // Null when the decoder took the message, since the variant then holds an FxWireMessage and no
    // reason.
    const std::string* reason = std::get_if<std::string>(&decoded);
    if (reason == nullptr) {
      ADD_FAILURE() << "taken";
      // Goes on to the next row, where an ASSERT would end the test and hide the results of the
      // rows after it.
      continue;
    }
    // Finding the row's words in the reason proves which check refused the message, not merely
    // that one did.
    EXPECT_NE(reason->find(row.reason), std::string::npos) << *reason;
  }
}

// The rows above are each one fault away from a message the decoder takes: the same builders
// with the fault left out decode, so a row cannot pass by being malformed some other way.
TEST(WireCodecTest, TheRefusalRowsAreOneFaultFromAMessageTaken) {
  // The same circumstances as a Refusal, without a reason, since these messages are to be
  // accepted.
  struct Sound {
    std::string what;
    FxWireSide receiver;
    size_t fds;
    std::vector<uint8_t> bytes;
  };
  // Several rows sit right at the edge of a rule: the largest payload allowed, a tile with slot -1
  // and no fds, and keys from the empty one to 0xff, which counts as the highest byte and not as a
  // negative char. A refusal builder that gains a new parameter should get its sound form here.
  const Sound rows[] = {
      {"the smallest call", FxWireSide::Service, 0, releaseCall().bytes()},
      {"tiles with their fds", FxWireSide::Service, 2, renderCall({0}, 1, 2).bytes()},
      {"a tile without a surface", FxWireSide::Service, 0, renderCall({-1}, -1, 0).bytes()},
      {"the largest payload", FxWireSide::Host, 0, logOfPayload(kFxWireMaxPayload)},
      {"a list of two", FxWireSide::Host, 0, popupWithCount(2)},
      {"keys in order", FxWireSide::Service, 0, propertiesCall({"", "a", "b", "\xff"})},
      {"a presence flag", FxWireSide::Host, 0, getStringCall(1)},
  };
  for (const Sound& row : rows) {
    SCOPED_TRACE(row.what);
    auto decoded = fxWireDecode(row.bytes, row.fds, row.receiver);
    // If a sound message is refused, the decoder's reason is printed, which tells whether the
    // builder or the decoder has changed.
    EXPECT_TRUE(std::holds_alternative<FxWireMessage>(decoded)) << std::get<std::string>(decoded);
  }
}

}  // namespace
