// Runs recorded render passes: load action, binding checks, vertex stage, primitive assembly
// and the rasteriser.
#include <tarvel/metal/MTLDevice.h>
#include <tarvel/metal/MTLRenderCommands.h>
#include "MTLRasterizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace {

constexpr NSUInteger kMaxVerticesPerDraw = NSUInteger(1) << 24;

MTLError invalid(std::string reason) {
  return MTLError{MTLCommandBufferErrorDomain, MTLCommandBufferErrorInvalidResource,
                  std::move(reason)};
}

void clearAttachment(MTLTexture& texture, const MTLClearColor& colour) {
  const auto width = std::uint32_t(texture.width());
  std::vector<float> floats(std::size_t(width) * 4);
  for (std::uint32_t x = 0; x < width; ++x) {
    floats[x * 4 + 0] = float(colour.red);
    floats[x * 4 + 1] = float(colour.green);
    floats[x * 4 + 2] = float(colour.blue);
    floats[x * 4 + 3] = float(colour.alpha);
  }
  const std::size_t rowBytes = std::size_t(width) * texture.bytesPerPixel();
  std::vector<std::byte> row(rowBytes);
  MTLStoreRowFunctionForPixelFormat(texture.pixelFormat())(row.data(), floats.data(), width);
  for (NSUInteger y = 0; y < texture.height(); ++y) {
    std::memcpy(texture.mutableContents() + y * texture.bytesPerRow(), row.data(), rowBytes);
  }
}

// Checks that a function's declared bindings are bound and long enough for this draw, and
// makes the view the function reads.
std::optional<MTLError> bind(const MTLFunctionDefinition& function, const MTLStageBindings& bound,
                             const MTLDevice* device, NSUInteger vertexEnd,
                             MTLShaderBindings& view) {
  for (std::size_t i = 0; i < kMTLMaxBufferBindings; ++i) {
    if (bound.buffers[i]) view.buffers[i] = std::span<const std::byte>(*bound.buffers[i]);
  }
  for (std::size_t i = 0; i < kMTLMaxTextureBindings; ++i)
    view.textures[i] = bound.textures[i].get();
  for (const MTLFunctionArgument& a : function.arguments) {
    const std::string where = "function \"" + function.name + "\" ";
    if (a.kind == MTLArgumentKind::Buffer) {
      const std::size_t needed = a.minimumLength + a.lengthPerVertex * vertexEnd;
      const std::size_t have = view.buffers[a.index].size();
      if (!bound.buffers[a.index] || have < needed) {
        return invalid(where + "needs " + std::to_string(needed) + " bytes at buffer index " +
                       std::to_string(a.index) + "; " + std::to_string(have) + " bound");
      }
    } else {
      const MTLTexture* texture = view.textures[a.index];
      if (texture == nullptr) {
        return invalid(where + "needs a texture at index " + std::to_string(a.index));
      }
      if ((texture->usage() & MTLTextureUsageShaderRead) == 0) {
        return invalid(where + "reads the texture at index " + std::to_string(a.index) +
                       ", which lacks shader-read usage");
      }
      if (texture->device().get() != device) {
        return invalid(where + "reads the texture at index " + std::to_string(a.index) +
                       ", which belongs to another device");
      }
    }
  }
  return std::nullopt;
}

std::optional<MTLError> draw(MTLTexture& target, const MTLDrawCommand& d) {
  const auto& pipeline = d.pipeline;
  if (!pipeline) return invalid("draw without a render pipeline state");
  if (pipeline->device() != target.device()) {
    return invalid("the pipeline and the attachment belong to different devices");
  }
  if (pipeline->colorAttachmentPixelFormat() != target.pixelFormat()) {
    return invalid("the pipeline renders pixel format " +
                   std::to_string(NSUInteger(pipeline->colorAttachmentPixelFormat())) +
                   " but the attachment has pixel format " +
                   std::to_string(NSUInteger(target.pixelFormat())));
  }
  if (d.primitive != MTLPrimitiveTypeTriangle && d.primitive != MTLPrimitiveTypeTriangleStrip) {
    return invalid("primitive type " + std::to_string(NSUInteger(d.primitive)) +
                   " is not supported");
  }
  if (d.vertexCount > kMaxVerticesPerDraw || d.vertexStart > kMaxVerticesPerDraw) {
    return invalid("too many vertices in one draw");
  }
  const NSUInteger vertexEnd = d.vertexStart + d.vertexCount;
  MTLShaderBindings vertexView, fragmentView;
  if (auto e = bind(pipeline->vertexFunction(), d.vertex, pipeline->device().get(), vertexEnd,
                    vertexView)) {
    return e;
  }
  if (auto e = bind(pipeline->fragmentFunction(), d.fragment, pipeline->device().get(), vertexEnd,
                    fragmentView)) {
    return e;
  }

  const MTLViewport vp =
      d.viewport.value_or(MTLViewport{0, 0, double(target.width()), double(target.height()), 0, 1});
  if (!std::isfinite(vp.originX) || !std::isfinite(vp.originY) || !std::isfinite(vp.width) ||
      !std::isfinite(vp.height)) {
    return invalid("the viewport is not finite");
  }
  // The viewport's pixels: those whose centres lie inside it, and inside the attachment.
  const auto firstCentre = [](double edge) { return std::int64_t(std::ceil(edge - 0.5)); };
  MTLScissor scissor;
  scissor.x0 = std::max<std::int64_t>(0, firstCentre(std::max(vp.originX, -kMTLGuardBand)));
  scissor.y0 = std::max<std::int64_t>(0, firstCentre(std::max(vp.originY, -kMTLGuardBand)));
  scissor.x1 = std::min<std::int64_t>(
      std::int64_t(target.width()),
      firstCentre(std::min(vp.originX + vp.width, double(target.width()) + 1)));
  scissor.y1 = std::min<std::int64_t>(
      std::int64_t(target.height()),
      firstCentre(std::min(vp.originY + vp.height, double(target.height()) + 1)));

  const auto& vertexFunction = pipeline->vertexFunction();
  std::vector<MTLVertexOut> outputs(d.vertexCount);
  std::vector<MTLWindowVertex> window(d.vertexCount);
  for (NSUInteger i = 0; i < d.vertexCount; ++i) {
    MTLVertexOut& out = outputs[i];
    out = MTLVertexOut{};
    vertexFunction.vertex(std::uint32_t(d.vertexStart + i), vertexView, out);
    const double w = out.position[3];
    window[i].x = vp.originX + (double(out.position[0]) / w + 1.0) * 0.5 * vp.width;
    window[i].y = vp.originY + (1.0 - double(out.position[1]) / w) * 0.5 * vp.height;
    window[i].w = w;
    window[i].varyings = out.varyings;
  }

  const MTLRasterTarget raster{target.mutableContents(), target.bytesPerRow(),
                               target.bytesPerPixel(), pipeline->storeRow()};
  const MTLRasterShading shading{pipeline->fragmentFunction().fragment, &fragmentView,
                                 pipeline->fragmentFunction().varyingCount};
  if (d.primitive == MTLPrimitiveTypeTriangle) {
    for (NSUInteger i = 0; i + 2 < d.vertexCount; i += 3) {
      MTLRasterizeTriangle(raster, scissor, window[i], window[i + 1], window[i + 2], shading);
    }
  } else {
    // Every second triangle of a strip swaps its first two vertices to keep the winding.
    for (NSUInteger i = 0; i + 2 < d.vertexCount; ++i) {
      const bool odd = (i % 2) != 0;
      MTLRasterizeTriangle(raster, scissor, window[odd ? i + 1 : i], window[odd ? i : i + 1],
                           window[i + 2], shading);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<MTLError> MTLExecuteRenderPass(const MTLRenderPassCommands& pass) {
  if (pass.encodingError) return pass.encodingError;
  const auto& attachment = pass.descriptor.colorAttachments[0];
  MTLTexture& target = *attachment.texture;
  if (attachment.loadAction == MTLLoadActionClear) clearAttachment(target, attachment.clearColor);
  for (const MTLDrawCommand& d : pass.draws) {
    if (auto e = draw(target, d)) return e;
  }
  return std::nullopt;
}
