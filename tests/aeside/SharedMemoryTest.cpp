// Frames through shared memory: the name handed out is a new link to the cached frame's pages,
// the odd objects of the fault settings are what they claim, and nothing is left in /dev/shm
// once the server stops.
#include <tarvel/aeside/ShmOwner.h>
#include "ServerFixture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace aeside::test {
namespace {

using SharedFrames = ServerTest;

struct stat statOf(const std::string& name) {
  struct stat status {};
  EXPECT_EQ(::stat(("/dev/shm" + name).c_str(), &status), 0) << name;
  return status;
}

TEST_F(SharedFrames, AutoGoesInlineForSmallAndThroughSharedMemoryForLargeFrames) {
  ServerOptions options;
  options.autoShmMinBytes = 64 * 36 * 16;  // exactly "Main"; "Other" is smaller
  startServer({}, options);
  const auto main = frame("Main", 0, 1);
  ASSERT_EQ(main.header.status, 0);
  EXPECT_NE(main.header.flags & kLinkReplyFlagSharedMemory, 0u);
  EXPECT_TRUE(pixelsOf(main));
  const auto other = frame("Other", 0, 1);
  ASSERT_EQ(other.header.status, 0);
  EXPECT_EQ(other.header.flags & kLinkReplyFlagSharedMemory, 0u);
  EXPECT_EQ(other.header.payloadLength, 32u * 16 * 16);
}

TEST_F(SharedFrames, EachReplyLinksTheSameCachedPages) {
  startServer();
  server_->setShmPolicy(ShmPolicy::Never);
  const auto inlined = frame("Main", 3, 24);
  ASSERT_EQ(inlined.header.status, 0);

  server_->setShmPolicy(ShmPolicy::Always);
  const auto first = frame("Main", 3, 24);
  ASSERT_EQ(first.header.status, 0);
  ASSERT_NE(first.header.flags & kLinkReplyFlagSharedMemory, 0u);
  EXPECT_LE(first.payload.size(), kLinkMaxShmName);
  EXPECT_EQ(first.payload.front(), '/');
  EXPECT_EQ(first.payload.rfind(server_->shmNamePrefix(), 0), 0u);
  const struct stat a = statOf(first.payload);
  EXPECT_EQ(a.st_uid, ::geteuid());
  EXPECT_EQ(static_cast<size_t>(a.st_size), size_t{64} * 36 * 16);
  EXPECT_EQ(pixelsOf(first), inlined.payload);  // the client removes the name

  // Regression: the cached frame was an unnamed file that lost its only name when the first
  // client removed it, and such a file cannot be linked again, so every later reply was a
  // fresh copy of the whole frame. Now the next reply is again a link to the same file.
  const auto second = frame("Main", 3, 24);
  ASSERT_EQ(second.header.status, 0);
  EXPECT_NE(first.payload, second.payload) << "every reply has a name of its own";
  EXPECT_EQ(statOf(second.payload).st_ino, a.st_ino) << "nothing was copied";
  EXPECT_EQ(pixelsOf(second), inlined.payload);
  EXPECT_EQ(server_->renderCount(), 1u);
  EXPECT_TRUE(shmNamesWithPrefix(server_->shmNamePrefix()).empty())
      << "the client removed both names";
}

TEST_F(SharedFrames, NamesNoClientClaimedAreRemovedWhenTheServerStops) {
  startServer();
  server_->setShmPolicy(ShmPolicy::Always);
  for (int index = 0; index < 3; ++index) ASSERT_EQ(frame("Main", index, 24).header.status, 0);
  const std::string prefix = server_->shmNamePrefix();
  EXPECT_EQ(shmNamesWithPrefix(prefix).size(), 3u);
  const std::string mine = ownerTag(ShmOwner::self()) + ".";
  const std::string anchors = "tarvel-cache." + mine;
  EXPECT_EQ(shmNamesWithPrefix(anchors).size(), 3u) << "each cached frame has its own name";
  server_->stop();
  EXPECT_TRUE(shmNamesWithPrefix(prefix).empty());
  EXPECT_TRUE(shmNamesWithPrefix("tarvel." + mine).empty());
  EXPECT_TRUE(shmNamesWithPrefix(anchors).empty());
}

TEST_F(SharedFrames, OddObjectsForTheClientsTests) {
  startServer();
  const size_t bytes = size_t{64} * 36 * 16;

  Faults longName;
  longName.shmNameLength = 40;
  server_->setFaults(longName);
  auto reply = frame("Main", 0, 1);
  ASSERT_EQ(reply.header.status, 0);
  ASSERT_NE(reply.header.flags & kLinkReplyFlagSharedMemory, 0u) << "odd objects force shm";
  EXPECT_EQ(reply.payload.size(), 40u);
  EXPECT_EQ(reply.header.payloadLength, 40u);
  EXPECT_EQ(static_cast<size_t>(statOf(reply.payload).st_size), bytes) << "a real object";

  Faults tooSmall;
  tooSmall.shmTooSmall = true;
  server_->setFaults(tooSmall);
  reply = frame("Main", 0, 1);
  ASSERT_EQ(reply.header.status, 0);
  EXPECT_EQ(static_cast<size_t>(statOf(reply.payload).st_size), bytes - 1);

  if (LinkServer::canForgeForeignOwner()) {
    Faults foreign;
    foreign.shmForeignOwner = true;
    server_->setFaults(foreign);
    reply = frame("Main", 0, 1);
    ASSERT_EQ(reply.header.status, 0);
    const struct stat status = statOf(reply.payload);
    EXPECT_NE(status.st_uid, ::geteuid());
    EXPECT_EQ(static_cast<size_t>(status.st_size), bytes);
  }
  // A plain shared frame afterwards is still the true one: the odd objects were copies.
  server_->clearFaults();
  server_->setShmPolicy(ShmPolicy::Always);
  reply = frame("Main", 0, 1);
  const struct stat plain = statOf(reply.payload);
  EXPECT_EQ(plain.st_uid, ::geteuid());
  EXPECT_EQ(static_cast<size_t>(plain.st_size), bytes);

  const std::string prefix = server_->shmNamePrefix();
  server_->stop();
  EXPECT_TRUE(shmNamesWithPrefix(prefix).empty());
}

}  // namespace
}  // namespace aeside::test
