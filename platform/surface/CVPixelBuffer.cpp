/*
 * Wraps a shared surface as a pixel buffer, checking size and format before a surface is made.
 * Locking goes to the surface first, and the buffer's own count follows only if that succeeds;
 * this count decides whether the base address is handed out.
 */
#include <tarvel/surface/CVPixelBuffer.h>

#include <utility>

std::shared_ptr<CVPixelBuffer> CVPixelBuffer::createWithIOSurface(
    std::shared_ptr<IOSurface> surface) {
  if (!surface) return nullptr;
  return std::shared_ptr<CVPixelBuffer>(new CVPixelBuffer(std::move(surface)));
}

// The format is tested first, so an unknown format with a zero width reports the format.
CVReturn CVPixelBuffer::checkAttributes(std::uint32_t width, std::uint32_t height,
                                        OSType pixelFormat) {
  if (pixelFormatBytesPerElement(pixelFormat) == 0) return kCVReturnInvalidPixelFormat;
  if (width == 0 || height == 0 || width > IOSurface::kMaxDimension ||
      height > IOSurface::kMaxDimension) {
    return kCVReturnInvalidSize;
  }
  return kCVReturnSuccess;
}

CVReturn CVPixelBuffer::create(std::uint32_t width, std::uint32_t height, OSType pixelFormat,
                               std::shared_ptr<CVPixelBuffer>* out) {
  if (out == nullptr) return kCVReturnInvalidArgument;
  if (const CVReturn invalid = checkAttributes(width, height, pixelFormat);
      invalid != kCVReturnSuccess) {
    return invalid;
  }
  auto surface = IOSurface::create({.width = width, .height = height, .pixelFormat = pixelFormat});
  // Size and format have passed by now, so a null surface is reported as a failed allocation.
  if (!surface) return kCVReturnAllocationFailed;
  *out = createWithIOSurface(std::move(surface));
  return kCVReturnSuccess;
}

CVReturn CVPixelBuffer::lockBaseAddress(CVPixelBufferLockFlags flags) {
  if ((flags & ~kCVPixelBufferLock_ReadOnly) != 0) return kCVReturnInvalidArgument;
  const auto options = (flags & kCVPixelBufferLock_ReadOnly) ? kIOSurfaceLockReadOnly : 0;
  if (surface_->lock(options) != kIOReturnSuccess) return kCVReturnError;
  // Counted after the surface has accepted the lock, so a refused lock never exposes the base
  // address.
  locks_.fetch_add(1, std::memory_order_acq_rel);
  return kCVReturnSuccess;
}

CVReturn CVPixelBuffer::unlockBaseAddress(CVPixelBufferLockFlags flags) {
  if ((flags & ~kCVPixelBufferLock_ReadOnly) != 0) return kCVReturnInvalidArgument;
  const auto options = (flags & kCVPixelBufferLock_ReadOnly) ? kIOSurfaceLockReadOnly : 0;
  // The surface keeps the counts per kind, so an unlock that matches no lock is refused there.
  if (surface_->unlock(options) != kIOReturnSuccess) return kCVReturnInvalidArgument;
  // Reached only for an unlock the surface matched to a lock of the same kind, which keeps this
  // unsigned count from wrapping below zero.
  locks_.fetch_sub(1, std::memory_order_acq_rel);
  return kCVReturnSuccess;
}
