// The CPU stand-in for Metal: devices by registry ID, command queues and buffers, textures
// (RGBA32Float, RGBA16Float, BGRA8Unorm; own memory or over a shared surface), render pipelines
// built from the bundle's shader library, and a render command encoder that rasterises triangle
// strips into the colour attachment in its pixel format. Objects are reference counted with
// std::shared_ptr; each header states its threading.
#pragma once

#include "MTLCommandBuffer.h"
#include "MTLCommandQueue.h"
#include "MTLDevice.h"
#include "MTLLibrary.h"
#include "MTLPixelConversion.h"
#include "MTLRenderCommandEncoder.h"
#include "MTLRenderPass.h"
#include "MTLRenderPipeline.h"
#include "MTLShaderABI.h"
#include "MTLTexture.h"
#include "MTLTypes.h"
