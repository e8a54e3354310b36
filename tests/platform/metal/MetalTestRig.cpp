/*
 * Supplies CPU-side shader functions and the helpers that carry a test from device to pixels. A
 * test builds a library and a pipeline, makes a target, and draws through a helper that ends in
 * runPass, which encodes, commits and blocks until the buffer has completed. Only then are the
 * target's bytes read back. The coverage shader reports through a process-wide grid and width
 * instead, which the test must set up before drawing.
 */
#include "MetalTestRig.h"

#include <cstring>
#include <string>

namespace MetalTest {

// One grid for the whole process, created empty on first use. The caller sizes it to at least
// width × height and zeroes it before a counting pass; nothing here locks it, so such passes must
// not overlap.
std::vector<int>& coverageGrid() {
  static std::vector<int> grid;
  return grid;
}

// Row stride of the grid. It starts at 0, which would fold every row onto the first, so it has to
// be set together with the grid.
std::uint32_t& coverageWidth() {
  static std::uint32_t width = 0;
  return width;
}

namespace {

// Vertex id starts at byte 32 × id, so vertex 2 takes bytes 64 to 95. The first 16 bytes are the
// position, the rest the varyings. The buffer is copied with memcpy because it is raw bytes, and
// no length is checked here.
void clipVertex(std::uint32_t id, const MTLShaderBindings& b, MTLVertexOut& out) {
  float v[8];
  std::memcpy(v, b.buffers[0].data() + std::size_t(id) * sizeof v, sizeof v);
  std::memcpy(out.position, v, 16);
  std::memcpy(out.varyings, v + 4, 16);
}

void varyingColour(const MTLFragmentSpan& span, const MTLShaderBindings&) {
  for (std::uint32_t i = 0; i < span.count; ++i) {
    // Colours are packed 4 floats per pixel, but varyings advance by kMTLMaxVaryings floats per
    // pixel however few the shader uses. Mixing up the two strides would read a neighbour's
    // values.
    std::memcpy(span.colours + 4 * i, span.varyings + i * kMTLMaxVaryings, 16);
  }
}

void pixelPosition(const MTLFragmentSpan& span, const MTLShaderBindings&) {
  for (std::uint32_t i = 0; i < span.count; ++i) {
    float* c = span.colours + 4 * i;
    // Whole pixel indices, with no half-pixel offset added: in a span starting at x = 5, i = 3
    // gives 8.
    c[0] = float(span.x + i);
    c[1] = float(span.y);
    c[2] = 0.25f;
    c[3] = 1.0f;
  }
}

void countCoverage(const MTLFragmentSpan& span, const MTLShaderBindings&) {
  for (std::uint32_t i = 0; i < span.count; ++i) {
    // Adds instead of setting, so a pixel covered twice by overlapping triangles shows 2 and a gap
    // shows 0. With a width of 10, x = 3, y = 2 and i = 1 land on element 24. The index is not
    // checked against the grid's size.
    ++coverageGrid()[std::size_t(span.y) * coverageWidth() + span.x + i];
    float* c = span.colours + 4 * i;
    c[0] = c[1] = c[2] = c[3] = 1.0f;
  }
}

}  // namespace

// The declared counts must match the function bodies: lengthPerVertex 32 is the 8 floats
// clipVertex copies, and varyingCount 4 is what clipVertex writes and varyingColour reads. The
// last two fragments read no varyings and leave the count at its default.
std::shared_ptr<MTLLibrary> testLibrary(const std::shared_ptr<MTLDevice>& device) {
  std::vector<MTLFunctionDefinition> functions;
  functions.push_back(
      {.name = "clipVertex",
       .functionType = MTLFunctionTypeVertex,
       .vertex = clipVertex,
       .varyingCount = 4,
       .arguments = {{.kind = MTLArgumentKind::Buffer, .index = 0, .lengthPerVertex = 32}}});
  functions.push_back({.name = "varyingColour",
                       .functionType = MTLFunctionTypeFragment,
                       .fragment = varyingColour,
                       .varyingCount = 4,
                       .arguments = {}});
  functions.push_back({.name = "pixelPosition",
                       .functionType = MTLFunctionTypeFragment,
                       .fragment = pixelPosition,
                       .arguments = {}});
  functions.push_back({.name = "countCoverage",
                       .functionType = MTLFunctionTypeFragment,
                       .fragment = countCoverage,
                       .arguments = {}});
  return device->newLibraryWithFunctions(std::move(functions));
}

std::shared_ptr<MTLRenderPipelineState> makePipeline(const std::shared_ptr<MTLLibrary>& library,
                                                     const char* vertex, const char* fragment,
                                                     MTLPixelFormat format) {
  MTLRenderPipelineDescriptor d;
  d.vertexFunction = library->newFunctionWithName(vertex);
  d.fragmentFunction = library->newFunctionWithName(fragment);
  d.colorAttachments[0].pixelFormat = format;
  // The error pointer is null, so a refusal shows only in the returned pointer, which callers
  // should check.
  return library->device()->newRenderPipelineStateWithDescriptor(d, nullptr);
}

std::shared_ptr<MTLTexture> makeTexture(const std::shared_ptr<MTLDevice>& device,
                                        std::uint32_t width, std::uint32_t height,
                                        MTLPixelFormat format) {
  auto d = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(format, width, height, false);
  d.usage = MTLTextureUsageRenderTarget | MTLTextureUsageShaderRead;
  return device->newTextureWithDescriptor(d);
}

// Returns null if no encoder could be made, before `encode` is called or anything is committed.
// `encode` runs inside this call, so a lambda may capture the caller's locals by reference. The
// wait at the end is what lets callers read the target and the buffer's status at once.
std::shared_ptr<MTLCommandBuffer> runPass(
    const std::shared_ptr<MTLCommandQueue>& queue, const std::shared_ptr<MTLTexture>& target,
    std::optional<MTLClearColor> clear,
    const std::function<void(MTLRenderCommandEncoder&)>& encode) {
  auto buffer = queue->commandBuffer();
  MTLRenderPassDescriptor pass;
  pass.colorAttachments[0].texture = target;
  // Without a clear colour the target's earlier contents are loaded, so a pass can draw on top of
  // a previous one.
  pass.colorAttachments[0].loadAction = clear ? MTLLoadActionClear : MTLLoadActionLoad;
  if (clear) pass.colorAttachments[0].clearColor = *clear;
  auto encoder = buffer->renderCommandEncoderWithDescriptor(pass);
  if (!encoder) return nullptr;
  encode(*encoder);
  encoder->endEncoding();
  buffer->commit();
  buffer->waitUntilCompleted();
  return buffer;
}

// Maps 0..width to -1..1 and flips y, since clip space points up. On an 8 × 4 viewport, (2, 1)
// becomes (-0.5, 0.5). The arithmetic is done in double and rounded to float once.
ClipVertex windowVertex(double x, double y, std::uint32_t width, std::uint32_t height) {
  return ClipVertex{
      float(2.0 * x / width - 1.0), float(1.0 - 2.0 * y / height), 0.0f, 1.0f, {0, 0, 0, 0}};
}

std::shared_ptr<MTLCommandBuffer> drawClipVertices(
    const std::shared_ptr<MTLCommandQueue>& queue, const std::shared_ptr<MTLTexture>& target,
    const std::shared_ptr<MTLRenderPipelineState>& pipeline,
    const std::vector<ClipVertex>& vertices, MTLPrimitiveType primitive,
    std::optional<MTLClearColor> clear) {
  return runPass(queue, target, clear, [&](MTLRenderCommandEncoder& e) {
    e.setRenderPipelineState(pipeline);
    // sizeof(ClipVertex) is the 32-byte stride clipVertex expects, so the struct must keep its 8
    // floats in that order. No viewport is set, so the encoder's default applies.
    e.setVertexBytes(vertices.data(), vertices.size() * sizeof(ClipVertex), 0);
    e.drawPrimitives(primitive, 0, vertices.size());
  });
}

std::shared_ptr<MTLCommandBuffer> drawPicture(
    const std::shared_ptr<MTLCommandQueue>& queue,
    const std::shared_ptr<MTLRenderPipelineState>& pipeline,
    const std::shared_ptr<MTLTexture>& target, const std::shared_ptr<MTLTexture>& picture,
    float brightness, const char* omit) {
  // Copied into a string so that == compares text, not pointers; `omit` must therefore not be
  // null.
  const std::string skip = omit;
  const float w = float(target->width()), h = float(target->height());
  // Each vertex is x, y and then a texture coordinate, 16 bytes. An 8 × 4 target gets corners at
  // ±4 and ±2. Texture row 0 goes with +h/2, the upper edge when y points up.
  const float quad[16] = {w / 2, -h / 2, 1, 1, -w / 2, -h / 2, 0, 1,
                          w / 2, h / 2,  1, 0, -w / 2, h / 2,  0, 0};
  const std::uint32_t size[2] = {std::uint32_t(target->width()), std::uint32_t(target->height())};
  // The clear colour marks pixels the strip fails to cover, as long as the picture does not hold
  // the same orange.
  return runPass(queue, target, MTLClearColor{1.0, 0.5, 0.0, 1.0}, [&](MTLRenderCommandEncoder& e) {
    e.setViewport({0, 0, double(w), double(h), -1, 1});
    e.setRenderPipelineState(pipeline);
    // 48 bytes hold only three vertices, while the draw below still asks for four.
    if (skip != "vertices") e.setVertexBytes(quad, skip == "shortVertices" ? 48 : 64, 0);
    if (skip != "viewportSize") e.setVertexBytes(size, 8, 1);
    if (skip != "picture") e.setFragmentTexture(picture, 0);
    if (skip != "brightness") e.setFragmentBytes(&brightness, 4, 0);
    e.drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
  });
}

std::shared_ptr<MTLTexture> makePicture(const std::shared_ptr<MTLDevice>& device,
                                        std::uint32_t width, std::uint32_t height,
                                        const std::vector<float>& rgba) {
  auto d = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatRGBA32Float,
                                                                    width, height, false);
  d.usage = MTLTextureUsageShaderRead;
  d.storageMode = MTLStorageModeShared;
  auto texture = device->newTextureWithDescriptor(d);
  // A row is width × 16 bytes, four 32-bit floats per pixel. `rgba` must hold all the rows, as its
  // size is not checked. A failed creation or upload gives null.
  if (!texture || !texture->replaceRegion(MTLRegionMake2D(0, 0, width, height), 0, rgba.data(),
                                          std::size_t(width) * 16)) {
    return nullptr;
  }
  return texture;
}

// A 4 × 4 BGRA8 texture gives 64 bytes. If the read fails the result is empty, not zero-filled, so
// a comparison with the expected bytes cannot pass by chance.
std::vector<std::uint8_t> readBytes(const MTLTexture& texture) {
  const std::size_t rowBytes = texture.width() * texture.bytesPerPixel();
  std::vector<std::uint8_t> bytes(rowBytes * texture.height());
  if (!texture.getBytes(bytes.data(), rowBytes,
                        MTLRegionMake2D(0, 0, texture.width(), texture.height()), 0)) {
    bytes.clear();
  }
  return bytes;
}

std::vector<float> readFloats(const MTLTexture& texture) {
  const auto bytes = readBytes(texture);
  // Reinterprets the bytes without converting them, so other formats give meaningless numbers. A
  // failed read stays an empty vector.
  std::vector<float> floats(bytes.size() / 4);
  std::memcpy(floats.data(), bytes.data(), bytes.size());
  return floats;
}

}  // namespace MetalTest
