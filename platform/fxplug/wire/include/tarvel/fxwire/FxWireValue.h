// The values a message between host and service carries: a call's arguments or a reply's
// results, each tagged with its type on the wire, so that a receiver checks a message against
// what its operation takes before anything reads it.
#pragma once

#include <tarvel/fxplug/FxError.h>
#include <tarvel/fxplug/FxRect.h>
#include <tarvel/fxplug/FxTypes.h>

#include <tarvel/coremedia/CMTime.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// An image tile as it crosses: its bounds, GPU, time and row origin; its pixels stay in the
// surface whose fd is the message's fd number `surfaceSlot` (-1: the tile has no surface).
struct FxWireTile {
  FxRect imageBounds;
  FxRect tileBounds;
  uint64_t deviceRegistryID = 0;
  CMTime mediaTime = kCMTimeInvalid;
  int32_t origin = 0;
  int32_t surfaceSlot = -1;
};

using FxWireTiles = std::vector<std::optional<FxWireTile>>;
using FxWireBytes = std::optional<std::vector<uint8_t>>;

// The tags; each is the index of its alternative in FxWireValue plus one.
enum class FxWireType : uint8_t {
  Bool = 1,
  I32,
  U32,
  I64,
  U64,
  F64,
  String,
  OptString,
  OptBytes,
  Time,
  TimeRange,
  Rect,
  OptError,
  Strings,
  Tiles,
  Properties,
};

using FxWireValue =
    std::variant<bool, int32_t, uint32_t, int64_t, uint64_t, double, std::string,
                 std::optional<std::string>, FxWireBytes, CMTime, CMTimeRange, FxRect,
                 std::optional<FxError>, std::vector<std::string>, FxWireTiles, FxProperties>;

inline FxWireType fxWireTypeOf(const FxWireValue& value) { return FxWireType(value.index() + 1); }

// The values of one message, in order. Readers index them as the operation's signature says
// (the decoder has checked every type), so a read never fails.
class FxWireArgs {
 public:
  FxWireArgs() = default;
  FxWireArgs(std::initializer_list<FxWireValue> values) : values_(values) {}

  template <class T>
  FxWireArgs& add(T value) {
    values_.emplace_back(std::in_place_type<T>, std::move(value));
    return *this;
  }

  template <class T>
  const T& get(size_t index) const {
    return std::get<T>(values_.at(index));
  }
  bool boolean(size_t i) const { return get<bool>(i); }
  int32_t i32(size_t i) const { return get<int32_t>(i); }
  uint32_t u32(size_t i) const { return get<uint32_t>(i); }
  int64_t i64(size_t i) const { return get<int64_t>(i); }
  uint64_t u64(size_t i) const { return get<uint64_t>(i); }
  double f64(size_t i) const { return get<double>(i); }
  const std::string& string(size_t i) const { return get<std::string>(i); }
  const std::optional<std::string>& optString(size_t i) const {
    return get<std::optional<std::string>>(i);
  }
  const FxWireBytes& bytes(size_t i) const { return get<FxWireBytes>(i); }
  CMTime time(size_t i) const { return get<CMTime>(i); }
  CMTimeRange timeRange(size_t i) const { return get<CMTimeRange>(i); }
  FxRect rect(size_t i) const { return get<FxRect>(i); }
  const std::optional<FxError>& error(size_t i) const { return get<std::optional<FxError>>(i); }
  const std::vector<std::string>& strings(size_t i) const {
    return get<std::vector<std::string>>(i);
  }
  const FxWireTiles& tiles(size_t i) const { return get<FxWireTiles>(i); }
  const FxProperties& properties(size_t i) const { return get<FxProperties>(i); }

  const std::vector<FxWireValue>& values() const { return values_; }
  std::vector<FxWireValue>& values() { return values_; }
  size_t size() const { return values_.size(); }

 private:
  std::vector<FxWireValue> values_;
};
