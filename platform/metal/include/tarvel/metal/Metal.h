// The CPU stand-in for Metal: devices by registry ID, command queues and buffers, textures
// (RGBA32Float, RGBA16Float, BGRA8Unorm; own memory or over a shared surface), render pipelines
// built from the bundle's shader library, and a render command encoder that rasterises triangle
// strips into the colour attachment in its pixel format. Objects are reference counted with
// std::shared_ptr; each header states its threading.
#pragma once

#include <tarvel/metal/MTLCommandBuffer.h>
#include <tarvel/metal/MTLCommandQueue.h>
#include <tarvel/metal/MTLDevice.h>
#include <tarvel/metal/MTLLibrary.h>
#include <tarvel/metal/MTLPixelConversion.h>
#include <tarvel/metal/MTLRenderCommandEncoder.h>
#include <tarvel/metal/MTLRenderPass.h>
#include <tarvel/metal/MTLRenderPipeline.h>
#include <tarvel/metal/MTLShaderABI.h>
#include <tarvel/metal/MTLTexture.h>
#include <tarvel/metal/MTLTypes.h>
