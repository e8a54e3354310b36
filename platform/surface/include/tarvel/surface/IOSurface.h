// A shared surface: the pixel memory of an image tile, with its pixel format code, size and row
// stride. The memory is an anonymous shared-memory file (memfd), so a surface can cross a process
// boundary: createFileDescriptor() gives an fd to pass over a Unix socket, and
// lookupFromFileDescriptor() maps it on the other side onto the same bytes.
//
// Threads: geometry is fixed when the surface is made and read freely from any thread; the lock
// counts are guarded by an internal mutex; the seed lives in the shared memory itself (an atomic),
// so every mapping sees it. Locking does not exclude other users of the memory: as with the
// platform's surfaces, a lock only declares CPU access, and writers bump the seed on unlock.
#pragma once

#include <tarvel/surface/SurfacePixelFormat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

using IOReturn = std::int32_t;
inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnBadArgument = IOReturn(0xE00002C2u);
inline constexpr IOReturn kIOReturnNotLocked = IOReturn(0xE00002CCu);

using IOSurfaceLockOptions = std::uint32_t;
// Lock for reading only: unlocking does not change the seed.
inline constexpr IOSurfaceLockOptions kIOSurfaceLockReadOnly = 0x00000001;

class IOSurface {
 public:
  struct Properties {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    OSType pixelFormat = 0;
    // 0 takes the format's own size; required for codes pixelFormatBytesPerElement() lacks.
    std::uint32_t bytesPerElement = 0;
    // 0 takes width × bytesPerElement rounded up to kDefaultRowAlignment.
    std::uint32_t bytesPerRow = 0;
  };

  static constexpr std::uint32_t kDefaultRowAlignment = 64;
  static constexpr std::uint32_t kMaxDimension = 32768;

  // A new zero-filled surface; null when the properties are invalid (zero or too large a size,
  // unknown format without bytesPerElement, a row stride shorter than a row or not a multiple of
  // bytesPerElement) or the shared memory cannot be made.
  static std::shared_ptr<IOSurface> create(const Properties& properties);

  // Maps a surface that another mapping (in this or another process) handed out with
  // createFileDescriptor(). The fd stays the caller's. Null when the fd is not a sealed surface
  // or its header does not describe a valid surface that fits the file.
  static std::shared_ptr<IOSurface> lookupFromFileDescriptor(int fd);

  ~IOSurface();
  IOSurface(const IOSurface&) = delete;
  IOSurface& operator=(const IOSurface&) = delete;

  // A new fd on the surface's memory (close-on-exec), owned by the caller; -1 on failure.
  [[nodiscard]] int createFileDescriptor() const;
  // Gives up the surface's own fd and keeps the mapping (which holds the memory): for a
  // receiver that only draws into or reads a surface handed to it, and keeps no fd open for
  // it. createFileDescriptor answers -1 from then on. Call before the surface is shared with
  // other threads.
  void closeFileDescriptor();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  OSType pixelFormat() const { return pixelFormat_; }
  std::uint32_t bytesPerElement() const { return bytesPerElement_; }
  std::uint32_t bytesPerRow() const { return bytesPerRow_; }
  // Bytes of pixel memory: bytesPerRow × height.
  std::size_t allocSize() const { return std::size_t(bytesPerRow_) * height_; }
  // First byte of the top row. Valid for the surface's whole life; lock around CPU access.
  void* baseAddress() const { return base_; }

  // Declares CPU access. `seed`, when given, receives the seed at the time of the call.
  [[nodiscard]] IOReturn lock(IOSurfaceLockOptions options, std::uint32_t* seed = nullptr);
  // Ends one lock taken with the same options; kIOReturnNotLocked when there is none. Ending a
  // writable lock increments the seed (seen by every mapping).
  [[nodiscard]] IOReturn unlock(IOSurfaceLockOptions options, std::uint32_t* seed = nullptr);
  // Changes each time a writable lock ends.
  std::uint32_t seed() const;

 private:
  struct Description;  // the geometry at the start of the shared memory
  struct Header;
  IOSurface(int fd, void* mapping, std::size_t mappingSize, const Description& header);
  static std::shared_ptr<IOSurface> map(int fd, std::size_t mappingSize);
  Header* header() const;

  int fd_ = -1;
  void* mapping_ = nullptr;
  std::size_t mappingSize_ = 0;
  std::byte* base_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  OSType pixelFormat_ = 0;
  std::uint32_t bytesPerElement_ = 0;
  std::uint32_t bytesPerRow_ = 0;

  std::mutex lockMutex_;  // guards the two counts below
  std::uint32_t readLocks_ = 0;
  std::uint32_t writeLocks_ = 0;
};
