/*
 * Checks what pipeline creation and function registration accept and what they refuse. Valid
 * descriptors must give a state and leave the error object alone; faulty ones must give null with
 * an exact domain, code and message. The faulty cases sit in a table that one loop runs through.
 * Registration is tested through its return value and then through the default library's list of
 * names, which must not have grown.
 */
#include "MetalTestRig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace MetalTest;

TEST(Pipeline, AValidDescriptorGivesAStateForItsFormat) {
  auto device = MTLCreateSystemDefaultDevice();
  auto library = device->newDefaultLibrary();
  ASSERT_TRUE(library);
  for (MTLPixelFormat f :
       {MTLPixelFormatRGBA32Float, MTLPixelFormatRGBA16Float, MTLPixelFormatBGRA8Unorm}) {
    MTLRenderPipelineDescriptor d;
    d.label = "Simple Pipeline";
    d.vertexFunction = library->newFunctionWithName("vertexShader");
    d.fragmentFunction = library->newFunctionWithName("fragmentShader");
    d.colorAttachments[0].pixelFormat = f;
    // Filled with a marker beforehand, so that any write to it during a successful creation shows
    // up below.
    MTLError error{"untouched", 0, ""};
    auto state = device->newRenderPipelineStateWithDescriptor(d, &error);
    ASSERT_TRUE(state) << error.description();
    EXPECT_EQ(state->label(), "Simple Pipeline");
    EXPECT_EQ(state->colorAttachmentPixelFormat(), f);
    EXPECT_EQ(state->device(), device);
    EXPECT_EQ(error.domain, "untouched");  // written only on failure
  }
}

TEST(Pipeline, FaultyDescriptorsAreRefusedWithAReason) {
  auto device = MTLCreateSystemDefaultDevice();
  // Exists only to supply a function that belongs to a different device.
  auto other = MTLAddDevice("Pipeline test second GPU");
  auto library = device->newDefaultLibrary();
  auto tests = testLibrary(device);
  auto vertex = library->newFunctionWithName("vertexShader");
  auto fragment = library->newFunctionWithName("fragmentShader");

  // Gives a fresh descriptor that is valid as it stands. Each case spoils one aspect of it, so the
  // refusal can be traced to that change alone.
  const auto base = [&] {
    MTLRenderPipelineDescriptor d;
    d.vertexFunction = vertex;
    d.fragmentFunction = fragment;
    d.colorAttachments[0].pixelFormat = MTLPixelFormatRGBA16Float;
    return d;
  };
  // `why` only labels the failure output; code and reason are compared exactly, so rewording a
  // message in the device means changing it here too.
  struct Row {
    const char* why;
    MTLRenderPipelineDescriptor d;
    std::int64_t code;
    std::string reason;
  };
  std::vector<Row> rows;
  {
    auto d = base();
    d.vertexFunction = nullptr;
    rows.push_back({"no vertex function", d, MTLRenderPipelineErrorInvalidInput,
                    "vertex function is missing"});
  }
  {
    auto d = base();
    d.fragmentFunction = nullptr;
    rows.push_back({"no fragment function", d, MTLRenderPipelineErrorInvalidInput,
                    "fragment function is missing"});
  }
  {
    auto d = base();
    // Both slots are now wrong, yet the expected message names only the vertex slot: the vertex
    // function has to be checked before the fragment function.
    std::swap(d.vertexFunction, d.fragmentFunction);
    rows.push_back({"swapped", d, MTLRenderPipelineErrorInvalidInput,
                    "function \"fragmentShader\" is not a vertex function"});
  }
  {
    auto d = base();
    // The message prints the enum's number, 70 for this format, not its name.
    d.colorAttachments[0].pixelFormat = MTLPixelFormatRGBA8Unorm;
    rows.push_back({"RGBA8Unorm", d, MTLRenderPipelineErrorUnsupported,
                    "colour attachment 0 pixel format 70 is not renderable on this device"});
  }
  {
    auto d = base();
    d.colorAttachments[0].pixelFormat = MTLPixelFormatInvalid;
    rows.push_back({"no format", d, MTLRenderPipelineErrorUnsupported,
                    "colour attachment 0 pixel format 0 is not renderable on this device"});
  }
  {
    auto d = base();
    // The format itself is fine for attachment 0; setting it on a second attachment is what must
    // be refused.
    d.colorAttachments[1].pixelFormat = MTLPixelFormatRGBA16Float;
    rows.push_back({"second attachment", d, MTLRenderPipelineErrorUnsupported,
                    "colour attachment 1 is set; this device renders into attachment 0 only"});
  }
  {
    auto d = base();
    d.colorAttachments[0].blendingEnabled = true;
    rows.push_back({"blending", d, MTLRenderPipelineErrorUnsupported,
                    "blending is not supported on this device"});
  }
  {
    auto d = base();
    // Same name and same kind as the valid function, so only the owning device can tell them
    // apart.
    d.vertexFunction = other->newDefaultLibrary()->newFunctionWithName("vertexShader");
    rows.push_back({"function of another device", d, MTLRenderPipelineErrorInvalidInput,
                    "function \"vertexShader\" belongs to another device"});
  }
  {
    auto d = base();
    // varyingColour is declared with 4 varyings in testLibrary, but vertexShader writes 2, which
    // would leave two inputs without a value. clipVertex, which writes 4, is its match.
    d.fragmentFunction = tests->newFunctionWithName("varyingColour");
    rows.push_back({"more varyings read than written", d, MTLRenderPipelineErrorInvalidInput,
                    "fragment function \"varyingColour\" reads 4 varyings but vertex function "
                    "\"vertexShader\" writes 2"});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    MTLError error;
    EXPECT_FALSE(device->newRenderPipelineStateWithDescriptor(r.d, &error));
    EXPECT_EQ(error.domain, MTLRenderPipelineErrorDomain);
    EXPECT_EQ(error.code, r.code);
    EXPECT_EQ(error.localizedDescription, r.reason);
    // Pins the whole text, for example: Error Domain=MTLRenderPipelineErrorDomain Code=… "vertex
    // function is missing".
    EXPECT_EQ(error.description(), "Error Domain=MTLRenderPipelineErrorDomain Code=" +
                                       std::to_string(r.code) + " \"" + r.reason + "\"");
    // The error pointer is optional: without one the descriptor must still be refused, just
    // without a reason.
    EXPECT_FALSE(device->newRenderPipelineStateWithDescriptor(r.d, nullptr));
  }
}

TEST(Library, RegistrationRefusesMalformedAndDuplicateFunctions) {
  // A usable fragment entry, so that a missing entry is not what gets the other fragment cases
  // refused.
  auto noop = [](const MTLFragmentSpan&, const MTLShaderBindings&) {};
  // The bundle already has a vertex function of this name. A different function type does not free
  // the name.
  EXPECT_FALSE(MTLRegisterBundleFunction({.name = "vertexShader",
                                          .functionType = MTLFunctionTypeFragment,
                                          .fragment = noop,
                                          .arguments = {}}))
      << "the name is taken";
  EXPECT_FALSE(MTLRegisterBundleFunction(
      {.name = "", .functionType = MTLFunctionTypeFragment, .fragment = noop, .arguments = {}}));
  // An entry is given, but for the wrong stage: a vertex function needs its `vertex` member set.
  EXPECT_FALSE(MTLRegisterBundleFunction({.name = "noEntry",
                                          .functionType = MTLFunctionTypeVertex,
                                          .fragment = noop,
                                          .arguments = {}}));
  // One above the limit, so kMTLMaxVaryings itself is the largest count this leaves open.
  EXPECT_FALSE(MTLRegisterBundleFunction({.name = "tooManyVaryings",
                                          .functionType = MTLFunctionTypeFragment,
                                          .fragment = noop,
                                          .varyingCount = kMTLMaxVaryings + 1,
                                          .arguments = {}}));
  // Binding indices count from 0, so an index equal to the number of bindings is the first one out
  // of range.
  EXPECT_FALSE(MTLRegisterBundleFunction(
      {.name = "badIndex",
       .functionType = MTLFunctionTypeFragment,
       .fragment = noop,
       .arguments = {{.kind = MTLArgumentKind::Texture, .index = kMTLMaxTextureBindings}}}));
  // The exact list, order included, shows that no refused function was stored after all. A further
  // function registered in the same process would break this comparison.
  const auto names = MTLCreateSystemDefaultDevice()->newDefaultLibrary()->functionNames();
  EXPECT_EQ(names, (std::vector<std::string>{"vertexShader", "fragmentShader"}));
}

}  // namespace
