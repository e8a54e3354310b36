// Host↔service messages written byte by byte from the wire's layout (the 32-byte header, then
// tagged values), never through the encoder: a field the codec puts at the wrong place, or a
// check it forgets, shows against these bytes. Each setter writes what a test means to write,
// including what no sound peer would send.
#pragma once

#include <tarvel/fxwire/FxWireProtocol.h>
#include <tarvel/fxwire/FxWireValue.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fxwiretest {

class WireBytes {
 public:
  WireBytes(FxWireKind kind, FxWireOp op, uint64_t callID = 0)
      : kind_(uint16_t(kind)), op_(uint16_t(op)), callID_(callID) {}

  // --- the header ---
  WireBytes& rawKind(uint16_t kind) {
    kind_ = kind;
    return *this;
  }
  WireBytes& rawOp(uint16_t op) {
    op_ = op;
    return *this;
  }
  WireBytes& callID(uint64_t id) {
    callID_ = id;
    return *this;
  }
  WireBytes& parentID(uint64_t id) {
    parentID_ = id;
    return *this;
  }
  WireBytes& lane(uint32_t lane) {
    lane_ = lane;
    return *this;
  }
  WireBytes& fdCount(uint8_t count) {
    fdCount_ = count;
    return *this;
  }
  // One of the three bytes after the fd count, which must be zero.
  WireBytes& padding(size_t index, uint8_t value) {
    padding_[index] = value;
    return *this;
  }
  // A payload length other than the payload's.
  WireBytes& claimedLength(uint32_t length) {
    claimedLength_ = length;
    return *this;
  }

  // --- the payload ---
  WireBytes& tag(FxWireType type) { return u8(uint8_t(type)); }
  WireBytes& u8(uint8_t v) {
    payload_.push_back(v);
    return *this;
  }
  WireBytes& u32(uint32_t v) { return little(v, 4); }
  WireBytes& i32(int32_t v) { return little(uint32_t(v), 4); }
  WireBytes& u64(uint64_t v) { return little(v, 8); }
  WireBytes& i64(int64_t v) { return little(uint64_t(v), 8); }
  WireBytes& raw(std::string_view bytes) {
    payload_.insert(payload_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // A length-prefixed text (the body of a String value and of every text inside others).
  WireBytes& text(std::string_view s) { return u32(uint32_t(s.size())).raw(s); }
  WireBytes& time(CMTime t) { return i64(t.value).i32(t.timescale).u32(t.flags).i64(t.epoch); }
  WireBytes& rect(FxRect r) { return i32(r.left).i32(r.bottom).i32(r.right).i32(r.top); }
  // The body of one present tile of a Tiles value (its presence flag included).
  WireBytes& tile(int32_t surfaceSlot) {
    return u8(1)
        .rect({0, 0, 64, 36})
        .rect({0, 0, 64, 36})
        .u64(7)
        .time({1, 24, kCMTimeFlags_Valid, 0})
        .i32(kFxImageOrigin_BottomLeft)
        .i32(surfaceSlot);
  }
  // A whole Tiles value: one present tile per slot.
  WireBytes& tiles(std::initializer_list<int32_t> slots) {
    tag(FxWireType::Tiles).u32(uint32_t(slots.size()));
    for (int32_t slot : slots) tile(slot);
    return *this;
  }
  // Drops the last `count` payload bytes.
  WireBytes& cut(size_t count) {
    payload_.resize(payload_.size() - count);
    return *this;
  }

  size_t payloadSize() const { return payload_.size(); }

  std::vector<uint8_t> bytes() const {
    WireBytes head(*this);
    head.payload_.clear();
    head.little(kind_, 2).little(op_, 2);
    head.little(claimedLength_ ? *claimedLength_ : uint32_t(payload_.size()), 4);
    head.little(callID_, 8).little(parentID_, 8).little(lane_, 4).u8(fdCount_);
    for (uint8_t p : padding_) head.u8(p);
    std::vector<uint8_t> all = head.payload_;
    all.insert(all.end(), payload_.begin(), payload_.end());
    return all;
  }

 private:
  WireBytes& little(uint64_t v, size_t size) {
    for (size_t i = 0; i < size; ++i) payload_.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }

  uint16_t kind_;
  uint16_t op_;
  uint64_t callID_;
  uint64_t parentID_ = 0;
  uint32_t lane_ = 1;
  uint8_t fdCount_ = 0;
  uint8_t padding_[3] = {0, 0, 0};
  std::optional<uint32_t> claimedLength_;
  std::vector<uint8_t> payload_;
};

// The host's render of one destination tile from source tiles, each naming a surface by slot:
// the call that carries fds.
inline WireBytes renderCall(std::initializer_list<int32_t> sourceSlots, int32_t destinationSlot,
                            uint8_t fdCount) {
  WireBytes m(FxWireKind::Call, FxWireOp::RenderDestinationImage, 5);
  m.fdCount(fdCount).tag(FxWireType::U64).u64(42).tiles(sourceSlots).tiles({destinationSlot});
  m.tag(FxWireType::OptBytes).u8(1).text("state");
  m.tag(FxWireType::Time).time({12, 24, kCMTimeFlags_Valid, 0});
  m.tag(FxWireType::Bool).u8(1);
  return m;
}

// The host letting go of an instance: the smallest call.
inline WireBytes releaseCall(uint64_t callID = 3) {
  WireBytes m(FxWireKind::Call, FxWireOp::ReleaseInstance, callID);
  m.tag(FxWireType::U64).u64(42);
  return m;
}

}  // namespace fxwiretest
