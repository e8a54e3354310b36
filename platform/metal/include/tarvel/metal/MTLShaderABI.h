// How shader functions meet the CPU device. A shader library is a set of C++ functions
// registered by name (MTLLibrary.h); the device calls them like this:
//
// Vertex stage: once per vertex of a draw, with the vertex index and the vertex-stage
// bindings; it writes the clip-space position (x, y, z, w) and up to kMTLMaxVaryings values.
// The rasteriser maps clip space to the viewport as Metal does (x right, y up, w divides):
//   window x = originX + (x/w + 1) / 2 × width,  window y = originY + (1 − y/w) / 2 × height
// and interpolates the varyings perspective-correct at pixel centres.
//
// Fragment stage: once per run of covered pixels along one row, with the interpolated
// varyings of each pixel and the fragment-stage bindings; it writes R, G, B, A per pixel.
//
// Bindings are what the encoder's set...Bytes / set...Texture calls left at the time of the
// draw. A function declares the bindings it reads (MTLFunctionArgument); the device refuses a
// draw whose bindings are missing or too short, so the functions read them unchecked.
#pragma once

#include <tarvel/metal/MTLTexture.h>
#include <tarvel/metal/MTLTypes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr std::size_t kMTLMaxBufferBindings = 31;
inline constexpr std::size_t kMTLMaxTextureBindings = 31;
inline constexpr std::size_t kMTLMaxVaryings = 16;

struct MTLShaderBindings {
  std::array<std::span<const std::byte>, kMTLMaxBufferBindings> buffers{};
  std::array<const MTLTexture*, kMTLMaxTextureBindings> textures{};
};

struct MTLVertexOut {
  float position[4];
  float varyings[kMTLMaxVaryings];
};

using MTLVertexFunctionPointer = void (*)(std::uint32_t vertexID, const MTLShaderBindings& bindings,
                                          MTLVertexOut& out);

struct MTLFragmentSpan {
  std::uint32_t x = 0;              // window column of the first pixel
  std::uint32_t y = 0;              // window row (from the top)
  std::uint32_t count = 0;          // pixels x, x + 1, ... x + count − 1
  const float* varyings = nullptr;  // pixel i's values at varyings + i × kMTLMaxVaryings
  float* colours = nullptr;         // pixel i's R, G, B, A at colours + 4 × i
};

using MTLFragmentFunctionPointer = void (*)(const MTLFragmentSpan& span,
                                            const MTLShaderBindings& bindings);

enum class MTLArgumentKind { Buffer, Texture };

// A binding a function reads. For buffers, the bound bytes must number at least
// minimumLength + lengthPerVertex × (vertexStart + vertexCount) of the draw.
// For textures, one must be bound, with shader-read usage.
struct MTLFunctionArgument {
  MTLArgumentKind kind = MTLArgumentKind::Buffer;
  std::uint32_t index = 0;
  std::size_t minimumLength = 0;
  std::size_t lengthPerVertex = 0;
};

// One function of a shader library.
struct MTLFunctionDefinition {
  std::string name;
  MTLFunctionType functionType = MTLFunctionTypeVertex;
  MTLVertexFunctionPointer vertex = nullptr;      // vertex functions
  MTLFragmentFunctionPointer fragment = nullptr;  // fragment functions
  // Varyings written (vertex) or read (fragment), from index 0.
  std::uint32_t varyingCount = 0;
  std::vector<MTLFunctionArgument> arguments;
};

// Nearest-texel sampling with normalised coordinates and clamp-to-edge addressing: texel
// column floor(u × width), row floor(v × height), each clamped into the texture (NaN gives 0).
// v = 0 is the top row.
inline std::uint32_t MTLNearestTexelIndex(float coordinate, std::uint32_t size) {
  const float scaled = coordinate * float(size);
  if (!(scaled >= 0.0f)) return 0;
  return scaled < float(size) ? std::uint32_t(scaled) : size - 1;
}

inline void MTLSampleNearestClampToEdge(const MTLTexture& texture, float u, float v, float* rgba) {
  texture.readPixel(MTLNearestTexelIndex(u, std::uint32_t(texture.width())),
                    MTLNearestTexelIndex(v, std::uint32_t(texture.height())), rgba);
}
