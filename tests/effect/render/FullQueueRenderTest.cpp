// A render against an After Effects that takes no connection and refuses none (its listen
// queue full, as a stopped or hung one leaves it) ends with its card: the frame fetch, which
// holds the instance lock, reads the full queue as a refused connection instead of waiting
// for room.
#include "RenderFixture.h"

#include <cerrno>
#include <cstring>

using namespace TarvelHost;

namespace {

class FullQueueRenderTest : public RenderTest {};

TEST_F(FullQueueRenderTest, FinishesWithTheNotRunningCard) {
  const std::string path = socketDir->file("full.sock");
  TestSocket listener(path);
  ASSERT_TRUE(listener.bound());
  listener.listen(0);
  ASSERT_TRUE(listener.fillQueue());
  socketEnv.emplace("TARVEL_SOCKET", path.c_str());
  const ClipID clip = addClip(96, 54);
  link(clip, "Grid");
  const auto effect = instance(clip);

  std::string reason;
  RenderedFrame frame;
  // The deadline only a hang reaches; on one, closing the listener ends the waiting connect.
  EXPECT_TRUE(endsWithoutHanging(
      [&] {
        reason = fetchError("Grid");
        frame = host->renderFrame(clip, kTime, {.tiles = 2, .threads = 2});
      },
      [&] { listener.close(); }))
      << "the render waited for room in a full listen queue";
  EXPECT_EQ(reason, std::string("connect failed: ") + std::strerror(ECONNREFUSED) + " " + path);
  EXPECT_TRUE(frame.ok) << "a card is a drawn frame";
  const std::string slateLine =
      "TARVELFCP render slate inst=" + address(effect.get()) + ": comp \"Grid\": " + reason;
  EXPECT_EQ((std::vector<std::string>{slateLine, slateLine}), slateLines());
  EXPECT_FALSE(effect->frameKey());
}

}  // namespace
