// Render pass descriptors: the colour attachment a render command encoder draws into, and what
// happens to it when the pass begins (load action; with Clear, the clear colour is written in
// the attachment's pixel format) and ends (store action; DontCare keeps the contents here).
#pragma once

#include <tarvel/metal/MTLTypes.h>

#include <array>
#include <memory>

class MTLTexture;

struct MTLRenderPassColorAttachmentDescriptor {
  std::shared_ptr<MTLTexture> texture;
  NSUInteger level = 0;
  MTLLoadAction loadAction = MTLLoadActionDontCare;
  MTLStoreAction storeAction = MTLStoreActionStore;
  MTLClearColor clearColor;  // (0, 0, 0, 1) unless set
};

// Only colour attachment 0 can hold a texture on this device.
struct MTLRenderPassDescriptor {
  std::array<MTLRenderPassColorAttachmentDescriptor, 8> colorAttachments;

  static std::shared_ptr<MTLRenderPassDescriptor> renderPassDescriptor() {
    return std::make_shared<MTLRenderPassDescriptor>();
  }
};
