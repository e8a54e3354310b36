// Pixel buffers: a picture in CPU-visible memory over a shared surface, with the video
// platform's lock discipline (the base address is only handed out while the buffer is locked).
//
// Threads: geometry is fixed; lock counts are atomic and locks may be taken from any thread.
#pragma once

#include <tarvel/surface/IOSurface.h>
#include <tarvel/surface/SurfacePixelFormat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

using CVReturn = std::int32_t;
inline constexpr CVReturn kCVReturnSuccess = 0;
inline constexpr CVReturn kCVReturnError = -6660;
inline constexpr CVReturn kCVReturnInvalidArgument = -6661;
inline constexpr CVReturn kCVReturnAllocationFailed = -6662;
inline constexpr CVReturn kCVReturnInvalidPixelFormat = -6680;
inline constexpr CVReturn kCVReturnInvalidSize = -6681;

using CVPixelBufferLockFlags = std::uint64_t;
inline constexpr CVPixelBufferLockFlags kCVPixelBufferLock_ReadOnly = 0x00000001;

class CVPixelBuffer {
 public:
  // A buffer over `surface`; null when there is no surface.
  static std::shared_ptr<CVPixelBuffer> createWithIOSurface(std::shared_ptr<IOSurface> surface);
  // kCVReturnSuccess when a buffer of that size and format can be made; otherwise why not
  // (kCVReturnInvalidPixelFormat, kCVReturnInvalidSize).
  [[nodiscard]] static CVReturn checkAttributes(std::uint32_t width, std::uint32_t height,
                                                OSType pixelFormat);
  // A new zero-filled buffer on a surface of its own. Writes *out only on success.
  [[nodiscard]] static CVReturn create(std::uint32_t width, std::uint32_t height,
                                       OSType pixelFormat, std::shared_ptr<CVPixelBuffer>* out);

  CVPixelBuffer(const CVPixelBuffer&) = delete;
  CVPixelBuffer& operator=(const CVPixelBuffer&) = delete;

  std::uint32_t width() const { return surface_->width(); }
  std::uint32_t height() const { return surface_->height(); }
  OSType pixelFormatType() const { return surface_->pixelFormat(); }
  std::uint32_t bytesPerRow() const { return surface_->bytesPerRow(); }
  std::size_t dataSize() const { return surface_->allocSize(); }
  const std::shared_ptr<IOSurface>& ioSurface() const { return surface_; }

  // Locks the surface below (read-only with kCVPixelBufferLock_ReadOnly).
  [[nodiscard]] CVReturn lockBaseAddress(CVPixelBufferLockFlags flags);
  // Ends a lock taken with the same flags; kCVReturnInvalidArgument when there is none.
  [[nodiscard]] CVReturn unlockBaseAddress(CVPixelBufferLockFlags flags);
  bool isLocked() const { return locks_.load(std::memory_order_acquire) > 0; }
  // The top row's first byte while the buffer is locked; null while it is not.
  void* baseAddress() const { return isLocked() ? surface_->baseAddress() : nullptr; }

 private:
  explicit CVPixelBuffer(std::shared_ptr<IOSurface> surface) : surface_(std::move(surface)) {}

  std::shared_ptr<IOSurface> surface_;
  std::atomic<std::uint32_t> locks_{0};
};
