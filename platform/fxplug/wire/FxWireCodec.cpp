/*
 * Turns a message's header and typed values into little-endian bytes, and turns such bytes back
 * into a message or a string saying why they were refused. Encoding writes the values through
 * WireOut first and fills in the header once the payload's length is known. Decoding reads the
 * header through one WireIn, uses fxWireExpectedTypes to find the values this kind, operation and
 * sender must carry, then reads them through a second WireIn. The fds travel beside the bytes: a
 * message holds only their count and, in its tiles, the slots that refer to them.
 */
#include <tarvel/fxwire/FxWireCodec.h>

#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

// Numbers are copied to and from the wire as they lie in memory, so a big-endian machine would
// need byte swaps in WireOut::number and WireIn::number.
static_assert(std::endian::native == std::endian::little, "the wire is little-endian");

// --- writing ---------------------------------------------------------------------------------

class WireOut {
 public:
  explicit WireOut(std::vector<uint8_t>& out) : out_(out) {}

  // The width on the wire is that of the argument's type, so a field's declared type is part of
  // the format: changing it here without changing the matching WireIn read shifts everything after
  // it.
  template <class N>
  void number(N value) {
    static_assert(std::is_arithmetic_v<N>);
    uint8_t raw[sizeof(N)];
    std::memcpy(raw, &value, sizeof(N));
    out_.insert(out_.end(), raw, raw + sizeof(N));
  }
  void flag(bool value) { out_.push_back(value ? 1 : 0); }
  // A 4-byte length, then the characters with no terminator: "abc" takes 7 bytes and an empty
  // string 4.
  void text(const std::string& value) {
    number<uint32_t>(uint32_t(value.size()));
    out_.insert(out_.end(), value.begin(), value.end());
  }
  // WireIn::time reads these four back as 8, 4, 4 and 8 bytes, 24 in all, in this order and with
  // no tag of their own.
  void time(const CMTime& t) {
    number(t.value);
    number(t.timescale);
    number(t.flags);
    number(t.epoch);
  }
  void rect(const FxRect& r) {
    number(r.left);
    number(r.bottom);
    number(r.right);
    number(r.top);
  }

  // One tag byte, then the body. fxWireDecode compares the tag with the signature before it reads
  // the body, so the tag has to come first.
  void value(const FxWireValue& v) {
    out_.push_back(uint8_t(fxWireTypeOf(v)));
    std::visit([this](const auto& x) { body(x); }, v);
  }

 private:
  void body(bool x) { flag(x); }
  void body(int32_t x) { number(x); }
  void body(uint32_t x) { number(x); }
  void body(int64_t x) { number(x); }
  void body(uint64_t x) { number(x); }
  void body(double x) { number(x); }
  void body(const std::string& x) { text(x); }
  void body(const std::optional<std::string>& x) {
    flag(x.has_value());
    if (x) text(*x);
  }
  // The flag keeps absent and empty bytes apart: absent is the single byte 0, present but empty is
  // 1 followed by a count of zero.
  void body(const FxWireBytes& x) {
    flag(x.has_value());
    if (!x) return;
    number<uint32_t>(uint32_t(x->size()));
    out_.insert(out_.end(), x->begin(), x->end());
  }
  void body(const CMTime& x) { time(x); }
  void body(const CMTimeRange& x) {
    time(x.start);
    time(x.duration);
  }
  void body(const FxRect& x) { rect(x); }
  void body(const std::optional<FxError>& x) {
    flag(x.has_value());
    if (!x) return;
    text(std::string(x->domain.view()));
    number(x->code);
    text(std::string(x->message.view()));
  }
  void body(const std::vector<std::string>& x) {
    number<uint32_t>(uint32_t(x.size()));
    for (const std::string& s : x) text(s);
  }
  void body(const FxWireTiles& x) {
    number<uint32_t>(uint32_t(x.size()));
    for (const auto& tile : x) {
      // A null tile still writes its 0 flag, so the tiles after it keep their positions in the
      // list.
      flag(tile.has_value());
      if (!tile) continue;
      rect(tile->imageBounds);
      rect(tile->tileBounds);
      number(tile->deviceRegistryID);
      time(tile->mediaTime);
      number(tile->origin);
      number(tile->surfaceSlot);
    }
  }
  void body(const FxProperties& x) {
    number<uint32_t>(uint32_t(x.size()));
    for (const auto& [key, property] : x) {
      text(key);
      // The variant's index is the kind byte, so the order of its alternatives must agree with
      // cases 0 to 3 of the property switch in WireIn::value: bool, 64-bit integer, double,
      // string.
      out_.push_back(uint8_t(property.index()));
      std::visit(
          [this](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, bool>) {
              flag(p);
            } else if constexpr (std::is_same_v<P, std::string>) {
              text(p);
            } else {
              number(p);
            }
          },
          property);
    }
  }

  // Held by reference: the vector must outlive the writer, and fxWireEncode relies on seeing its
  // size grow as values are written.
  std::vector<uint8_t>& out_;
};

// --- reading -----------------------------------------------------------------------------------

// Reads from a span; the first read past its end (or of a malformed value) sets the reason,
// and every read after that answers zero values without touching memory.
class WireIn {
 public:
  explicit WireIn(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool failed() const { return !reason_.empty(); }
  const std::string& reason() const { return reason_; }
  // Cannot wrap below zero, because at_ moves forward only after a check that the bytes to be
  // skipped are there.
  size_t left() const { return bytes_.size() - at_; }
  void fail(std::string reason) {
    // The first reason is kept: later failures are mostly consequences of it and would hide where
    // the message went wrong.
    if (reason_.empty()) reason_ = std::move(reason);
  }

  template <class N>
  N number() {
    N value{};
    if (failed()) return value;
    if (left() < sizeof(N)) {
      fail("the message ends inside a value");
      return value;
    }
    // Copied rather than read through a cast pointer, since a value may start at any offset and
    // need not be aligned for its type.
    std::memcpy(&value, bytes_.data() + at_, sizeof(N));
    at_ += sizeof(N);
    return value;
  }
  uint8_t byte() { return number<uint8_t>(); }
  bool flag() {
    const uint8_t b = byte();
    // Only 0 and 1 pass, so a flag has one encoding. After an earlier failure byte() gives 0,
    // which reads as false and leaves the first reason in place.
    if (b > 1) fail("a flag is neither 0 nor 1");
    return b == 1;
  }
  // A count of items that each take at least `minimumItemBytes`: never more than could fit in
  // what is left, so a forged count cannot make the reader reserve memory.
  uint32_t count(size_t minimumItemBytes) {
    const uint32_t n = number<uint32_t>();
    // The product is taken in 64 bits: a count of 0x40000000 items of 4 bytes is 2^32, which in 32
    // bits would wrap to 0 and pass.
    if (!failed() && uint64_t(n) * minimumItemBytes > left()) {
      fail("a count of items is larger than the message");
      return 0;
    }
    return failed() ? 0 : n;
  }
  std::string text() {
    // With one byte per character, the count check has already shown that n bytes are left, so the
    // copy below needs no check of its own.
    const uint32_t n = count(1);
    if (failed()) return {};
    std::string s(reinterpret_cast<const char*>(bytes_.data() + at_), n);
    at_ += n;
    return s;
  }
  CMTime time() {
    // Separate statements fix the order of the reads; as arguments of one call they could be
    // evaluated in another order.
    CMTime t;
    t.value = number<int64_t>();
    t.timescale = number<int32_t>();
    t.flags = number<uint32_t>();
    t.epoch = number<int64_t>();
    return t;
  }
  FxRect rect() {
    FxRect r;
    r.left = number<int32_t>();
    r.bottom = number<int32_t>();
    r.right = number<int32_t>();
    r.top = number<int32_t>();
    return r;
  }

  // Reads the body that WireOut wrote for this type, the tag being already taken. After a failure
  // it still returns a value, zero or partly filled, so the caller must ask failed() before using
  // it.
  FxWireValue value(FxWireType type) {
    switch (type) {
      case FxWireType::Bool:
        return flag();
      case FxWireType::I32:
        return number<int32_t>();
      case FxWireType::U32:
        return number<uint32_t>();
      case FxWireType::I64:
        return number<int64_t>();
      case FxWireType::U64:
        return number<uint64_t>();
      case FxWireType::F64:
        return number<double>();
      case FxWireType::String:
        return text();
      case FxWireType::OptString: {
        std::optional<std::string> s;
        if (flag()) s = text();
        return s;
      }
      case FxWireType::OptBytes: {
        FxWireBytes b;
        if (!flag()) return b;
        const uint32_t n = count(1);
        if (failed()) return b;
        b.emplace(bytes_.data() + at_, bytes_.data() + at_ + n);
        at_ += n;
        return b;
      }
      case FxWireType::Time:
        return time();
      case FxWireType::TimeRange: {
        CMTimeRange r;
        r.start = time();
        r.duration = time();
        return r;
      }
      case FxWireType::Rect:
        return rect();
      case FxWireType::OptError: {
        std::optional<FxError> e;
        if (!flag()) return e;
        e.emplace();
        e->domain = text();
        e->code = number<int64_t>();
        e->message = text();
        return e;
      }
      case FxWireType::Strings: {
        // An empty string still takes its 4-byte length, hence the minimum of 4. With 10 bytes
        // left, a count of 2 passes and a count of 3 is refused before the list is made.
        std::vector<std::string> list(count(4));
        for (std::string& s : list) s = text();
        return list;
      }
      case FxWireType::Tiles: {
        // A null tile is one flag byte, the smallest an item can be. If a read fails midway, the
        // flags that follow read as false and the remaining tiles stay null.
        FxWireTiles tiles(count(1));
        for (auto& tile : tiles) {
          if (!flag()) continue;
          tile.emplace();
          tile->imageBounds = rect();
          tile->tileBounds = rect();
          tile->deviceRegistryID = number<uint64_t>();
          tile->mediaTime = time();
          tile->origin = number<int32_t>();
          tile->surfaceSlot = number<int32_t>();
        }
        return tiles;
      }
      case FxWireType::Properties: {
        FxProperties properties;
        // The smallest property is an empty key (4 bytes), the kind (1) and a bool (1), 6 bytes in
        // all.
        const uint32_t n = count(6);
        for (uint32_t i = 0; i < n && !failed(); ++i) {
          std::string key = text();
          // Keys come in the order the encoder writes them (the map's): a repeated key would
          // silently drop a value, and one order keeps a message's bytes its only encoding.
          if (!properties.empty() && key <= properties.rbegin()->first) {
            fail("the keys of a property list are not in ascending order");
            break;
          }
          // If the key or the kind could not be read, the kind comes back as 0 and a false may be
          // stored. That does no harm: the loop ends on failed() and fxWireDecode drops the whole
          // message.
          switch (byte()) {
            case 0:
              properties[key] = flag();
              break;
            case 1:
              properties[key] = number<int64_t>();
              break;
            case 2:
              properties[key] = number<double>();
              break;
            case 3:
              properties[key] = text();
              break;
            default:
              fail("a property has an unknown kind");
          }
        }
        return properties;
      }
    }
    fail("a value has an unknown type");
    return false;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  std::string reason_;
};

// Bounds the raw number before it is cast to FxWireKind. A kind numbered above 6 needs this range
// widened as well as a case in fxWireExpectedTypes.
bool knownKind(uint16_t kind) { return kind >= 1 && kind <= 6; }

FxWireSide otherSide(FxWireSide side) {
  return side == FxWireSide::Host ? FxWireSide::Service : FxWireSide::Host;
}

// Every fd is one tile's surface, and every tile's surface slot is an fd of the message.
bool checkSurfaceSlots(const FxWireArgs& args, size_t fdCount, std::string* reason) {
  // Slots are counted over the whole message, so tiles in different lists cannot share an fd
  // either. With two fds, slots 0 and 1 pass, 0 and 0 fail as a repeat, and 0 alone fails because
  // fd 1 is unnamed.
  std::vector<bool> used(fdCount, false);
  for (const FxWireValue& value : args.values()) {
    const auto* tiles = std::get_if<FxWireTiles>(&value);
    if (tiles == nullptr) continue;
    for (const auto& tile : *tiles) {
      // Slot -1 marks a tile that comes without a surface; other negative slots are refused below.
      if (!tile || tile->surfaceSlot == -1) continue;
      if (tile->surfaceSlot < 0 || size_t(tile->surfaceSlot) >= fdCount) {
        *reason = "a tile names a surface fd the message does not carry";
        return false;
      }
      if (used[size_t(tile->surfaceSlot)]) {
        *reason = "two tiles name the same surface fd";
        return false;
      }
      used[size_t(tile->surfaceSlot)] = true;
    }
  }
  for (bool u : used) {
    if (!u) {
      *reason = "the message carries an fd that no tile names";
      return false;
    }
  }
  return true;
}

}  // namespace

// Finds the value types a message must carry, in order. An empty list is a valid answer (a ping
// has no values), so `known` is what tells it from a combination that is not allowed. A kind or
// operation sent by the wrong side counts as unknown too.
std::span<const FxWireType> fxWireExpectedTypes(FxWireKind kind, FxWireOp op, FxWireSide sender,
                                                bool* known) {
  *known = true;
  switch (kind) {
    case FxWireKind::Hello:
      if (op == FxWireOp::None) return fxWireHelloTypes(sender);
      break;
    case FxWireKind::Log:
      if (op == FxWireOp::None && sender == FxWireSide::Service) return fxWireLogTypes();
      break;
    case FxWireKind::Ping:
      if (op == FxWireOp::None && sender == FxWireSide::Host) return {};
      break;
    case FxWireKind::Pong:
      if (op == FxWireOp::None && sender == FxWireSide::Service) return {};
      break;
    case FxWireKind::Call:
    case FxWireKind::Reply: {
      const FxWireSignature* signature = fxWireSignature(op);
      if (signature == nullptr) break;
      // A call goes from its caller; its reply comes back from the other side.
      const FxWireSide from =
          kind == FxWireKind::Call ? signature->caller : otherSide(signature->caller);
      // CreateInstance, for example, is called by the host: its call is taken only from the host
      // and its reply only from the service.
      if (from != sender) break;
      return kind == FxWireKind::Call ? signature->call : signature->reply;
    }
  }
  *known = false;
  return {};
}

// The header comes by value, so the length and fd count set here do not reach the caller's copy.
// The value types are not compared with the operation's signature here; the receiver does that.
// When this returns false for size, `out` already holds the written bytes and must not be sent.
bool fxWireEncode(FxWireHeader header, const FxWireArgs& args, size_t fdCount,
                  std::vector<uint8_t>* out, std::string* reason) {
  if (fdCount > kFxWireMaxFds) {
    *reason = "too many fds for one message";
    return false;
  }
  out->clear();
  // Room for the header is kept at the front, so the values can be appended at once and the header
  // copied in afterwards without moving them.
  out->resize(kFxWireHeaderSize);
  WireOut writer(*out);
  for (const FxWireValue& value : args.values()) writer.value(value);
  const size_t payload = out->size() - kFxWireHeaderSize;
  if (payload > kFxWireMaxPayload) {
    *reason = "a message of " + std::to_string(payload) + " bytes is larger than the limit";
    return false;
  }
  header.payloadLength = uint32_t(payload);
  header.fdCount = uint8_t(fdCount);
  // Built in a vector of its own because WireOut only appends and could not write over the
  // reserved front. The order of fields must match the reads in fxWireDecode.
  std::vector<uint8_t> head;
  WireOut headWriter(head);
  headWriter.number(uint16_t(header.kind));
  headWriter.number(uint16_t(header.op));
  headWriter.number(header.payloadLength);
  headWriter.number(header.callID);
  headWriter.number(header.parentID);
  headWriter.number(header.lane);
  headWriter.number(header.fdCount);
  // Fills the rest of the header with zeros, which the decoder insists on for its three padding
  // bytes.
  head.resize(kFxWireHeaderSize, 0);
  std::memcpy(out->data(), head.data(), kFxWireHeaderSize);
  return true;
}

// `bytes` must be exactly one message, `fdCount` the number of fds that came with it, and
// `receiver` the side that is decoding. The first rule broken decides the reason returned. The fds
// themselves are not touched here.
std::variant<FxWireMessage, std::string> fxWireDecode(std::span<const uint8_t> bytes,
                                                      size_t fdCount, FxWireSide receiver) {
  if (bytes.size() < kFxWireHeaderSize) return std::string("a message shorter than its header");
  WireIn head(bytes.first(kFxWireHeaderSize));
  FxWireMessage message;
  const uint16_t kind = head.number<uint16_t>();
  const uint16_t op = head.number<uint16_t>();
  message.header.payloadLength = head.number<uint32_t>();
  message.header.callID = head.number<uint64_t>();
  message.header.parentID = head.number<uint64_t>();
  message.header.lane = head.number<uint32_t>();
  message.header.fdCount = head.byte();
  if (head.byte() != 0 || head.byte() != 0 || head.byte() != 0) {
    return std::string("the header's padding is not zero");
  }
  if (!knownKind(kind)) return "a message of unknown kind " + std::to_string(kind);
  message.header.kind = FxWireKind(kind);
  message.header.op = FxWireOp(op);
  // An exact match, so neither a cut-off message nor two run together pass. The subtraction cannot
  // wrap, as the size was checked first.
  if (message.header.payloadLength != bytes.size() - kFxWireHeaderSize) {
    return "the header gives " + std::to_string(message.header.payloadLength) +
           " payload bytes, the message has " + std::to_string(bytes.size() - kFxWireHeaderSize);
  }
  if (message.header.payloadLength > kFxWireMaxPayload) {
    return std::string("a message larger than the limit");
  }
  if (fdCount > kFxWireMaxFds) {
    return "a message with " + std::to_string(fdCount) + " fds, more than a message may carry";
  }
  if (message.header.fdCount != fdCount) {
    return "the header gives " + std::to_string(message.header.fdCount) + " fds, the message has " +
           std::to_string(fdCount);
  }
  const bool calls =
      message.header.kind == FxWireKind::Call || message.header.kind == FxWireKind::Reply;
  // Call ID 0 is kept for messages that are not part of a call, so a call or reply must have
  // another, and the other kinds must have 0 for both IDs.
  if (calls && message.header.callID == 0) return std::string("a call without a call ID");
  if (!calls && (message.header.callID != 0 || message.header.parentID != 0)) {
    return std::string("a hello, log line or ping with a call ID");
  }
  if (message.header.kind == FxWireKind::Reply && message.header.parentID != 0) {
    return std::string("a reply nested in a call");
  }

  bool known = false;
  // The sender is the side that is not receiving, so a message this side could only send itself is
  // refused.
  const auto types =
      fxWireExpectedTypes(message.header.kind, message.header.op, otherSide(receiver), &known);
  if (!known) {
    return "a message of kind " + std::to_string(kind) + " and " + fxWireOpName(message.header.op) +
           " that this side does not take";
  }
  WireIn payload(bytes.subspan(kFxWireHeaderSize));
  for (const FxWireType type : types) {
    const uint8_t tag = payload.byte();
    if (payload.failed()) break;
    if (tag != uint8_t(type)) {
      // The position is counted from one: a wrong second tag in a CreateInstance call is reported
      // as value 2.
      payload.fail("value " + std::to_string(message.args.size() + 1) + " of " +
                   fxWireOpName(message.header.op) + " has type " + std::to_string(tag) + ", not " +
                   std::to_string(unsigned(type)));
      break;
    }
    // Added even if its read failed; the failure is caught at the next tag or by the check after
    // the loop.
    message.args.values().push_back(payload.value(type));
  }
  if (payload.failed()) return payload.reason();
  if (payload.left() != 0) {
    return std::to_string(payload.left()) + " bytes left over after the last value";
  }
  std::string reason;
  // Needs all values to be read first, since a slot may be named by a tile in any of the lists.
  if (!checkSurfaceSlots(message.args, fdCount, &reason)) return reason;
  return message;
}
