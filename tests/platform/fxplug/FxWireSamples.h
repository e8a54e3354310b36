// Values of every wire type for tests: made from a signature's list of types, in three variants
// (full values, present-but-empty ones, absent or extreme ones), each distinct by its position so
// that two values swapped cannot pass; and a text of every field of a value (doubles by their
// bits), to compare what was sent with what arrived and to print both on a mismatch.
#pragma once

#include <tarvel/fxwire/FxWireValue.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <string>

namespace fxwiretest {

enum class Variant { Full, Empty, Extreme };
// Tests loop over this array, so a new variant has to be added here as well or it is never tried.
inline constexpr Variant kVariants[] = {Variant::Full, Variant::Empty, Variant::Extreme};

inline const char* variantName(Variant v) {
  return v == Variant::Full ? "full" : v == Variant::Empty ? "empty" : "extreme";
}

// The position goes into the value field, so Full at position 2 gives -9/30000. Empty is the same
// zero time at every position, and Extreme sets all flag bits to show that the codec carries flags
// it does not know.
inline CMTime sampleTime(Variant v, int i) {
  switch (v) {
    case Variant::Full:
      return {-7 - i, 30000, kCMTimeFlags_Valid | kCMTimeFlags_HasBeenRounded, 3};
    case Variant::Empty:
      return kCMTimeZero;
    case Variant::Extreme:
      break;
  }
  return {std::numeric_limits<int64_t>::min() + i, std::numeric_limits<int32_t>::max(), 0xffffffffu,
          std::numeric_limits<int64_t>::max()};
}

inline FxWireTile sampleTile(int i, int32_t surfaceSlot) {
  FxWireTile t;
  t.imageBounds = {-64 - i, -36, 1920, 1080};
  t.tileBounds = {0, 16 + i, 64, 36};
  // The ID needs more than 32 bits, and more than a double can hold exactly, so a narrowing
  // anywhere on the way changes it.
  t.deviceRegistryID = uint64_t(0x1000000000000001u) + uint64_t(i);
  t.mediaTime = {1001 * int64_t(i + 1), 24000, kCMTimeFlags_Valid, 0};
  t.origin = kFxImageOrigin_TopLeft;
  t.surfaceSlot = surfaceSlot;
  return t;
}

// The value of `type` at position `i` of a message; tiles take surface slots from `*slots`.
inline FxWireValue sampleValue(FxWireType type, Variant v, int i, int32_t* slots) {
  const bool full = v == Variant::Full;
  const bool empty = v == Variant::Empty;
  switch (type) {
    case FxWireType::Bool:
      // With just two values to choose from, position can be shown only by parity: outside Full,
      // odd positions are true and even ones false.
      return full || i % 2 == 1;
    case FxWireType::I32:
      // All branches have the exact integer type, because the type of the expression decides which
      // alternative the FxWireValue holds.
      return full ? int32_t(-1000003 - i) : empty ? int32_t(0) : INT32_MIN + i;
    case FxWireType::U32:
      return full ? uint32_t(0xfedc0000u + i) : empty ? uint32_t(0) : UINT32_MAX - uint32_t(i);
    case FxWireType::I64:
      return full ? int64_t(-(int64_t(1) << 40) - i) : empty ? int64_t(0) : int64_t(INT64_MIN + i);
    case FxWireType::U64:
      // The eight bytes of the Full constant all differ, so a wrong byte order cannot go
      // unnoticed.
      return full    ? uint64_t(0x0123456789abcdefu + uint64_t(i))
             : empty ? uint64_t(0)
                     : uint64_t(UINT64_MAX - uint64_t(i));
    case FxWireType::F64:
      // Negative zero equals plain zero and a NaN does not equal itself, so these samples can be
      // compared only by their bits, as describeDouble does. The position sits in the low bits of
      // the NaN.
      return full    ? -1234.5e-7 * (i + 1)
             : empty ? -0.0
                     : std::bit_cast<double>(0x7ff4000000000000ull + uint64_t(i));  // a NaN
    case FxWireType::String:
      return empty ? std::string() : std::string("Été ✓ 片\0x", 13) + std::to_string(i);
    case FxWireType::OptString:
      // Extreme is an absent text and Empty a present one of length zero; the codec must keep the
      // two apart.
      if (v == Variant::Extreme) return std::optional<std::string>();
      return std::optional<std::string>(full ? "Comp " + std::to_string(i) : "");
    case FxWireType::OptBytes: {
      if (v == Variant::Extreme) return FxWireBytes();
      std::vector<uint8_t> b;
      if (full) {
        // 300 bytes need more than one byte of length, and the step of 7 makes neighbours differ:
        // position 0 gives 0, 7, 14 and so on, wrapping to 3 at k = 37.
        for (int k = 0; k < 300; ++k) b.push_back(uint8_t(k * 7 + i));
      }
      // For Empty the vector has no elements but the optional is still set, unlike the absent
      // value returned above.
      return FxWireBytes(std::move(b));
    }
    case FxWireType::Time:
      return sampleTime(v, i);
    case FxWireType::TimeRange:
      // The offset of 100 keeps start and duration apart in Full and Extreme, so swapping them
      // shows.
      return CMTimeRange{sampleTime(v, i), sampleTime(v, i + 100)};
    case FxWireType::Rect:
      // Extreme puts the int32 limits in the edges without regard to which edge is larger: the
      // codec carries a rectangle and does not judge it.
      return full    ? FxRect{-5 - i, -7, 1920 + i, 1080}
             : empty ? FxRect{}
                     : FxRect{INT32_MIN + i, INT32_MAX, INT32_MIN, INT32_MAX - i};
    case FxWireType::OptError:
      if (v == Variant::Extreme) return std::optional<FxError>();
      if (empty) return std::optional<FxError>(FxError{});
      return std::optional<FxError>(
          FxError{std::string(FxPlugErrorDomain), 100020 + i, "the state ✓ could not be made"});
    case FxWireType::Strings:
      if (empty) return std::vector<std::string>();
      // The empty text in the middle shows that an item of length zero does not end the list or
      // shift the next one.
      if (full) return std::vector<std::string>{"Main", "", "Comp ✓ " + std::to_string(i)};
      return std::vector<std::string>{std::string(300, char('a' + i % 26))};
    case FxWireType::Tiles: {
      if (empty) return FxWireTiles();
      // A list of one null tile, which must not arrive as the empty list above.
      if (v == Variant::Extreme) return FxWireTiles{std::nullopt};
      // Two tiles with surfaces, a null tile and one without a surface.
      const FxWireTile first = sampleTile(i, (*slots)++);
      const FxWireTile second = sampleTile(i + 1, (*slots)++);
      // The tile with slot -1 stands between the two that have surfaces, so slots follow the tiles
      // that need one and not the index in the list. Starting from 0, the four tiles have slots 0,
      // none, -1 and 1, and *slots ends at 2.
      return FxWireTiles{first, std::nullopt, sampleTile(i + 50, -1), second};
    }
    case FxWireType::Properties:
      if (empty) return FxProperties();
      if (full) {
        // One property of each kind, with the keys in the ascending order that the decoder insists
        // on.
        return FxProperties{{"MayRemapTime", true},
                            {"PixelTransformSupport", int64_t(-5 - i)},
                            {"Scale ✓", 2.5 + i},
                            {"Version", std::string("1.2")}};
      }
      // The empty key sorts first and the byte 0xff last, because std::string compares its
      // characters as unsigned.
      return FxProperties{{"", false}, {"a", 0.5}, {std::string(1, '\xff'), int64_t(INT64_MIN)}};
  }
  // A type without a case above ends up here as a Bool, so a new wire type needs its own case.
  return false;
}

// Values of the types given, in order, and the number of surface slots their tiles take.
inline FxWireArgs sampleArgs(std::span<const FxWireType> types, Variant v, int32_t* slots) {
  FxWireArgs args;
  *slots = 0;
  for (size_t i = 0; i < types.size(); ++i) {
    // The slot counter runs on through the whole message: two Full Tiles values take slots 0 and
    // 1, then 2 and 3, and leave the count at 4.
    args.values().push_back(sampleValue(types[i], v, int(i), slots));
  }
  return args;
}

inline std::string describeTime(CMTime t) {
  return "{" + std::to_string(t.value) + "/" + std::to_string(t.timescale) + " f" +
         std::to_string(t.flags) + " e" + std::to_string(t.epoch) + "}";
}

inline std::string describeRect(FxRect r) {
  return "[" + std::to_string(r.left) + "," + std::to_string(r.bottom) + "," +
         std::to_string(r.right) + "," + std::to_string(r.top) + "]";
}

// Quotes, backslashes and bytes outside printable ASCII become \xNN, so differing texts never
// print alike and a mismatch stays readable on one line.
inline std::string describeText(std::string_view s) {
  std::string out = "\"";
  // Taken as unsigned, since a negative char would widen to ffffffc3 where c3 is meant.
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += char(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out + "\"";
}

// Prints the bit pattern as an integer, so 0.0 gives 0 and -0.0 gives 9223372036854775808.
inline std::string describeDouble(double d) {
  return "f64:" + std::to_string(std::bit_cast<uint64_t>(d));
}

// Joins several lambdas into one callable, so std::visit picks the one that fits the alternative
// held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The type number comes first because equal numbers of different types would otherwise read the
// same: a U64 of 42 gives "t5:42", an I64 of 42 "t4:42".
inline std::string describe(const FxWireValue& value) {
  const std::string tag = "t" + std::to_string(unsigned(fxWireTypeOf(value))) + ":";
  return tag +
         std::visit(
             Overloaded{
                 [](bool b) -> std::string { return b ? "true" : "false"; },
                 [](int32_t n) { return std::to_string(n); },
                 [](uint32_t n) { return std::to_string(n); },
                 [](int64_t n) { return std::to_string(n); },
                 [](uint64_t n) { return std::to_string(n); },
                 [](double d) { return describeDouble(d); },
                 [](const std::string& s) { return describeText(s); },
                 [](const std::optional<std::string>& s) -> std::string {
                   return s ? "some " + describeText(*s) : "none";
                 },
                 [](const FxWireBytes& b) -> std::string {
                   if (!b) return "none";
                   std::string out = "bytes";
                   for (uint8_t c : *b) out += " " + std::to_string(c);
                   return out;
                 },
                 [](const CMTime& t) { return describeTime(t); },
                 [](const CMTimeRange& r) {
                   return describeTime(r.start) + "+" + describeTime(r.duration);
                 },
                 [](const FxRect& r) { return describeRect(r); },
                 [](const std::optional<FxError>& e) -> std::string {
                   if (!e) return "none";
                   return "error " + describeText(e->domain.view()) + " " +
                          std::to_string(e->code) + " " + describeText(e->message.view());
                 },
                 [](const std::vector<std::string>& list) {
                   std::string out = "strings";
                   for (const auto& s : list) out += " " + describeText(s);
                   return out;
                 },
                 [](const FxWireTiles& tiles) {
                   std::string out = "tiles";
                   for (const auto& t : tiles) {
                     if (!t) {
                       out += " null";
                       continue;
                     }
                     // Round trips are compared through this text, so a field added to FxWireTile
                     // must be added here too or its loss goes unseen.
                     out += " {" + describeRect(t->imageBounds) + describeRect(t->tileBounds) +
                            " gpu" + std::to_string(t->deviceRegistryID) + " " +
                            describeTime(t->mediaTime) + " o" + std::to_string(t->origin) +
                            " slot" + std::to_string(t->surfaceSlot) + "}";
                   }
                   return out;
                 },
                 [](const FxProperties& properties) {
                   std::string out = "properties";
                   for (const auto& [key, p] : properties) {
                     // The index tells the kinds apart, such as an int64 1 from a text or a bool.
                     out +=
                         " " + describeText(key) + "=" + std::to_string(p.index()) + ":" +
                         std::visit(
                             Overloaded{[](bool b) -> std::string { return b ? "true" : "false"; },
                                        [](int64_t n) { return std::to_string(n); },
                                        [](double d) { return describeDouble(d); },
                                        [](const std::string& s) { return describeText(s); }},
                             p);
                   }
                   return out;
                 },
             },
             value);
}

// One line for each value, in message order, so a missing or extra value shows as well as a
// changed one.
inline std::string describe(const FxWireArgs& args) {
  std::string out;
  for (const FxWireValue& value : args.values()) out += describe(value) + "\n";
  return out;
}

}  // namespace fxwiretest
