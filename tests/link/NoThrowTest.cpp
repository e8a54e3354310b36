// The link client never lets an exception out: with every allocation of the calling thread
// failing, each operation fails with "out of memory" instead of throwing, and the shared-memory
// mapping comes back empty. It replaces the global allocation functions
// (tarvel_failing_allocations), so it runs on its own.
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/testing/LeakCheck.h>
#include <tarvel/testing/LinkTestSupport.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <tarvel/testing/FailingAllocations.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

using Tarvel::Testing::NoMemory;

class NoThrow : public LeakCheck::Test {
 protected:
  // A socket path long enough that holding it takes an allocation; nothing listens there.
  ScopedEnv socket_{"TARVEL_SOCKET", "/tmp/tarvel-no-server-listens-here/s.sock"};
  char error_[256] = {};
};

TEST_F(NoThrow, EveryOperationFailsWithOutOfMemory) {
  {
    FrameFetchInfo info;
    float* pixels = nullptr;
    {
      NoMemory none;
      pixels = TarvelFetchFrame("Main", nullptr, 0, 24, 24, 1, &info, error_, sizeof error_);
    }
    EXPECT_EQ(pixels, nullptr);
    EXPECT_STREQ(error_, "out of memory");
  }
  {
    uint64_t session = 7, revision = 8;
    LinkStatus status = 0;
    {
      NoMemory none;
      status = TarvelFetchRevision("Main", nullptr, &session, &revision, error_, sizeof error_);
    }
    EXPECT_EQ(status, -1);
    EXPECT_STREQ(error_, "out of memory");
    EXPECT_EQ(session, 7u);
    EXPECT_EQ(revision, 8u);
  }
  {
    char* text = nullptr;
    {
      NoMemory none;
      text = TarvelListCompsJSON(error_, sizeof error_);
    }
    EXPECT_EQ(text, nullptr);
    EXPECT_STREQ(error_, "out of memory");
  }
  {
    char* reply = reinterpret_cast<char*>(1);
    LinkStatus status = 0;
    {
      NoMemory none;
      status = TarvelCreateCompFromFile("Main", "/p.aep", "/m.mov", 1,
                                        "0123456789abcdef0123456789abcdef", 64, 36, 24, 1, 24, 1,
                                        &reply, error_, sizeof error_);
    }
    EXPECT_EQ(status, -1);
    EXPECT_STREQ(error_, "out of memory");
    EXPECT_EQ(reply, nullptr);
  }
}

TEST_F(NoThrow, SharedMemoryMappingComesBackEmpty) {
  // A name over 15 bytes, which a string could not hold without the heap.
  const std::string name = "/tarvel-nothrow." + std::to_string(::getpid()) + ".1";
  const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  ::close(fd);
  std::shared_ptr<Tarvel::ShmMapping> mapping;
  {
    NoMemory none;
    mapping = Tarvel::ShmMapping::open(name, 4096);
  }
  EXPECT_FALSE(mapping);
  // The name went as soon as the object was opened, whatever followed.
  EXPECT_LT(::shm_open(name.c_str(), O_RDONLY, 0), 0);
}

}  // namespace
