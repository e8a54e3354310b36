// Render pipelines: a vertex and a fragment function bound to the pixel format of colour
// attachment 0. The device checks a descriptor when it makes the state (MTLDevice.h) and picks
// the row store routine for the format then, once.
//
// Threads: a pipeline state is immutable and shared by any number of encoders and threads.
#pragma once

#include <tarvel/metal/MTLLibrary.h>
#include <tarvel/metal/MTLPixelConversion.h>
#include <tarvel/metal/MTLTypes.h>

#include <array>
#include <memory>
#include <string>

class MTLDevice;

inline constexpr std::size_t kMTLMaxColorAttachments = 8;

struct MTLRenderPipelineColorAttachmentDescriptor {
  MTLPixelFormat pixelFormat = MTLPixelFormatInvalid;
  bool blendingEnabled = false;  // this device does not blend: refused when set
};

struct MTLRenderPipelineDescriptor {
  std::string label;
  std::shared_ptr<MTLFunction> vertexFunction;
  std::shared_ptr<MTLFunction> fragmentFunction;
  std::array<MTLRenderPipelineColorAttachmentDescriptor, kMTLMaxColorAttachments> colorAttachments;
};

class MTLRenderPipelineState {
 public:
  MTLRenderPipelineState(std::shared_ptr<MTLDevice> device, std::string label,
                         MTLFunctionDefinition vertex, MTLFunctionDefinition fragment,
                         MTLPixelFormat colorPixelFormat, MTLStoreRowFunction store)
      : device_(std::move(device)),
        label_(std::move(label)),
        vertex_(std::move(vertex)),
        fragment_(std::move(fragment)),
        colorPixelFormat_(colorPixelFormat),
        storeRow_(store) {}

  const std::shared_ptr<MTLDevice>& device() const { return device_; }
  const std::string& label() const { return label_; }
  const MTLFunctionDefinition& vertexFunction() const { return vertex_; }
  const MTLFunctionDefinition& fragmentFunction() const { return fragment_; }
  MTLPixelFormat colorAttachmentPixelFormat() const { return colorPixelFormat_; }
  MTLStoreRowFunction storeRow() const { return storeRow_; }

 private:
  std::shared_ptr<MTLDevice> device_;
  std::string label_;
  MTLFunctionDefinition vertex_;
  MTLFunctionDefinition fragment_;
  MTLPixelFormat colorPixelFormat_;
  MTLStoreRowFunction storeRow_;
};
