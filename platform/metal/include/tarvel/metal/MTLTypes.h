// Plain types of the CPU Metal device: pixel formats (with Metal's enumeration values),
// geometry records, option enums and the error record that failed calls hand back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using NSUInteger = std::uint64_t;

enum MTLPixelFormat : NSUInteger {
  MTLPixelFormatInvalid = 0,
  MTLPixelFormatRGBA8Unorm = 70,  // known but not renderable on this device
  MTLPixelFormatBGRA8Unorm = 80,
  MTLPixelFormatRGBA16Float = 115,
  MTLPixelFormatRGBA32Float = 125,
};

// Bytes of one pixel of a format this device stores (80, 115, 125); 0 for any other.
constexpr std::uint32_t MTLPixelFormatBytesPerPixel(MTLPixelFormat format) {
  switch (format) {
    case MTLPixelFormatBGRA8Unorm:
      return 4;
    case MTLPixelFormatRGBA16Float:
      return 8;
    case MTLPixelFormatRGBA32Float:
      return 16;
    default:
      return 0;
  }
}

struct MTLOrigin {
  NSUInteger x = 0, y = 0, z = 0;
};
struct MTLSize {
  NSUInteger width = 0, height = 0, depth = 0;
};
struct MTLRegion {
  MTLOrigin origin;
  MTLSize size;
};
constexpr MTLRegion MTLRegionMake2D(NSUInteger x, NSUInteger y, NSUInteger width,
                                    NSUInteger height) {
  return {{x, y, 0}, {width, height, 1}};
}

struct MTLViewport {
  double originX = 0, originY = 0, width = 0, height = 0, znear = 0, zfar = 1;
};

struct MTLClearColor {
  double red = 0, green = 0, blue = 0, alpha = 1;
};
constexpr MTLClearColor MTLClearColorMake(double red, double green, double blue, double alpha) {
  return {red, green, blue, alpha};
}

using MTLTextureUsage = NSUInteger;
inline constexpr MTLTextureUsage MTLTextureUsageUnknown = 0;
inline constexpr MTLTextureUsage MTLTextureUsageShaderRead = 0x0001;
inline constexpr MTLTextureUsage MTLTextureUsageShaderWrite = 0x0002;
inline constexpr MTLTextureUsage MTLTextureUsageRenderTarget = 0x0004;

enum MTLStorageMode : NSUInteger {
  MTLStorageModeShared = 0,
  MTLStorageModeManaged = 1,
  MTLStorageModePrivate = 2,
  MTLStorageModeMemoryless = 3,
};

enum MTLLoadAction : NSUInteger {
  MTLLoadActionDontCare = 0,
  MTLLoadActionLoad = 1,
  MTLLoadActionClear = 2,
};

enum MTLStoreAction : NSUInteger {
  MTLStoreActionDontCare = 0,
  MTLStoreActionStore = 1,
};

enum MTLPrimitiveType : NSUInteger {
  MTLPrimitiveTypePoint = 0,
  MTLPrimitiveTypeLine = 1,
  MTLPrimitiveTypeLineStrip = 2,
  MTLPrimitiveTypeTriangle = 3,
  MTLPrimitiveTypeTriangleStrip = 4,
};

enum MTLCommandBufferStatus : NSUInteger {
  MTLCommandBufferStatusNotEnqueued = 0,
  MTLCommandBufferStatusEnqueued = 1,
  MTLCommandBufferStatusCommitted = 2,
  MTLCommandBufferStatusScheduled = 3,
  MTLCommandBufferStatusCompleted = 4,
  MTLCommandBufferStatusError = 5,
};

enum MTLFunctionType : NSUInteger {
  MTLFunctionTypeVertex = 1,
  MTLFunctionTypeFragment = 2,
};

// What a failed call reports: a domain, a code and a one-line reason.
struct MTLError {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;

  // One line in the platform's error style: Error Domain=D Code=N "reason".
  std::string description() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" +
           localizedDescription + "\"";
  }
};

inline constexpr const char* MTLRenderPipelineErrorDomain = "MTLRenderPipelineErrorDomain";
inline constexpr std::int64_t MTLRenderPipelineErrorInternal = 1;
inline constexpr std::int64_t MTLRenderPipelineErrorUnsupported = 2;
inline constexpr std::int64_t MTLRenderPipelineErrorInvalidInput = 3;

inline constexpr const char* MTLCommandBufferErrorDomain = "MTLCommandBufferErrorDomain";
// The device failed while running the buffer (a shader function threw).
inline constexpr std::int64_t MTLCommandBufferErrorInternal = 1;
// Memory for running the buffer could not be had.
inline constexpr std::int64_t MTLCommandBufferErrorOutOfMemory = 8;
// A command that the device refused when it ran (a binding missing or too short, a pipeline
// that does not fit its attachment, an encoder left open at commit).
inline constexpr std::int64_t MTLCommandBufferErrorInvalidResource = 9;
