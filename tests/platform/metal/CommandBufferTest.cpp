/*
 * Drives command buffers from encoding through commit to their final status, and checks what a
 * failure on the way leaves behind. Each test gets a fresh queue and a 2x2 float target, and reads
 * the target's red value to tell which clears have run. Mistakes made while encoding or drawing do
 * not throw: they show up after the commit as an error status with a description. A pass
 * descriptor that cannot be rendered is refused earlier, with a null encoder. Pixels are read
 * after a wait, or at a point where no buffer has been able to run.
 */
#include "MetalTestRig.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

namespace {

using namespace MetalTest;

class CommandBuffer : public ::testing::Test {
 protected:
  std::shared_ptr<MTLDevice> device = MTLCreateSystemDefaultDevice();
  std::shared_ptr<MTLCommandQueue> queue = device->newCommandQueue();
  // The float format stores clear values unchanged, so the tests can compare red exactly; 0.25,
  // 0.5 and 0.75 have exact binary forms.
  std::shared_ptr<MTLTexture> target = makeTexture(device, 2, 2, MTLPixelFormatRGBA32Float);

  // Encodes a pass that only clears `target` to `red`.
  std::shared_ptr<MTLCommandBuffer> clearingBuffer(double red) {
    // The buffer is returned neither enqueued nor committed, because the tests differ in when and
    // in what order they do both.
    auto buffer = queue->commandBuffer();
    MTLRenderPassDescriptor pass;
    pass.colorAttachments[0].texture = target;
    pass.colorAttachments[0].loadAction = MTLLoadActionClear;
    pass.colorAttachments[0].clearColor = {red, 0, 0, 1};
    auto encoder = buffer->renderCommandEncoderWithDescriptor(pass);
    // Needed even without a draw: committing with the encoder still open fails the buffer.
    encoder->endEncoding();
    return buffer;
  }
  // One pixel is enough, since a clear paints the whole target. There is no wait in here, so the
  // caller must make sure the work has finished.
  float redOfTarget() { return readFloats(*target)[0]; }
};

TEST_F(CommandBuffer, StatusMovesFromNotEnqueuedToCompleted) {
  auto buffer = clearingBuffer(0.5);
  buffer->setLabel("DynamicRegXPC Command Buffer");
  EXPECT_EQ(buffer->label(), "DynamicRegXPC Command Buffer");
  EXPECT_EQ(buffer->commandQueue(), queue);
  EXPECT_EQ(buffer->device(), device);
  EXPECT_EQ(buffer->status(), MTLCommandBufferStatusNotEnqueued);
  buffer->waitUntilCompleted();  // never committed: returns at once
  // A new target reads as zero, so 0 here means that the encoded clear to 0.5 has not run.
  EXPECT_EQ(redOfTarget(), 0.0f);
  // Enqueuing only reserves the buffer's place in the queue; the work starts after commit.
  buffer->enqueue();
  EXPECT_EQ(buffer->status(), MTLCommandBufferStatusEnqueued);
  buffer->commit();
  buffer->waitUntilCompleted();
  EXPECT_EQ(buffer->status(), MTLCommandBufferStatusCompleted);
  EXPECT_FALSE(buffer->error());
  EXPECT_EQ(redOfTarget(), 0.5f);
  buffer->commit();  // a second commit changes nothing
  EXPECT_EQ(buffer->status(), MTLCommandBufferStatusCompleted);
}

// Buffers of one queue run in the order they were enqueued, whatever the order of commits.
TEST_F(CommandBuffer, AnEarlierEnqueuedBufferHoldsBackLaterOnes) {
  auto first = clearingBuffer(0.25);
  auto second = clearingBuffer(0.75);
  first->enqueue();
  // Committing a buffer that was not enqueued puts it at the end of the queue, here behind first,
  // which has its place but is not committed yet.
  second->commit();
  EXPECT_EQ(second->status(), MTLCommandBufferStatusCommitted);
  // No race with the queue's work: second cannot start until first is committed, so red must still
  // be 0.
  EXPECT_EQ(redOfTarget(), 0.0f);
  first->commit();
  // Waiting for second covers first as well, because first has to finish before second may run.
  second->waitUntilCompleted();
  EXPECT_EQ(first->status(), MTLCommandBufferStatusCompleted);
  EXPECT_EQ(second->status(), MTLCommandBufferStatusCompleted);
  EXPECT_EQ(redOfTarget(), 0.75f);  // first ran first, then second
}

// The calls that go wrong report nothing on the spot, so each block commits the buffer and looks
// for the mistake in its status and error.
TEST_F(CommandBuffer, EncoderMisuseFailsTheBuffer) {
  {
    SCOPED_TRACE("committed with the encoder open");
    auto buffer = queue->commandBuffer();
    MTLRenderPassDescriptor pass;
    pass.colorAttachments[0].texture = target;
    auto encoder = buffer->renderCommandEncoderWithDescriptor(pass);
    ASSERT_TRUE(encoder);
    // A second encoder is refused with null while the first is open. The error expected below is
    // still the one for the open encoder, not one for this request.
    EXPECT_FALSE(buffer->renderCommandEncoderWithDescriptor(pass)) << "one encoder at a time";
    buffer->commit();
    buffer->waitUntilCompleted();
    EXPECT_EQ(buffer->status(), MTLCommandBufferStatusError);
    EXPECT_EQ(buffer->error()->localizedDescription,
              "committed while a render command encoder was still encoding");
    EXPECT_FALSE(buffer->renderCommandEncoderWithDescriptor(pass)) << "committed already";
  }
  {
    SCOPED_TRACE("set after endEncoding");
    auto buffer = queue->commandBuffer();
    MTLRenderPassDescriptor pass;
    pass.colorAttachments[0].texture = target;
    auto encoder = buffer->renderCommandEncoderWithDescriptor(pass);
    encoder->endEncoding();
    // The setter returns nothing, so the late call is remembered by the buffer, and the
    // description names the method that was misused.
    encoder->setViewport({});
    buffer->commit();
    // Checked without a wait: a buffer spoiled during encoding is expected to be in error as soon
    // as commit returns.
    EXPECT_EQ(buffer->status(), MTLCommandBufferStatusError);
    EXPECT_EQ(buffer->error()->localizedDescription, "setViewport after endEncoding");
  }
  {
    SCOPED_TRACE("binding index out of range");
    auto buffer = runPass(queue, target, std::nullopt, [](MTLRenderCommandEncoder& e) {
      const float f = 1;
      // Indices start at 0, so the limit itself is the first one out of range.
      e.setFragmentBytes(&f, 4, kMTLMaxBufferBindings);
    });
    EXPECT_EQ(buffer->status(), MTLCommandBufferStatusError);
  }
}

TEST_F(CommandBuffer, DrawsThatDoNotFitTheirAttachmentFail) {
  auto library = device->newDefaultLibrary();
  // Sixteen floats: 2 x 2 pixels of four channels.
  auto picture = makePicture(device, 2, 2, std::vector<float>(16, 0.5f));
  {
    SCOPED_TRACE("pipeline format differs from the attachment");
    auto half = makePipeline(library, "vertexShader", "fragmentShader", MTLPixelFormatRGBA16Float);
    auto buffer = drawPicture(queue, half, target, picture, 1.0f);
    // Fatal on purpose here and below: a buffer that did not fail has no error object, and the
    // next line would dereference null.
    ASSERT_EQ(buffer->status(), MTLCommandBufferStatusError);
    // The message gives both formats by number: 115 is the pipeline's RGBA16Float and 125 the
    // target's RGBA32Float.
    EXPECT_EQ(buffer->error()->localizedDescription,
              "the pipeline renders pixel format 115 but the attachment has pixel format 125");
  }
  {
    SCOPED_TRACE("no pipeline");
    auto buffer = runPass(queue, target, std::nullopt, [](MTLRenderCommandEncoder& e) {
      e.drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
    });
    ASSERT_EQ(buffer->status(), MTLCommandBufferStatusError);
    EXPECT_EQ(buffer->error()->localizedDescription, "draw without a render pipeline state");
  }
  {
    SCOPED_TRACE("lines");
    // This pipeline matches the target's format, so the primitive type is the only thing left for
    // the draw to fail on.
    auto pipeline =
        makePipeline(library, "vertexShader", "fragmentShader", MTLPixelFormatRGBA32Float);
    auto buffer = runPass(queue, target, std::nullopt, [&](MTLRenderCommandEncoder& e) {
      e.setRenderPipelineState(pipeline);
      e.drawPrimitives(MTLPrimitiveTypeLine, 0, 2);
    });
    ASSERT_EQ(buffer->status(), MTLCommandBufferStatusError);
    EXPECT_EQ(buffer->error()->localizedDescription, "primitive type 1 is not supported");
  }
}

// Ids 0 to 3 give the corners of a strip over the whole of clip space, for example id 2 gives (-1,
// 1). Every pixel is covered, so the fragment function is sure to be called and to throw.
void fullScreenVertex(std::uint32_t id, const MTLShaderBindings&, MTLVertexOut& out) {
  const float corners[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
  out.position[0] = corners[id % 4][0];
  out.position[1] = corners[id % 4][1];
  out.position[2] = 0;
  out.position[3] = 1;
}
// The text thrown here must come back at the end of the error's description, after "a shader
// function failed: ".
void throwingFragment(const MTLFragmentSpan&, const MTLShaderBindings&) {
  throw std::runtime_error("fragment gave up");
}
// Thrown apart from the runtime_error because running out of memory has its own error code and a
// fixed description.
void allocationFailingFragment(const MTLFragmentSpan&, const MTLShaderBindings&) {
  throw std::bad_alloc();
}

// A buffer whose work throws fails with that as its error; the queue goes on with later buffers.
TEST_F(CommandBuffer, AFailureWhileRunningFailsTheBufferAndTheQueueGoesOn) {
  auto library = device->newLibraryWithFunctions({{.name = "fullScreen",
                                                   .functionType = MTLFunctionTypeVertex,
                                                   .vertex = fullScreenVertex,
                                                   .arguments = {}},
                                                  {.name = "throwing",
                                                   .functionType = MTLFunctionTypeFragment,
                                                   .fragment = throwingFragment,
                                                   .arguments = {}},
                                                  {.name = "allocationFailing",
                                                   .functionType = MTLFunctionTypeFragment,
                                                   .fragment = allocationFailingFragment,
                                                   .arguments = {}}});
  ASSERT_TRUE(library);
  struct Case {
    const char* fragment;
    std::int64_t code;
    const char* description;
    double redAfter;  // what the next buffer of the queue clears to
  };
  // The two redAfter values differ, so the red left by the first case cannot make the second one
  // pass. Both cases share one queue, which therefore has to survive two failures in a row.
  const Case cases[] = {
      {"throwing", MTLCommandBufferErrorInternal, "a shader function failed: fragment gave up",
       0.25},
      {"allocationFailing", MTLCommandBufferErrorOutOfMemory,
       "out of memory while running the command buffer", 0.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragment);
    auto pipeline = makePipeline(library, "fullScreen", c.fragment, MTLPixelFormatRGBA32Float);
    ASSERT_TRUE(pipeline);
    // Declared outside the macro, whose statement has a scope of its own. If runPass threw, this
    // would stay null and the ASSERT_TRUE below would end the test.
    std::shared_ptr<MTLCommandBuffer> failing;
    EXPECT_NO_THROW(failing = runPass(queue, target, std::nullopt, [&](MTLRenderCommandEncoder& e) {
                      e.setRenderPipelineState(pipeline);
                      e.drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
                    }));
    ASSERT_TRUE(failing);
    ASSERT_EQ(failing->status(), MTLCommandBufferStatusError);
    EXPECT_EQ(failing->error()->domain, MTLCommandBufferErrorDomain);
    EXPECT_EQ(failing->error()->code, c.code);
    EXPECT_EQ(failing->error()->localizedDescription, c.description);

    // Goes through the same queue right after the failure; a queue stopped by the exception would
    // never bring this clear to the target.
    auto next = clearingBuffer(c.redAfter);
    next->commit();
    next->waitUntilCompleted();
    EXPECT_EQ(next->status(), MTLCommandBufferStatusCompleted);
    EXPECT_EQ(redOfTarget(), float(c.redAfter));
  }
}

TEST_F(CommandBuffer, PassDescriptorsTheDeviceCannotRenderGiveNoEncoder) {
  // One buffer serves all the descriptors because a refused request leaves no encoder open. If one
  // were granted, the later refusals would prove nothing, since an open encoder also blocks the
  // next.
  auto buffer = queue->commandBuffer();
  MTLRenderPassDescriptor none;
  EXPECT_FALSE(buffer->renderCommandEncoderWithDescriptor(none)) << "no texture";

  auto d = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatRGBA32Float, 2, 2,
                                                                    false);
  // Replaces the whole usage mask, leaving a texture that shaders can read but a pass cannot
  // render to.
  d.usage = MTLTextureUsageShaderRead;
  MTLRenderPassDescriptor readOnly;
  readOnly.colorAttachments[0].texture = device->newTextureWithDescriptor(d);
  EXPECT_FALSE(buffer->renderCommandEncoderWithDescriptor(readOnly)) << "no render-target usage";

  MTLRenderPassDescriptor foreign;
  // Same size and format as the fixture's target, so the owning device is the only reason to
  // refuse it.
  foreign.colorAttachments[0].texture =
      makeTexture(MTLAddDevice("Command buffer test GPU"), 2, 2, MTLPixelFormatRGBA32Float);
  EXPECT_FALSE(buffer->renderCommandEncoderWithDescriptor(foreign)) << "another device";

  MTLRenderPassDescriptor two;
  // Attachment 0 is valid by itself, so the refusal has to come from attachment 1.
  two.colorAttachments[0].texture = target;
  two.colorAttachments[1].texture = target;
  EXPECT_FALSE(buffer->renderCommandEncoderWithDescriptor(two)) << "second attachment";

  MTLRenderPassDescriptor level;
  level.colorAttachments[0].texture = target;
  // The texture is the one the other tests render to at level 0; only the level differs.
  level.colorAttachments[0].level = 1;
  EXPECT_FALSE(buffer->renderCommandEncoderWithDescriptor(level)) << "mip level 1";
}

}  // namespace
