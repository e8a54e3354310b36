// Pixel format codes of shared surfaces and pixel buffers: four-character codes packed big-end
// first into 32 bits ('RGfA' is 0x52476641), as the video platform names them.
#pragma once

#include <cstdint>

using OSType = std::uint32_t;

// Packs four characters into a code: fourCharCode("BGRA") == 0x42475241.
constexpr OSType fourCharCode(const char (&code)[5]) {
  return (OSType(std::uint8_t(code[0])) << 24) | (OSType(std::uint8_t(code[1])) << 16) |
         (OSType(std::uint8_t(code[2])) << 8) | OSType(std::uint8_t(code[3]));
}

// Four 32-bit floats R, G, B, A (16 bytes a pixel).
inline constexpr OSType kCVPixelFormatType_128RGBAFloat = fourCharCode("RGfA");
// Four 16-bit half floats R, G, B, A (8 bytes a pixel).
inline constexpr OSType kCVPixelFormatType_64RGBAHalf = fourCharCode("RGhA");
// Four 8-bit unsigned values B, G, R, A (4 bytes a pixel).
inline constexpr OSType kCVPixelFormatType_32BGRA = fourCharCode("BGRA");
// Four 16-bit big-endian unsigned values A, R, G, B (8 bytes a pixel).
inline constexpr OSType kCVPixelFormatType_64ARGB = fourCharCode("b64a");

// Bytes of one pixel in the formats above; 0 for a code this platform does not know.
constexpr std::uint32_t pixelFormatBytesPerElement(OSType format) {
  switch (format) {
    case kCVPixelFormatType_128RGBAFloat:
      return 16;
    case kCVPixelFormatType_64RGBAHalf:
      return 8;
    case kCVPixelFormatType_64ARGB:
      return 8;
    case kCVPixelFormatType_32BGRA:
      return 4;
    default:
      return 0;
  }
}
