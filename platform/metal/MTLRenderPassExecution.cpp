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

// One row of the clear colour in the attachment's format.
std::vector<std::byte> clearRow(const MTLTexture& texture, const MTLClearColor& colour) {
  const auto width = std::uint32_t(texture.width());
  std::vector<float> floats(std::size_t(width) * 4);
  for (std::uint32_t x = 0; x < width; ++x) {
    floats[x * 4 + 0] = float(colour.red);
    floats[x * 4 + 1] = float(colour.green);
    floats[x * 4 + 2] = float(colour.blue);
    floats[x * 4 + 3] = float(colour.alpha);
  }
  std::vector<std::byte> row(std::size_t(width) * texture.bytesPerPixel());
  MTLStoreRowFunctionForPixelFormat(texture.pixelFormat())(row.data(), floats.data(), width);
  return row;
}

// The pixels of each row of the attachment that the pass's draws cover, as sorted spans.
class Coverage {
 public:
  explicit Coverage(std::size_t rows) : rows_(rows) {}

  void add(std::int64_t row, std::int64_t first, std::int64_t end) {
    rows_[std::size_t(row)].push_back({first, end});
  }
  static void sink(void* self, std::int64_t row, std::int64_t first, std::int64_t end) {
    static_cast<Coverage*>(self)->add(row, first, end);
  }

  // Calls fill(row, first, end) for each run of pixels no draw covers.
  template <class Fill>
  void eachUncovered(std::int64_t width, Fill fill) {
    for (std::size_t y = 0; y < rows_.size(); ++y) {
      auto& spans = rows_[y];
      std::sort(spans.begin(), spans.end());
      std::int64_t x = 0;
      for (const auto& [first, end] : spans) {
        if (first > x) fill(y, x, first);
        x = std::max(x, end);
      }
      if (x < width) fill(y, x, width);
    }
  }

 private:
  std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> rows_;
};

// Checks that a function's declared bindings are bound and long enough for this draw, and
// makes the view the function reads.
std::optional<MTLError> bind(const MTLFunctionDefinition& function, const MTLStageBindings& bound,
                             const MTLDevice* device, NSUInteger vertexEnd,
                             MTLShaderBindings& view) {
  for (std::size_t i = 0; i < kMTLMaxBufferBindings; ++i) {
    if (bound.buffers[i]) view.buffers[i] = std::span<const std::byte>(*bound.buffers[i]);
  }
  for (std::size_t i = 0; i < kMTLMaxTextureBindings; ++i) {
    view.textures[i] = bound.textures[i].get();
    // A texture not written yet reads as zero from here on (shaders read it by pixel).
    if (view.textures[i] != nullptr) (void)view.textures[i]->contents();
  }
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

// A draw checked and through its vertex stage: what is left is rasterising its triangles.
struct PreparedDraw {
  MTLPrimitiveType primitive = MTLPrimitiveTypeTriangle;
  MTLScissor scissor;
  std::vector<MTLVertexOut> outputs;  // the varyings the window vertices point at
  std::vector<MTLWindowVertex> window;
  MTLShaderBindings fragmentView;
  MTLRasterTarget raster;
  MTLFragmentFunctionPointer fragment = nullptr;
  std::uint32_t varyingCount = 0;

  // Calls f(a, b, c) for each triangle, in drawing order and winding.
  template <class F>
  void eachTriangle(F f) const {
    const std::size_t n = window.size();
    if (primitive == MTLPrimitiveTypeTriangle) {
      for (std::size_t i = 0; i + 2 < n; i += 3) f(window[i], window[i + 1], window[i + 2]);
    } else {
      // Every second triangle of a strip swaps its first two vertices to keep the winding.
      for (std::size_t i = 0; i + 2 < n; ++i) {
        const bool odd = (i % 2) != 0;
        f(window[odd ? i + 1 : i], window[odd ? i : i + 1], window[i + 2]);
      }
    }
  }
};

std::optional<MTLError> prepare(MTLTexture& target, const MTLDrawCommand& d, PreparedDraw& p) {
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
  p.primitive = d.primitive;
  p.outputs.resize(d.vertexCount);
  p.window.resize(d.vertexCount);
  for (NSUInteger i = 0; i < d.vertexCount; ++i) {
    MTLVertexOut& out = p.outputs[i];
    out = MTLVertexOut{};
    vertexFunction.vertex(std::uint32_t(d.vertexStart + i), vertexView, out);
    const double w = out.position[3];
    p.window[i].x = vp.originX + (double(out.position[0]) / w + 1.0) * 0.5 * vp.width;
    p.window[i].y = vp.originY + (1.0 - double(out.position[1]) / w) * 0.5 * vp.height;
    p.window[i].w = w;
    p.window[i].varyings = out.varyings;
  }
  p.scissor = scissor;
  p.fragmentView = fragmentView;
  p.raster = MTLRasterTarget{target.mutableContents(), target.bytesPerRow(), target.bytesPerPixel(),
                             pipeline->storeRow()};
  p.fragment = pipeline->fragmentFunction().fragment;
  p.varyingCount = pipeline->fragmentFunction().varyingCount;
  return std::nullopt;
}

void rasterize(const PreparedDraw& p) {
  const MTLRasterShading shading{p.fragment, &p.fragmentView, p.varyingCount};
  p.eachTriangle([&](const MTLWindowVertex& a, const MTLWindowVertex& b, const MTLWindowVertex& c) {
    MTLRasterizeTriangle(p.raster, p.scissor, a, b, c, shading);
  });
}

// Clears the pixels of the attachment that none of `draws` covers: the draws write the others,
// so clearing those first would write them twice (a tiled GPU's clear costs nothing there).
void clearUncovered(MTLTexture& target, const MTLClearColor& colour,
                    const std::vector<PreparedDraw>& draws) {
  Coverage coverage(target.height());
  for (const PreparedDraw& p : draws) {
    p.eachTriangle(
        [&](const MTLWindowVertex& a, const MTLWindowVertex& b, const MTLWindowVertex& c) {
          MTLTriangleSpans(p.scissor, a, b, c, &Coverage::sink, &coverage);
        });
  }
  const std::vector<std::byte> row = clearRow(target, colour);
  const std::size_t pixelBytes = target.bytesPerPixel();
  std::byte* base = target.mutableContents();
  coverage.eachUncovered(
      std::int64_t(target.width()), [&](std::size_t y, std::int64_t first, std::int64_t end) {
        std::memcpy(base + y * target.bytesPerRow() + std::size_t(first) * pixelBytes, row.data(),
                    std::size_t(end - first) * pixelBytes);
      });
}

}  // namespace

std::optional<MTLError> MTLExecuteRenderPass(const MTLRenderPassCommands& pass) {
  if (pass.encodingError) return pass.encodingError;
  const auto& attachment = pass.descriptor.colorAttachments[0];
  MTLTexture& target = *attachment.texture;
  // Every draw is checked and through its vertex stage before any pixel is written (neither
  // reads the attachment); a draw that fails ends the pass after the draws before it, as if
  // they had run one by one.
  std::vector<PreparedDraw> draws(pass.draws.size());
  std::optional<MTLError> failed;
  std::size_t ready = 0;
  for (; ready < pass.draws.size(); ++ready) {
    failed = prepare(target, pass.draws[ready], draws[ready]);
    if (failed) break;
  }
  draws.resize(ready);
  if (attachment.loadAction == MTLLoadActionClear) {
    clearUncovered(target, attachment.clearColor, draws);
  }
  for (const PreparedDraw& p : draws) rasterize(p);
  return failed;
}
