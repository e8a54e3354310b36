/*
 * Keeps the process-wide device list and makes the objects that belong to a device: queues,
 * textures, libraries and render pipelines. Each texture, library and pipeline request is checked
 * first and gives null when it can't be met; only the pipeline path also reports a reason. A
 * texture either gets its own 64-byte aligned memory or points straight into a surface's memory. A
 * pipeline carries the row store function for its colour format, so drawing needs no format
 * lookup.
 */
#include <tarvel/metal/MTLDevice.h>

#include <tarvel/metal/MTLCommandQueue.h>
#include <tarvel/surface/IOSurface.h>
#include <tarvel/surface/SurfacePixelFormat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

// The machine's device list: one device from the start, more through MTLAddDevice.
struct MTLDeviceRegistry {
  std::mutex mutex;  // guards `devices` and `nextRegistryID`
  std::vector<std::shared_ptr<MTLDevice>> devices;
  // Registry IDs look like the platform's: large, and not consecutive.
  std::uint64_t nextRegistryID = 0x1000007B1ull;

  // Runs without the lock: it is called inside the initialisation of the static in shared(),
  // before another thread can reach the registry.
  MTLDeviceRegistry() { addLocked("Tarvel CPU Renderer"); }

  // The caller holds `mutex`, the constructor excepted. IDs step by a fixed amount: the first
  // device gets 0x1000007B1, the second 0x1000008F4.
  std::shared_ptr<MTLDevice> addLocked(std::string name) {
    auto device = std::shared_ptr<MTLDevice>(new MTLDevice(std::move(name), nextRegistryID));
    nextRegistryID += 0x143;
    devices.push_back(device);
    return device;
  }

  static MTLDeviceRegistry& shared() {
    // Made once, even with several threads calling, and never deleted, so it can still be used
    // while other statics are destroyed at exit.
    static MTLDeviceRegistry* registry = new MTLDeviceRegistry;
    return *registry;
  }
};

std::shared_ptr<MTLDevice> MTLCreateSystemDefaultDevice() {
  auto& registry = MTLDeviceRegistry::shared();
  std::lock_guard guard(registry.mutex);
  // The constructor adds a device and no code here removes one, so front() exists, and devices
  // added later never change the default.
  return registry.devices.front();
}

std::vector<std::shared_ptr<MTLDevice>> MTLCopyAllDevices() {
  auto& registry = MTLDeviceRegistry::shared();
  std::lock_guard guard(registry.mutex);
  // The copy is made under the lock; devices added later don't show up in it.
  return registry.devices;
}

std::shared_ptr<MTLDevice> MTLAddDevice(std::string name) {
  auto& registry = MTLDeviceRegistry::shared();
  std::lock_guard guard(registry.mutex);
  return registry.addLocked(std::move(name));
}

// A code outside these three gives Invalid, which newTextureForIOSurface turns into a null
// texture.
MTLPixelFormat MTLPixelFormatForSurfacePixelFormat(std::uint32_t code) {
  switch (code) {
    case kCVPixelFormatType_128RGBAFloat:
      return MTLPixelFormatRGBA32Float;
    case kCVPixelFormatType_64RGBAHalf:
      return MTLPixelFormatRGBA16Float;
    case kCVPixelFormatType_32BGRA:
      return MTLPixelFormatBGRA8Unorm;
    default:
      return MTLPixelFormatInvalid;
  }
}

std::shared_ptr<MTLCommandQueue> MTLDevice::newCommandQueue() {
  // shared_from_this() needs the device to be held by a shared_ptr already, which addLocked sees
  // to.
  return std::shared_ptr<MTLCommandQueue>(new MTLCommandQueue(shared_from_this()));
}

namespace {

// Both descriptor overloads go through this test, so they accept the same formats and sizes. Zero
// bytes per pixel means the format can't be used; only single-level textures of depth 1 pass.
bool descriptorIsMakeable(const MTLTextureDescriptor& d) {
  return MTLPixelFormatBytesPerPixel(d.pixelFormat) != 0 && d.width > 0 && d.height > 0 &&
         d.width <= MTLTexture::kMaxDimension && d.height <= MTLTexture::kMaxDimension &&
         d.depth == 1 && d.mipmapLevelCount == 1;
}

}  // namespace

std::shared_ptr<MTLTexture> MTLDevice::newTextureWithDescriptor(const MTLTextureDescriptor& d) {
  if (!descriptorIsMakeable(d)) return nullptr;
  auto texture = std::shared_ptr<MTLTexture>(new MTLTexture(shared_from_this(), d));
  const std::size_t rowBytes = d.width * texture->bytesPerPixel_;
  // Rows are packed without padding, and the total is rounded up because aligned_alloc wants a
  // multiple of the alignment. For 5 × 3 BGRA8 pixels a row is 20 bytes and the texture 60, which
  // becomes (60 + 63) / 64 * 64 = 64.
  const std::size_t bytes = (rowBytes * d.height + 63) / 64 * 64;
  auto* memory = static_cast<std::byte*>(std::aligned_alloc(64, bytes));
  if (memory == nullptr) return nullptr;
  // Zero-filled at the first use, unless an upload of the whole texture comes first.
  texture->owned_.reset(memory);
  texture->ownedBytes_ = bytes;
  // No other thread has the texture yet, so relaxed order is enough.
  texture->zeroPending_.store(true, std::memory_order_relaxed);
  texture->bytes_ = memory;
  texture->bytesPerRow_ = rowBytes;
  return texture;
}

std::shared_ptr<MTLTexture> MTLDevice::newTextureWithDescriptor(
    const MTLTextureDescriptor& d, const std::shared_ptr<IOSurface>& surface, NSUInteger plane) {
  // The null test must come before the calls on `surface`. The formats need only agree in bytes
  // per pixel, and the texture may be smaller than the surface, in which case it covers the
  // top-left part.
  if (!descriptorIsMakeable(d) || !surface || plane != 0 ||
      surface->bytesPerElement() != MTLPixelFormatBytesPerPixel(d.pixelFormat) ||
      d.width > surface->width() || d.height > surface->height()) {
    return nullptr;
  }
  auto texture = std::shared_ptr<MTLTexture>(new MTLTexture(shared_from_this(), d));
  texture->surface_ = surface;
  // No pixels are copied: writes to the texture land in the surface. The row stride is the
  // surface's own, which can be larger than width × bytes per pixel, and no zero fill is
  // requested, so existing contents stay.
  texture->bytes_ = static_cast<std::byte*>(surface->baseAddress());
  texture->bytesPerRow_ = surface->bytesPerRow();
  return texture;
}

std::shared_ptr<MTLTexture> MTLDevice::newTextureForIOSurface(
    const std::shared_ptr<IOSurface>& surface) {
  if (!surface) return nullptr;
  const MTLPixelFormat format = MTLPixelFormatForSurfacePixelFormat(surface->pixelFormat());
  if (format == MTLPixelFormatInvalid) return nullptr;
  auto d = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(format, surface->width(),
                                                                    surface->height(), false);
  d.usage = MTLTextureUsageShaderRead | MTLTextureUsageShaderWrite | MTLTextureUsageRenderTarget;
  // The texture spans the whole surface, but the size limits and the element size are still
  // checked in the overload.
  return newTextureWithDescriptor(d, surface, 0);
}

std::shared_ptr<MTLLibrary> MTLDevice::newDefaultLibrary() {
  auto functions = MTLBundleFunctions();
  // No registered functions means no library at all, whereas newLibraryWithFunctions makes an
  // empty library from an empty list. The definitions were validated when they were registered.
  if (functions.empty()) return nullptr;
  return std::make_shared<MTLLibrary>(shared_from_this(), std::move(functions));
}

std::shared_ptr<MTLLibrary> MTLDevice::newLibraryWithFunctions(
    std::vector<MTLFunctionDefinition> functions) {
  for (const auto& f : functions) {
    // One invalid definition refuses the whole list.
    if (!MTLFunctionDefinitionIsValid(f)) return nullptr;
  }
  return std::make_shared<MTLLibrary>(shared_from_this(), std::move(functions));
}

std::shared_ptr<MTLRenderPipelineState> MTLDevice::newRenderPipelineStateWithDescriptor(
    const MTLRenderPipelineDescriptor& d, MTLError* error) {
  // `error` is optional, and it is written only on failure; after success it keeps whatever it
  // held.
  auto fail = [error](std::int64_t code, std::string reason) {
    if (error != nullptr) *error = MTLError{MTLRenderPipelineErrorDomain, code, std::move(reason)};
    return nullptr;
  };
  // Returns an empty string when the function fits. The null test comes first because the later
  // ones call through `f`.
  const auto checkFunction = [&](const std::shared_ptr<MTLFunction>& f, MTLFunctionType type,
                                 const char* kind) -> std::string {
    if (!f) return std::string(kind) + " function is missing";
    if (f->functionType() != type) {
      return "function \"" + f->name() + "\" is not a " + kind + " function";
    }
    if (f->device().get() != this) {
      return "function \"" + f->name() + "\" belongs to another device";
    }
    return {};
  };
  if (auto reason = checkFunction(d.vertexFunction, MTLFunctionTypeVertex, "vertex");
      !reason.empty()) {
    return fail(MTLRenderPipelineErrorInvalidInput, reason);
  }
  if (auto reason = checkFunction(d.fragmentFunction, MTLFunctionTypeFragment, "fragment");
      !reason.empty()) {
    return fail(MTLRenderPipelineErrorInvalidInput, reason);
  }
  const MTLPixelFormat format = d.colorAttachments[0].pixelFormat;
  // The lookup doubles as the test for a renderable format, and the pointer it finds goes into the
  // pipeline below.
  const MTLStoreRowFunction store = MTLStoreRowFunctionForPixelFormat(format);
  if (store == nullptr) {
    return fail(MTLRenderPipelineErrorUnsupported, "colour attachment 0 pixel format " +
                                                       std::to_string(NSUInteger(format)) +
                                                       " is not renderable on this device");
  }
  for (std::size_t i = 1; i < d.colorAttachments.size(); ++i) {
    if (d.colorAttachments[i].pixelFormat != MTLPixelFormatInvalid) {
      return fail(MTLRenderPipelineErrorUnsupported,
                  "colour attachment " + std::to_string(i) +
                      " is set; this device renders into attachment 0 only");
    }
  }
  // Attachment 0 is included here, unlike in the loop above.
  for (const auto& attachment : d.colorAttachments) {
    if (attachment.blendingEnabled) {
      return fail(MTLRenderPipelineErrorUnsupported, "blending is not supported on this device");
    }
  }
  const auto& vertex = d.vertexFunction->definition();
  const auto& fragment = d.fragmentFunction->definition();
  // Surplus vertex outputs are fine: 4 written and 2 read passes, while 2 written and 4 read is
  // refused because two inputs would have no source.
  if (fragment.varyingCount > vertex.varyingCount) {
    return fail(MTLRenderPipelineErrorInvalidInput,
                "fragment function \"" + fragment.name + "\" reads " +
                    std::to_string(fragment.varyingCount) + " varyings but vertex function \"" +
                    vertex.name + "\" writes " + std::to_string(vertex.varyingCount));
  }
  return std::make_shared<MTLRenderPipelineState>(shared_from_this(), d.label, vertex, fragment,
                                                  format, store);
}
