// Link records built byte by byte from their layout tables (offset, size, value), never from the
// structs: a field that the structs put at the wrong offset, or two fields swapped, shows up as a
// difference against these bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace wiretest {

struct Field {
  size_t offset;
  size_t size;  // 4 or 8
  uint64_t value;
};

// `total` zero bytes with "TRVL" at 0 and each field written little-endian at its offset.
inline std::string recordBytes(size_t total, std::initializer_list<Field> fields) {
  std::string bytes(total, '\0');
  bytes.replace(0, 4, "TRVL");
  for (const Field& field : fields) {
    for (size_t i = 0; i < field.size; ++i) {
      bytes[field.offset + i] = static_cast<char>((field.value >> (8 * i)) & 0xff);
    }
  }
  return bytes;
}

// Reads `size` little-endian bytes at `offset`.
inline uint64_t fieldAt(const std::string& bytes, size_t offset, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    value |= uint64_t(static_cast<unsigned char>(bytes.at(offset + i))) << (8 * i);
  }
  return value;
}

// The request header as every request starts: version 2, reserved1 1, timeScale 1, the rest 0;
// then the fields of one request on top.
inline std::string requestBytes(uint32_t op, uint32_t payloadLength,
                                std::initializer_list<Field> more = {}) {
  std::string bytes = recordBytes(64, {{4, 4, 2},
                                       {8, 4, op},
                                       {12, 4, payloadLength},
                                       {16, 4, 0},
                                       {20, 4, 1},
                                       {24, 8, 0},
                                       {32, 4, 1},
                                       {36, 4, 0},
                                       {40, 8, 0},
                                       {48, 8, 0},
                                       {56, 4, 0},
                                       {60, 4, 0}});
  for (const Field& field : more) {
    for (size_t i = 0; i < field.size; ++i) {
      bytes[field.offset + i] = static_cast<char>((field.value >> (8 * i)) & 0xff);
    }
  }
  return bytes;
}

}  // namespace wiretest
