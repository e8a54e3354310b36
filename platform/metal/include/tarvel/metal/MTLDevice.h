// The CPU device that stands in for a GPU, and the list of devices of the machine. Every device
// renders on the CPU with the same rasteriser; they differ in name and registry ID, which is how
// the host names the GPU of an image. One device exists from the start; MTLAddDevice makes
// another appear while the process runs (a GPU plugged in).
//
// Threads: devices are immutable and thread-safe; the device list is guarded by its own mutex.
#pragma once

#include <tarvel/metal/MTLLibrary.h>
#include <tarvel/metal/MTLRenderPipeline.h>
#include <tarvel/metal/MTLTexture.h>
#include <tarvel/metal/MTLTypes.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class IOSurface;
class MTLCommandQueue;

class MTLDevice : public std::enable_shared_from_this<MTLDevice> {
 public:
  MTLDevice(const MTLDevice&) = delete;
  MTLDevice& operator=(const MTLDevice&) = delete;

  const std::string& name() const { return name_; }
  std::uint64_t registryID() const { return registryID_; }

  std::shared_ptr<MTLCommandQueue> newCommandQueue();

  // A texture in memory of its own, zero-filled. Null when the format is not one the device
  // stores (80, 115, 125), a size is 0 or above MTLTexture::kMaxDimension, depth is not 1 or
  // more than one mip level is asked for.
  std::shared_ptr<MTLTexture> newTextureWithDescriptor(const MTLTextureDescriptor& descriptor);
  // A texture over a surface's memory (rows at the surface's stride). Null, besides the cases
  // above, without a surface, for a plane other than 0, a pixel size other than the surface's,
  // or a size beyond the surface's.
  std::shared_ptr<MTLTexture> newTextureWithDescriptor(const MTLTextureDescriptor& descriptor,
                                                       const std::shared_ptr<IOSurface>& surface,
                                                       NSUInteger plane);
  // A texture over the whole of a surface whose format code maps to a stored pixel format
  // ('RGfA' 125, 'RGhA' 115, 'BGRA' 80), usable as render target and for shader read and
  // write: what an image tile hands out for its surface. Null for other codes.
  std::shared_ptr<MTLTexture> newTextureForIOSurface(const std::shared_ptr<IOSurface>& surface);

  // The bundle's shader library (MTLLibrary.h); null when no shader code registered functions.
  std::shared_ptr<MTLLibrary> newDefaultLibrary();
  // A library of the given functions; null when one of them is not well formed.
  std::shared_ptr<MTLLibrary> newLibraryWithFunctions(std::vector<MTLFunctionDefinition> functions);

  // A pipeline state, or null with *error (when given) saying why: a function missing, of the
  // wrong type or from another device; colour attachment 0 without a renderable format (80,
  // 115, 125); another attachment set; blending asked for; the fragment function reading more
  // varyings than the vertex function writes.
  std::shared_ptr<MTLRenderPipelineState> newRenderPipelineStateWithDescriptor(
      const MTLRenderPipelineDescriptor& descriptor, MTLError* error);

 private:
  friend struct MTLDeviceRegistry;
  MTLDevice(std::string name, std::uint64_t registryID)
      : name_(std::move(name)), registryID_(registryID) {}

  std::string name_;
  std::uint64_t registryID_;
};

// Maps a surface pixel format code to the texture format of the same layout; Invalid for others.
MTLPixelFormat MTLPixelFormatForSurfacePixelFormat(std::uint32_t surfacePixelFormat);

// The machine's first device.
std::shared_ptr<MTLDevice> MTLCreateSystemDefaultDevice();
// Every device, in the order they appeared.
std::vector<std::shared_ptr<MTLDevice>> MTLCopyAllDevices();
// Stand-in only: a new device with a registry ID of its own joins the list.
std::shared_ptr<MTLDevice> MTLAddDevice(std::string name);
