// The service bundle's shader library: the two functions of the picture pipeline, registered by
// name with the device's default library when the program starts.
//
// vertexShader: buffer 0 holds the vertices, each two floats of position in pixels from the
// viewport's centre and two floats of texture coordinate (16 bytes); buffer 1 holds the viewport
// size as two unsigned 32-bit integers. Clip position = position / (viewport size / 2), z 0,
// w 1; the texture coordinate passes on unchanged.
//
// fragmentShader: texture 0 is the picture, sampled at the interpolated coordinate with the
// nearest texel (clamped to the edge); buffer 0 holds one float, the brightness, which scales
// R, G and B (alpha stays). With brightness 1.0 the output is the texel, bit for bit.
#include <tarvel/metal/MTLLibrary.h>
#include <tarvel/metal/MTLShaderABI.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t kVertexBytes = 16;

void vertexShader(std::uint32_t vertexID, const MTLShaderBindings& bindings, MTLVertexOut& out) {
  float vertex[4];  // position x, y; texture u, v
  std::memcpy(vertex, bindings.buffers[0].data() + std::size_t(vertexID) * kVertexBytes,
              kVertexBytes);
  std::uint32_t viewportSize[2];
  std::memcpy(viewportSize, bindings.buffers[1].data(), sizeof viewportSize);
  const float halfWidth = float(viewportSize[0]) / 2.0f;
  const float halfHeight = float(viewportSize[1]) / 2.0f;
  out.position[0] = vertex[0] / halfWidth;
  out.position[1] = vertex[1] / halfHeight;
  out.position[2] = 0.0f;
  out.position[3] = 1.0f;
  out.varyings[0] = vertex[2];
  out.varyings[1] = vertex[3];
}

// Samples one run of pixels; `load` reads a texel as four floats.
template <class Load>
void shadeSpan(const MTLFragmentSpan& span, const MTLTexture& picture, float brightness,
               Load load) {
  const auto width = std::uint32_t(picture.width());
  const auto height = std::uint32_t(picture.height());
  for (std::uint32_t i = 0; i < span.count; ++i) {
    const float* coordinate = span.varyings + std::size_t(i) * kMTLMaxVaryings;
    float* colour = span.colours + std::size_t(i) * 4;
    load(MTLNearestTexelIndex(coordinate[0], width), MTLNearestTexelIndex(coordinate[1], height),
         colour);
    colour[0] *= brightness;
    colour[1] *= brightness;
    colour[2] *= brightness;
  }
}

void fragmentShader(const MTLFragmentSpan& span, const MTLShaderBindings& bindings) {
  const MTLTexture& picture = *bindings.textures[0];
  float brightness;
  std::memcpy(&brightness, bindings.buffers[0].data(), sizeof brightness);
  if (picture.pixelFormat() == MTLPixelFormatRGBA32Float) {
    // The frame render's pictures: texels are read straight, without the format's loader.
    const std::byte* base = picture.contents();
    const std::size_t stride = picture.bytesPerRow();
    shadeSpan(span, picture, brightness, [&](std::uint32_t x, std::uint32_t y, float* rgba) {
      std::memcpy(rgba, base + std::size_t(y) * stride + std::size_t(x) * 16, 16);
    });
  } else {
    shadeSpan(span, picture, brightness, [&](std::uint32_t x, std::uint32_t y, float* rgba) {
      picture.readPixel(x, y, rgba);
    });
  }
}

const bool registered = [] {
  const bool vertex = MTLRegisterBundleFunction(
      {.name = "vertexShader",
       .functionType = MTLFunctionTypeVertex,
       .vertex = vertexShader,
       .varyingCount = 2,
       .arguments = {{.kind = MTLArgumentKind::Buffer, .index = 0, .lengthPerVertex = kVertexBytes},
                     {.kind = MTLArgumentKind::Buffer, .index = 1, .minimumLength = 8}}});
  const bool fragment = MTLRegisterBundleFunction(
      {.name = "fragmentShader",
       .functionType = MTLFunctionTypeFragment,
       .fragment = fragmentShader,
       .varyingCount = 2,
       .arguments = {{.kind = MTLArgumentKind::Texture, .index = 0},
                     {.kind = MTLArgumentKind::Buffer, .index = 0, .minimumLength = 4}}});
  return vertex && fragment;
}();

}  // namespace
