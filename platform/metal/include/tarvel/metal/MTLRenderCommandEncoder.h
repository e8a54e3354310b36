// Records the commands of one render pass into its command buffer: viewport, pipeline state,
// bytes and textures for the vertex and fragment stages, and draws. Nothing runs until the
// command buffer is committed; each draw keeps a snapshot of the state at the time it was
// encoded (bytes are copied when set, textures are retained).
//
// Threads: one thread encodes, as on the platform. Misuse (an index out of range, a call after
// endEncoding) is kept and reported as the command buffer's error when it runs.
#pragma once

#include <tarvel/metal/MTLRenderCommands.h>
#include <tarvel/metal/MTLTypes.h>

#include <cstddef>
#include <memory>
#include <string>

class MTLCommandBuffer;
class MTLRenderPipelineState;
class MTLTexture;

class MTLRenderCommandEncoder {
 public:
  MTLRenderCommandEncoder(const MTLRenderCommandEncoder&) = delete;
  MTLRenderCommandEncoder& operator=(const MTLRenderCommandEncoder&) = delete;

  const std::string& label() const { return label_; }
  void setLabel(std::string label) { label_ = std::move(label); }

  void setViewport(const MTLViewport& viewport);
  void setRenderPipelineState(std::shared_ptr<MTLRenderPipelineState> pipelineState);
  void setVertexBytes(const void* bytes, NSUInteger length, NSUInteger index);
  void setFragmentBytes(const void* bytes, NSUInteger length, NSUInteger index);
  void setVertexTexture(std::shared_ptr<MTLTexture> texture, NSUInteger index);
  void setFragmentTexture(std::shared_ptr<MTLTexture> texture, NSUInteger index);
  void drawPrimitives(MTLPrimitiveType primitiveType, NSUInteger vertexStart,
                      NSUInteger vertexCount);
  // Hands the pass to the command buffer; later calls are misuse.
  void endEncoding();

 private:
  friend class MTLCommandBuffer;
  MTLRenderCommandEncoder(std::shared_ptr<MTLCommandBuffer> buffer,
                          const MTLRenderPassDescriptor& descriptor);
  bool usable(const char* call);
  void setBytes(MTLStageBindings& stage, const void* bytes, NSUInteger length, NSUInteger index,
                const char* call);
  void setTexture(MTLStageBindings& stage, std::shared_ptr<MTLTexture> texture, NSUInteger index,
                  const char* call);

  std::shared_ptr<MTLCommandBuffer> buffer_;
  std::string label_;
  MTLRenderPassCommands pass_;
  MTLDrawCommand state_;  // the state the next draw records
  bool ended_ = false;
};
