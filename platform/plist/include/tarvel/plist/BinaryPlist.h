// Binary property lists (format "bplist00", version 1.0) of one flat dictionary of scalars,
// written and read through libplist. The render state travels between the effect's render
// state request and its render in this form.
//
// Integers: the format stores 1, 2 and 4-byte integers as unsigned and 8-byte integers as
// signed, so a negative value is written as 8 bytes and every reader sees it as negative. An
// unsigned value above INT64_MAX also takes 8 bytes: libplist reads it back unchanged, other
// readers see it as negative.
//
// Plain functions and immutable values: safe on any thread, never throw (a failed allocation
// inside libplist or here is a failed call).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Plist {

// One entry to write. `key` and a string value are zero-terminated UTF-8 owned by the caller
// for the length of the call.
struct Entry {
  enum class Type { Boolean, Integer, UnsignedInteger, Real, String };

  const char* key = "";
  Type type = Type::Integer;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsignedInteger = 0;
  double real = 0.0;
  const char* string = "";

  static Entry makeBoolean(const char* key, bool value);
  static Entry makeInteger(const char* key, int64_t value);
  static Entry makeUnsignedInteger(const char* key, uint64_t value);
  static Entry makeReal(const char* key, double value);
  static Entry makeString(const char* key, const char* value);
};

// The dictionary of `entries`, keys in the given order, as binary property list bytes; empty
// when libplist fails to produce them or a key repeats.
[[nodiscard]] std::optional<std::vector<uint8_t>> writeBinaryDictionary(
    std::span<const Entry> entries);

// A dictionary read back from binary property list bytes. Only scalar values are kept; other
// values (arrays, nested dictionaries, data, dates) count as present but of no scalar type.
class Dictionary {
 public:
  // Empty when the bytes are not a binary property list whose top level is a dictionary, or
  // when a key of one of its dictionaries holds a zero character.
  [[nodiscard]] static std::optional<Dictionary> readBinary(std::span<const uint8_t> bytes);

  size_t size() const { return items_.size(); }
  // Keys in the order the bytes hold them.
  std::vector<std::string> keys() const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // The value of `key` when present with that type, else empty. Integers: integer() gives the
  // 64 bits as signed, unsignedInteger() as unsigned; neither reads a real or a boolean.
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<int64_t> integer(std::string_view key) const;
  std::optional<uint64_t> unsignedInteger(std::string_view key) const;
  std::optional<double> real(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;

 private:
  // Integers are kept as their 64 bits; monostate stands for a value of no scalar type.
  using Value = std::variant<std::monostate, bool, uint64_t, double, std::string>;
  struct Item {
    std::string key;
    Value value;
  };
  const Value* find(std::string_view key) const;
  // The value of `key` when it holds a T, else empty.
  template <class T>
  std::optional<T> scalar(std::string_view key) const {
    const Value* v = find(key);
    const T* held = v != nullptr ? std::get_if<T>(v) : nullptr;
    return held != nullptr ? std::optional<T>(*held) : std::nullopt;
  }

  std::vector<Item> items_;
};

}  // namespace Plist
