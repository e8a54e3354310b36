// Textures of the CPU device: a 2D picture of one mip level in one of the stored pixel formats,
// either in memory of its own or over a shared surface (the host's tiles render into those).
//
// A texture of its own memory reads as zero until written. The zeros are written only when
// its contents are first used by anything but a replaceRegion of the whole texture, so a
// picture uploaded in one piece is written once, not zero-filled first.
//
// Threads: geometry is fixed when made. Like the platform's textures, contents are not guarded:
// the callers order their CPU writes (replaceRegion) and the GPU work that reads or renders.
// The first zero-fill is the exception: it happens once, whichever thread comes first.
#pragma once

#include <tarvel/metal/MTLPixelConversion.h>
#include <tarvel/metal/MTLTypes.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class IOSurface;
class MTLDevice;

struct MTLTextureDescriptor {
  MTLPixelFormat pixelFormat = MTLPixelFormatRGBA8Unorm;
  NSUInteger width = 1;
  NSUInteger height = 1;
  NSUInteger depth = 1;
  NSUInteger mipmapLevelCount = 1;
  MTLTextureUsage usage = MTLTextureUsageShaderRead;
  MTLStorageMode storageMode = MTLStorageModeShared;

  // A 2D descriptor; `mipmapped` asks for the full mip chain (which this device refuses to make).
  static MTLTextureDescriptor texture2DDescriptorWithPixelFormat(MTLPixelFormat format,
                                                                 NSUInteger width,
                                                                 NSUInteger height, bool mipmapped);
};

class MTLTexture {
 public:
  // Largest width or height the device makes.
  static constexpr NSUInteger kMaxDimension = 16384;

  ~MTLTexture();
  MTLTexture(const MTLTexture&) = delete;
  MTLTexture& operator=(const MTLTexture&) = delete;

  const std::shared_ptr<MTLDevice>& device() const { return device_; }
  MTLPixelFormat pixelFormat() const { return pixelFormat_; }
  NSUInteger width() const { return width_; }
  NSUInteger height() const { return height_; }
  NSUInteger depth() const { return 1; }
  NSUInteger mipmapLevelCount() const { return 1; }
  MTLTextureUsage usage() const { return usage_; }
  MTLStorageMode storageMode() const { return storageMode_; }
  // The surface below a texture made over one; null otherwise.
  const std::shared_ptr<IOSurface>& iosurface() const { return surface_; }
  const std::string& label() const { return label_; }
  void setLabel(std::string label) { label_ = std::move(label); }

  // Copies `region` (2D, depth 1, inside the texture, mip level 0) from `bytes`, rows
  // `bytesPerRow` apart (at least width × pixel size). False, changing nothing, when any of
  // that does not hold or the texture's storage is private to the GPU.
  [[nodiscard]] bool replaceRegion(const MTLRegion& region, NSUInteger mipmapLevel,
                                   const void* bytes, NSUInteger bytesPerRow);
  // The reverse of replaceRegion, under the same conditions.
  [[nodiscard]] bool getBytes(void* bytes, NSUInteger bytesPerRow, const MTLRegion& region,
                              NSUInteger mipmapLevel) const;

  // Device side (shaders and the rasteriser). Rows are bytesPerRow() apart from the top row.
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  std::uint32_t bytesPerPixel() const { return bytesPerPixel_; }
  const std::byte* contents() const {
    defineContents();
    return bytes_;
  }
  std::byte* mutableContents() const {
    defineContents();
    return bytes_;
  }
  // Reads pixel (x, y), which the caller keeps inside the texture, as R, G, B, A floats. Call
  // contents() once before a run of reads (a draw does, for each texture it binds).
  void readPixel(std::uint32_t x, std::uint32_t y, float* rgba) const {
    load_(bytes_ + std::size_t(y) * bytesPerRow_ + std::size_t(x) * bytesPerPixel_, rgba);
  }

 private:
  friend class MTLDevice;
  struct FreeDeleter {
    void operator()(std::byte* p) const;
  };
  MTLTexture(std::shared_ptr<MTLDevice> device, const MTLTextureDescriptor& descriptor);

  bool regionFits(const MTLRegion& region, NSUInteger mipmapLevel, const void* bytes,
                  NSUInteger bytesPerRow) const;
  // Writes the zeros a new texture of its own memory reads as, once; then nothing.
  void defineContents() const {
    if (!zeroPending_.load(std::memory_order_acquire)) return;
    std::call_once(zeroFill_, [this] { fillZeros(); });
  }
  void fillZeros() const;

  std::shared_ptr<MTLDevice> device_;
  MTLPixelFormat pixelFormat_;
  NSUInteger width_;
  NSUInteger height_;
  MTLTextureUsage usage_;
  MTLStorageMode storageMode_;
  std::uint32_t bytesPerPixel_;
  MTLLoadPixelFunction load_;
  std::string label_;

  std::unique_ptr<std::byte, FreeDeleter> owned_;  // own memory, or
  std::shared_ptr<IOSurface> surface_;             // the surface's
  std::byte* bytes_ = nullptr;
  std::size_t bytesPerRow_ = 0;
  std::size_t ownedBytes_ = 0;  // of owned_
  // Own memory not written yet: zero-filled at its first use unless replaced whole first.
  mutable std::atomic<bool> zeroPending_{false};
  mutable std::once_flag zeroFill_;
};
