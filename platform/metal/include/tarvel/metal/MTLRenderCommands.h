// What a render command encoder records and the device later runs: one render pass with its
// draws, each draw carrying a snapshot of the bindings at the time it was encoded.
// Internal to the device (the encoder writes these, the command buffer runs them).
#pragma once

#include <tarvel/metal/MTLRenderPass.h>
#include <tarvel/metal/MTLRenderPipeline.h>
#include <tarvel/metal/MTLShaderABI.h>
#include <tarvel/metal/MTLTexture.h>
#include <tarvel/metal/MTLTypes.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

using MTLBoundBytes = std::shared_ptr<const std::vector<std::byte>>;

struct MTLStageBindings {
  std::array<MTLBoundBytes, kMTLMaxBufferBindings> buffers;
  std::array<std::shared_ptr<MTLTexture>, kMTLMaxTextureBindings> textures;
};

struct MTLDrawCommand {
  std::shared_ptr<MTLRenderPipelineState> pipeline;
  std::optional<MTLViewport> viewport;  // none: the whole attachment
  MTLStageBindings vertex;
  MTLStageBindings fragment;
  MTLPrimitiveType primitive = MTLPrimitiveTypeTriangle;
  NSUInteger vertexStart = 0;
  NSUInteger vertexCount = 0;
};

struct MTLRenderPassCommands {
  MTLRenderPassDescriptor descriptor;
  std::vector<MTLDrawCommand> draws;
  std::optional<MTLError> encodingError;  // the first misuse seen while encoding
};

// Runs one pass: the load action, then every draw in order. Returns the first error (the rest
// of the pass is then skipped).
std::optional<MTLError> MTLExecuteRenderPass(const MTLRenderPassCommands& pass);
