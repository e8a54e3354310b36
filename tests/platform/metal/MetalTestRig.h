// Shared pieces of the Metal device tests: a test shader library (vertices given in clip space,
// fragments that show their varyings, their own window position or count their coverage) and
// helpers that run one render pass and read textures back.
#pragma once

#include <tarvel/metal/Metal.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace MetalTest {

// "clipVertex": buffer 0 holds per vertex 8 floats, clip x, y, z, w and varyings 0 to 3.
// "varyingColour": colour = varyings 0 to 3.
// "pixelPosition": colour = (window x, window y, 0.25, 1).
// "countCoverage": adds 1 to coverageGrid()[y × coverageWidth() + x] and writes (1, 1, 1, 1).
std::shared_ptr<MTLLibrary> testLibrary(const std::shared_ptr<MTLDevice>& device);
std::vector<int>& coverageGrid();
std::uint32_t& coverageWidth();

std::shared_ptr<MTLRenderPipelineState> makePipeline(const std::shared_ptr<MTLLibrary>& library,
                                                     const char* vertex, const char* fragment,
                                                     MTLPixelFormat format);

// A texture usable as render target and for shader reads.
std::shared_ptr<MTLTexture> makeTexture(const std::shared_ptr<MTLDevice>& device,
                                        std::uint32_t width, std::uint32_t height,
                                        MTLPixelFormat format);

// Encodes one pass into `target` (cleared first when `clear` is given), commits and waits.
std::shared_ptr<MTLCommandBuffer> runPass(
    const std::shared_ptr<MTLCommandQueue>& queue, const std::shared_ptr<MTLTexture>& target,
    std::optional<MTLClearColor> clear,
    const std::function<void(MTLRenderCommandEncoder&)>& encode);

// A clip-space vertex of "clipVertex".
struct ClipVertex {
  float x, y, z, w;
  float varyings[4];
};
// Window position (y down) on a viewport of width × height at the origin, w = 1.
ClipVertex windowVertex(double x, double y, std::uint32_t width, std::uint32_t height);

// Draws `vertices` with the given primitive through "clipVertex".
std::shared_ptr<MTLCommandBuffer> drawClipVertices(
    const std::shared_ptr<MTLCommandQueue>& queue, const std::shared_ptr<MTLTexture>& target,
    const std::shared_ptr<MTLRenderPipelineState>& pipeline,
    const std::vector<ClipVertex>& vertices, MTLPrimitiveType primitive,
    std::optional<MTLClearColor> clear);

// Draws `picture` over the whole of `target` with the bundle's picture pipeline, bound the way
// the frame render binds it: a four-vertex strip in pixels from the viewport centre, the
// viewport size at vertex buffer 1, the picture at fragment texture 0, the brightness at
// fragment buffer 0. `omit` drops one binding ("vertices", "viewportSize", "picture",
// "brightness") or shortens the vertices ("shortVertices").
std::shared_ptr<MTLCommandBuffer> drawPicture(
    const std::shared_ptr<MTLCommandQueue>& queue,
    const std::shared_ptr<MTLRenderPipelineState>& pipeline,
    const std::shared_ptr<MTLTexture>& target, const std::shared_ptr<MTLTexture>& picture,
    float brightness, const char* omit = "");

// A shader-read RGBA32Float texture holding `rgba` (width × height × 4 floats).
std::shared_ptr<MTLTexture> makePicture(const std::shared_ptr<MTLDevice>& device,
                                        std::uint32_t width, std::uint32_t height,
                                        const std::vector<float>& rgba);

// The texture's bytes, rows packed.
std::vector<std::uint8_t> readBytes(const MTLTexture& texture);
std::vector<float> readFloats(const MTLTexture& texture);  // RGBA32Float textures

}  // namespace MetalTest
