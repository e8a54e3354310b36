/*
 * Draws one picture into one destination tile and blocks until the GPU is done. The entry point
 * borrows a queue and hands it to a scope guard; the inner function then takes the picture through
 * a CPU buffer and a texture to a quad that fills the tile. Any step that cannot go on just
 * returns Failed, because the guard settles the command buffer and the queue. Apart from the two
 * colour conversions and the device cache, draws share no state here.
 */
#include "TarvelFrameDraw.h"

#include <tarvel/effect/MetalDeviceCache.h>
#include <tarvel/effect/TarvelTileResample.h>

#include <tarvel/metal/Metal.h>

#include <cstdlib>
#include <memory>

namespace {

// The two conversions, made once: the kernel is chosen for this CPU when it is made.
const Tarvel::ColorConversion& colorConversion(bool wide) {
  // Both conversions are built on the first call, whichever is asked for. Initialisation of a
  // local static is thread-safe, so render threads arriving together wait for one construction.
  static const Tarvel::ColorConversion narrowConversion = Tarvel::ColorConversion::make(false);
  static const Tarvel::ColorConversion wideConversion = Tarvel::ColorConversion::make(true);
  return wide ? wideConversion : narrowConversion;
}

// Holds a borrowed queue and its command buffer. However the draw ends, a buffer that was
// enqueued but not committed is committed empty (an enqueued buffer holds back every later one
// on its queue), and the queue goes back to the pool.
class BorrowedQueue {
 public:
  explicit BorrowedQueue(std::shared_ptr<MTLCommandQueue> queue) : queue_(std::move(queue)) {}
  BorrowedQueue(const BorrowedQueue&) = delete;
  BorrowedQueue& operator=(const BorrowedQueue&) = delete;
  ~BorrowedQueue() {
    try {
      // Status values ascend, so this matches only a buffer not yet committed. After a normal draw
      // the status is already past that point and nothing is committed twice.
      if (buffer_ && buffer_->status() < MTLCommandBufferStatusCommitted) {
        buffer_->commit();
        buffer_->waitUntilCompleted();
      }
    } catch (...) {
      // Out of memory while committing an empty buffer: the queue still goes back.
    }
    buffer_.reset();
    MetalDeviceCache::deviceCache().returnCommandQueueToCache(queue_);
  }

  const std::shared_ptr<MTLCommandQueue>& queue() const { return queue_; }
  void setBuffer(std::shared_ptr<MTLCommandBuffer> buffer) { buffer_ = std::move(buffer); }

 private:
  std::shared_ptr<MTLCommandQueue> queue_;
  std::shared_ptr<MTLCommandBuffer> buffer_;
};

// One corner as the vertex stage receives it: position in pixels from the tile centre, then
// texture coordinates. The array is passed as raw bytes, so field order and the absence of padding
// matter: 4 corners of 4 floats make 64 bytes.
struct QuadVertex {
  float x, y, u, v;
};
static_assert(sizeof(QuadVertex[4]) == 64);

// Draw steps 2 to 7 with the queue already borrowed.
TarvelDrawResult drawWithQueue(BorrowedQueue& borrowed, TarvelFrameRef picture,
                               const FxImageTile& destination, std::uint64_t sourceRegistryID,
                               MTLPixelFormat pixelFormat, float brightness, bool wide) {
  MetalDeviceCache& cache = MetalDeviceCache::deviceCache();
  std::shared_ptr<MTLCommandBuffer> commandBuffer = borrowed.queue()->commandBuffer();
  commandBuffer->setLabel("DynamicRegXPC Command Buffer");
  commandBuffer->enqueue();
  // From here on the guard shares the buffer, so each early return below leaves it to be committed
  // there.
  borrowed.setBuffer(commandBuffer);

  const FxRect image = destination.imagePixelBounds();
  const FxRect tile = destination.tilePixelBounds();
  // Widened before subtracting: edges at -2000000000 and 2000000000 are 4000000000 apart, too much
  // for 32 bits. The limits checked next also bound the allocation size.
  const std::int64_t tileWidth = std::int64_t(tile.right) - tile.left;
  const std::int64_t tileHeight = std::int64_t(tile.top) - tile.bottom;
  if (tileWidth < 1 || tileHeight < 1 || tileWidth > std::int64_t(MTLTexture::kMaxDimension) ||
      tileHeight > std::int64_t(MTLTexture::kMaxDimension)) {
    return TarvelDrawResult::Failed;  // no texture of that size can be made
  }
  const auto width = NSUInteger(tileWidth);
  const auto height = NSUInteger(tileHeight);

  TarvelPixels buffer(static_cast<float*>(std::malloc(width * height * kTarvelPixelBytes)));
  if (!buffer) return TarvelDrawResult::Failed;
  if (!TarvelResampleTile(picture->pixels(), picture->width(), picture->height(), image, tile,
                          colorConversion(wide), buffer.get())) {
    return TarvelDrawResult::Failed;
  }

  const std::shared_ptr<MTLDevice> device =
      cache.deviceWithRegistryID(destination.deviceRegistryID());
  if (!device) return TarvelDrawResult::Failed;
  MTLTextureDescriptor descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(
      MTLPixelFormatRGBA32Float, width, height, false);
  // The fragment stage only reads this texture, and shared storage lets the CPU write the pixels
  // straight into it.
  descriptor.usage = MTLTextureUsageShaderRead;
  descriptor.storageMode = MTLStorageModeShared;
  std::shared_ptr<MTLTexture> texture = device->newTextureWithDescriptor(descriptor);
  if (!texture || !texture->replaceRegion(MTLRegionMake2D(0, 0, width, height), 0, buffer.get(),
                                          width * kTarvelPixelBytes)) {
    return TarvelDrawResult::Failed;
  }
  // The upload has copied the pixels, so the buffer and this draw's hold on the picture go now,
  // before the thread blocks on the GPU.
  buffer.reset();
  picture.reset();

  std::shared_ptr<MTLRenderPassDescriptor> pass = MTLRenderPassDescriptor::renderPassDescriptor();
  MTLRenderPassColorAttachmentDescriptor& attachment = pass->colorAttachments[0];
  attachment.texture = destination.metalTextureForDevice(device);
  attachment.loadAction = MTLLoadActionClear;
  attachment.clearColor = MTLClearColorMake(1.0, 0.5, 0.0, 1.0);
  if (!attachment.texture) return TarvelDrawResult::Failed;

  const std::shared_ptr<MTLRenderPipelineState> pipeline =
      cache.pipelineStateWithRegistryID(sourceRegistryID, pixelFormat);
  std::shared_ptr<MTLRenderCommandEncoder> encoder =
      commandBuffer->renderCommandEncoderWithDescriptor(*pass);
  if (!pipeline || !encoder) return TarvelDrawResult::Failed;

  const float w = float(width);
  const float h = float(height);
  // A triangle strip: the first three corners make one triangle, the last three the other. A 200 x
  // 100 tile gets corners at x = +-100 and y = +-50. v is 0 at positive y, so the first row of the
  // buffer lands on that edge.
  const QuadVertex quad[4] = {
      {w / 2, -h / 2, 1, 1}, {-w / 2, -h / 2, 0, 1}, {w / 2, h / 2, 1, 0}, {-w / 2, h / 2, 0, 0}};
  const std::uint32_t viewportSize[2] = {std::uint32_t(width), std::uint32_t(height)};
  encoder->setViewport(MTLViewport{0.0, 0.0, double(w), double(h), -1.0, 1.0});
  encoder->setRenderPipelineState(pipeline);
  // The encoder copies these bytes, so stack arrays will do. The indices 0 and 1 must match the
  // buffer slots of the pipeline's vertex function.
  encoder->setVertexBytes(quad, sizeof quad, 0);
  encoder->setVertexBytes(viewportSize, sizeof viewportSize, 1);
  encoder->setFragmentTexture(texture, 0);
  encoder->setFragmentBytes(&brightness, sizeof brightness, 0);
  encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
  encoder->endEncoding();
  commandBuffer->commit();
  // The status is final only after this wait, and the queue must be idle before the guard hands it
  // back.
  commandBuffer->waitUntilCompleted();

  encoder.reset();
  pass.reset();
  texture.reset();
  // A draw the GPU refused drew nothing: that is not a drawn tile.
  return commandBuffer->status() == MTLCommandBufferStatusCompleted ? TarvelDrawResult::Drawn
                                                                    : TarvelDrawResult::Failed;
}

}  // namespace

// The queue is looked up by the source's device and the destination's pixel format, and the
// pipeline later by the same pair. The guard lives here, not in the inner function, so the encoder
// and textures held there are gone before its destructor commits a leftover buffer.
TarvelDrawResult TarvelDrawPicture(TarvelFrameRef picture, const FxImageTile& destination,
                                   std::uint64_t sourceRegistryID, float brightness, bool wide) {
  MetalDeviceCache& cache = MetalDeviceCache::deviceCache();
  const MTLPixelFormat pixelFormat = MetalDeviceCache::MTLPixelFormatForImageTile(destination);
  std::shared_ptr<MTLCommandQueue> queue =
      cache.commandQueueWithRegistryID(sourceRegistryID, pixelFormat);
  if (!queue) return TarvelDrawResult::NoQueue;
  BorrowedQueue borrowed(std::move(queue));
  return drawWithQueue(borrowed, std::move(picture), destination, sourceRegistryID, pixelFormat,
                       brightness, wide);
}
