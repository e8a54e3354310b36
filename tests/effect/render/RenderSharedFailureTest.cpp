// The tiles of one frame share one fetch when it fails, too: against a peer that fails slowly
// (it reads the request, waits, then closes), four tiles cost one wait and one request, and all
// four draw the same card. A later render of the same frame asks again.
#include "RenderFixture.h"

#include <tarvel/effect/TarvelFrameCache.h>

#include <chrono>
#include <thread>

using namespace TarvelHost;

namespace {

const CMTime kFailingTime = CMTimeMake(7, 25);

class RenderSharedFailureTest : public RenderTest {
 protected:
  // The clip names its project, so its frames come by the in-project request.
  void failSlowly() {
    aeside::Faults faults;
    faults.op = LinkOp::FrameInProject;
    faults.replyDelay = std::chrono::milliseconds(300);
    faults.closeAfterRequest = true;
    server->setFaults(faults);
  }
  uint64_t frameRequestsSince(uint64_t before) const { return server->requestCount() - before; }
};

TEST_F(RenderSharedFailureTest, TilesOfOneFrameShareOneFailedFetch) {
  const struct {
    const char* name;
    unsigned threads;
  } rows[] = {{"tiles at once", 4}, {"tiles one after another", 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ClipID clip = addClip(64, 36);
    link(clip, "Grid");
    const auto effect = instance(clip);
    failSlowly();
    log.clear();
    const uint64_t before = server->requestCount();

    const RenderedFrame frame = host->renderFrame(
        clip, kFailingTime,
        {.tiles = 4, .threads = row.threads, .format = RenderFormat::RGBA32Float});
    ASSERT_TRUE(frame.ok) << "a card is a drawn frame";
    EXPECT_EQ(1u, frameRequestsSince(before)) << "one request reached the peer";
    ASSERT_EQ(1u, fetchLines().size());
    EXPECT_NE(std::string::npos, fetchLines().front().find(" -> After Effects did not answer"))
        << fetchLines().front();
    const std::vector<std::string> slates = slateLines();
    ASSERT_EQ(4u, slates.size());
    for (const std::string& line : slates) EXPECT_EQ(slates.front(), line);
    EXPECT_NE(std::string::npos, slates.front().find("comp \"Grid\": ")) << slates.front();
    EXPECT_FALSE(effect->frameKey());

    // Once the moment has passed, the same frame is fetched again, and arrives.
    server->clearFaults();
    std::this_thread::sleep_for(TarvelFrameCache::kFailureMemory + std::chrono::milliseconds(50));
    log.clear();
    ASSERT_TRUE(host->renderFrame(clip, kFailingTime, {.tiles = 4, .threads = row.threads}).ok);
    ASSERT_EQ(1u, fetchLines().size());
    EXPECT_NE(std::string::npos, fetchLines().front().find(" -> ok ")) << fetchLines().front();
    EXPECT_TRUE(slateLines().empty());
    host->removeClip(clip);
  }
}

TEST_F(RenderSharedFailureTest, AnotherFrameDoesNotTakeTheFailure) {
  const ClipID clip = addClip(64, 36);
  link(clip, "Grid");
  failSlowly();
  ASSERT_TRUE(host->renderFrame(clip, kFailingTime, {.tiles = 2, .threads = 2}).ok);
  server->clearFaults();
  log.clear();
  // Another frame has another key: it fetches at once, within the moment.
  ASSERT_TRUE(host->renderFrame(clip, CMTimeMake(8, 25), {.tiles = 2, .threads = 2}).ok);
  ASSERT_EQ(1u, fetchLines().size());
  EXPECT_NE(std::string::npos, fetchLines().front().find(" -> ok ")) << fetchLines().front();
}

}  // namespace
