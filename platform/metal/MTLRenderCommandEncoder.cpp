/*
 * Records one render pass for later execution; nothing is drawn here. The setters change a current
 * state, each draw stores a copy of it in the pass, and endEncoding hands the pass to the command
 * buffer. A bad binding is noted in the pass itself, while a call after the end is reported to the
 * command buffer.
 */
#include <tarvel/metal/MTLRenderCommandEncoder.h>

#include <tarvel/metal/MTLCommandBuffer.h>

#include <cstring>
#include <vector>

MTLRenderCommandEncoder::MTLRenderCommandEncoder(std::shared_ptr<MTLCommandBuffer> buffer,
                                                 const MTLRenderPassDescriptor& descriptor)
    : buffer_(std::move(buffer)) {
  pass_.descriptor = descriptor;
}

// Each public call passes through here before it changes anything, so calls after the end have no
// effect beyond the noted error.
bool MTLRenderCommandEncoder::usable(const char* call) {
  if (!ended_) return true;
  // The pass has gone to the command buffer already; the misuse is noted there.
  buffer_->noteEncodingError(MTLError{MTLCommandBufferErrorDomain,
                                      MTLCommandBufferErrorInvalidResource,
                                      std::string(call) + " after endEncoding"});
  return false;
}

void MTLRenderCommandEncoder::setViewport(const MTLViewport& viewport) {
  if (usable("setViewport")) state_.viewport = viewport;
}

void MTLRenderCommandEncoder::setRenderPipelineState(
    std::shared_ptr<MTLRenderPipelineState> pipelineState) {
  if (usable("setRenderPipelineState")) state_.pipeline = std::move(pipelineState);
}

void MTLRenderCommandEncoder::setBytes(MTLStageBindings& stage, const void* bytes,
                                       NSUInteger length, NSUInteger index, const char* call) {
  if (!usable(call)) return;
  // Null bytes are accepted with length 0 and bind an empty buffer.
  if (index >= kMTLMaxBufferBindings || (bytes == nullptr && length != 0)) {
    // Only the first error is kept. The bad call leaves the old binding in place, and encoding
    // goes on.
    if (!pass_.encodingError) {
      pass_.encodingError = MTLError{
          MTLCommandBufferErrorDomain, MTLCommandBufferErrorInvalidResource,
          std::string(call) + ": buffer index " + std::to_string(index) + " or bytes invalid"};
    }
    return;
  }
  const auto* begin = static_cast<const std::byte*>(bytes);
  // The bytes are copied, so the caller may reuse its memory at once. Each call makes a new vector
  // instead of changing the old one, because draws already recorded may share that.
  stage.buffers[index] = std::make_shared<const std::vector<std::byte>>(begin, begin + length);
}

void MTLRenderCommandEncoder::setTexture(MTLStageBindings& stage,
                                         std::shared_ptr<MTLTexture> texture, NSUInteger index,
                                         const char* call) {
  if (!usable(call)) return;
  if (index >= kMTLMaxTextureBindings) {
    if (!pass_.encodingError) {
      pass_.encodingError =
          MTLError{MTLCommandBufferErrorDomain, MTLCommandBufferErrorInvalidResource,
                   std::string(call) + ": texture index " + std::to_string(index) + " invalid"};
    }
    return;
  }
  // Unlike bytes, a texture is shared and not copied.
  stage.textures[index] = std::move(texture);
}

void MTLRenderCommandEncoder::setVertexBytes(const void* bytes, NSUInteger length,
                                             NSUInteger index) {
  setBytes(state_.vertex, bytes, length, index, "setVertexBytes");
}

void MTLRenderCommandEncoder::setFragmentBytes(const void* bytes, NSUInteger length,
                                               NSUInteger index) {
  setBytes(state_.fragment, bytes, length, index, "setFragmentBytes");
}

void MTLRenderCommandEncoder::setVertexTexture(std::shared_ptr<MTLTexture> texture,
                                               NSUInteger index) {
  setTexture(state_.vertex, std::move(texture), index, "setVertexTexture");
}

void MTLRenderCommandEncoder::setFragmentTexture(std::shared_ptr<MTLTexture> texture,
                                                 NSUInteger index) {
  setTexture(state_.fragment, std::move(texture), index, "setFragmentTexture");
}

void MTLRenderCommandEncoder::drawPrimitives(MTLPrimitiveType primitiveType, NSUInteger vertexStart,
                                             NSUInteger vertexCount) {
  if (!usable("drawPrimitives")) return;
  // Later setters don't affect this draw: with bytes A set, a draw, bytes B set and another draw,
  // the first keeps A and the second uses B. Bindings carry over until they are replaced.
  MTLDrawCommand draw = state_;
  draw.primitive = primitiveType;
  draw.vertexStart = vertexStart;
  draw.vertexCount = vertexCount;
  pass_.draws.push_back(std::move(draw));
}

void MTLRenderCommandEncoder::endEncoding() {
  if (!usable("endEncoding")) return;
  ended_ = true;
  // `buffer_` is kept after this, since usable() reports later misuse through it.
  buffer_->finishEncoding(std::move(pass_));
  // Clearing both drops the encoder's hold on the bound textures, bytes and pipeline, even if the
  // caller keeps the encoder.
  pass_ = MTLRenderPassCommands{};
  state_ = MTLDrawCommand{};
}
