// Through the service, a linked clip stays current: the watch runs in the service's process, its
// bump writes the clip's parameters across, and the host's next render brings the edited frame.
#include "ServiceFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace TarvelHost;

namespace {

using ServiceLive = ServiceTest;

TEST_F(ServiceLive, AnEditOfTheCompShowsInANewGenerationAndANewFrame) {
  const ClipID clip = addLinkedClip("Main", 128, 72);
  // The render starts the instance's watch; its first look writes the comp's generation.
  const RenderedFrame before = host->renderFrame(clip, kServiceTime);
  ASSERT_TRUE(before.ok) << before.failure;
  ASSERT_TRUE(waitForCurrentGeneration(clip, "Main"));
  const int32_t seen = generationOf(clip);
  const uint64_t fetches = server->requestCount(LinkOp::FrameInProject);

  ASSERT_TRUE(server->bumpRevision("Main"));
  ASSERT_TRUE(waitForCurrentGeneration(clip, "Main"));
  EXPECT_NE(generationOf(clip), seen);
  // The effect's own change is one undo step of its own name, made through the host's undo API
  // from the service's bump queue.
  const std::vector<std::string> steps = host->undoStepNames();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), "Tarvel Refresh");

  const RenderedFrame after = host->renderFrame(clip, kServiceTime);
  ASSERT_TRUE(after.ok) << after.failure;
  EXPECT_EQ(server->requestCount(LinkOp::FrameInProject), fetches + 1);
  EXPECT_NE(after.bytes, before.bytes) << "the edited comp shows the same frame";
}

}  // namespace
