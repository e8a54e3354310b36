// Taking a frame's pixels from its shared-memory object: read in bands, never mapped, so an
// object cut short after its check fails the fetch instead of raising SIGBUS, and an object
// that is no regular file (a FIFO would block the open) is refused at once. The name is
// removed on every path once the object was opened.
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/testing/LeakCheck.h>
#include <tarvel/testing/LinkTestSupport.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/testing/WaitUntil.h>
#include <tarvel/wire/LinkWire.h>
#include "SharedFrameObject.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

bool objectNameExists(const std::string& name) {
  return ::access(("/dev/shm" + name).c_str(), F_OK) == 0;
}

// Byte i of a test object; differs from its neighbours and from the same offset in other bands.
std::byte patternByte(size_t i) { return static_cast<std::byte>((i * 2654435761u) >> 13); }

// A shared-memory object of `size` bytes holding the pattern; returns a descriptor that can
// still write it (the client's own is read-only).
UniqueFd makePatternObject(const std::string& name, size_t size) {
  UniqueFd fd(::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600));
  EXPECT_TRUE(fd) << name << ": " << std::strerror(errno);
  if (!fd) return fd;
  std::vector<std::byte> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = patternByte(i);
  EXPECT_EQ(::pwrite(fd.get(), bytes.data(), size, 0), static_cast<ssize_t>(size));
  return fd;
}

class SharedFrameTest : public LeakCheck::Test {
 protected:
  std::string name_ = "/tarvel-t." + std::to_string(::getpid()) + ".f";
  void TearDown() override {
    ::shm_unlink(name_.c_str());
    LeakCheck::Test::TearDown();
  }
};

TEST_F(SharedFrameTest, ReadsEveryByteForSizesAroundTheBands) {
  const size_t band = size_t{8} << 20;
  for (size_t size : {size_t{1}, size_t{4095}, band - 1, band, band + 1, 3 * band + 4096 * 3 + 7}) {
    SCOPED_TRACE(size);
    const UniqueFd writer = makePatternObject(name_, size);
    const UniqueFd object = Tarvel::openSharedFrameObject(name_, size);
    ASSERT_TRUE(object);
    std::vector<std::byte> destination(size + 64, std::byte{0xEE});
    ASSERT_TRUE(Tarvel::readSharedFrame(object.get(), std::span(destination).first(size)));
    size_t firstMismatch = size;
    for (size_t i = 0; i < size && firstMismatch == size; ++i) {
      if (destination[i] != patternByte(i)) firstMismatch = i;
    }
    EXPECT_EQ(firstMismatch, size) << "first wrong byte";
    for (size_t i = size; i < size + 64; ++i) {
      ASSERT_EQ(destination[i], std::byte{0xEE}) << "wrote past the end";
    }
  }
}

// The fault as it happened: the size was checked, then the server truncated the object, and
// the copy out of a mapping of it ended the process with SIGBUS.
TEST_F(SharedFrameTest, AnObjectCutShortAfterItsCheckFailsTheRead) {
  const size_t size = size_t{20} << 20;
  const UniqueFd writer = makePatternObject(name_, size);
  const UniqueFd object = Tarvel::openSharedFrameObject(name_, size);
  ASSERT_TRUE(object) << "the object passed its check at full size";
  for (const size_t cut : {size - 1, size / 2, size_t{0}}) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(::ftruncate(writer.get(), static_cast<off_t>(cut)), 0);
    std::vector<std::byte> destination(size);
    EXPECT_FALSE(Tarvel::readSharedFrame(object.get(), destination));
  }
}

TEST_F(SharedFrameTest, OnlyARegularFileOfTheRightSizeIsAccepted) {
  {
    const UniqueFd writer = makePatternObject(name_, 100);
    EXPECT_FALSE(Tarvel::openSharedFrameObject(name_, 101)) << "smaller than needed";
    EXPECT_FALSE(objectNameExists(name_));
  }
  {
    const UniqueFd writer = makePatternObject(name_, 100);
    EXPECT_FALSE(Tarvel::openSharedFrameObject(name_, 0)) << "no object serves an empty frame";
    EXPECT_FALSE(objectNameExists(name_));
  }
  ASSERT_EQ(::mkdir(("/dev/shm" + name_).c_str(), 0700), 0);
  EXPECT_FALSE(Tarvel::openSharedFrameObject(name_, 1)) << "a folder";
  ::rmdir(("/dev/shm" + name_).c_str());
}

// A FIFO named where an object should be: a blocking open waits for a writer that never comes.
// The deadline only such a hang reaches; then opening the writing end lets the open go on.
TEST_F(SharedFrameTest, AFifoIsRefusedWithoutWaitingAndLosesItsName) {
  const std::string path = "/dev/shm" + name_;
  auto releaseFifo = [&] { ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); };

  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  EXPECT_TRUE(endsWithoutHanging([&] { EXPECT_FALSE(Tarvel::openSharedFrameObject(name_, 16)); },
                                 releaseFifo));
  EXPECT_FALSE(objectNameExists(name_));

  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  EXPECT_TRUE(
      endsWithoutHanging([&] { EXPECT_FALSE(Tarvel::ShmMapping::open(name_, 16)); }, releaseFifo));
  EXPECT_FALSE(objectNameExists(name_));
}

// A frame server of the test's own on a bare socket: one reply naming a shared-memory object.
class SharedFrameFetch : public SharedFrameTest {
 protected:
  static constexpr uint32_t kWidth = 4096;
  static constexpr uint32_t kHeight = 2048;
  static constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * kLinkBytesPerPixel;

  std::string reply() const {
    LinkReplyHeader header;
    header.width = kWidth;
    header.height = kHeight;
    header.flags = kLinkReplyFlagSharedMemory;
    header.payloadLength = name_.size();
    return std::string(reinterpret_cast<const char*>(&header), sizeof header) + name_;
  }
  // Fetches with the server answering on a thread of its own, which runs `afterReply` once
  // the reply is out. The fetch runs under a watchdog; `release` ends a hang.
  void fetch(const std::function<void()>& afterReply, const std::function<void()>& release) {
    TestSocket server(socketPath_);
    ASSERT_TRUE(server.bound());
    server.listen();
    std::thread answer([&] {
      server.answerOnce(reply());
      afterReply();
    });
    EXPECT_TRUE(endsWithoutHanging(
        [&] {
          pixels_.reset(
              TarvelFetchFrame("Main", nullptr, 0, 24, 24, 1, &info_, error_, sizeof error_));
        },
        [&] {
          release();
          server.close();
        }));
    answer.join();
  }

  Tarvel::Testing::TempDir dir_{"tarvel-shm"};
  std::string socketPath_ = dir_.file("s.sock");
  ScopedEnv socket_{"TARVEL_SOCKET", socketPath_.c_str()};
  std::unique_ptr<float, FreeDeleter> pixels_;
  FrameFetchInfo info_;
  char error_[256] = {};
};

TEST_F(SharedFrameFetch, AnObjectTruncatedBetweenTheReplyAndTheCopyFailsThePayload) {
  // A sparse object: 128 MiB of zero pages that cost nothing until read.
  UniqueFd writer(::shm_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600));
  ASSERT_TRUE(writer);
  ASSERT_EQ(::ftruncate(writer.get(), static_cast<off_t>(kFrameBytes)), 0);
  std::atomic<bool> cut{false};
  fetch(
      [&] {
        // The client removes the name right after opening the object and checking its size;
        // the cut follows at once, while the 128 MiB are still being copied.
        const auto giveUp = std::chrono::steady_clock::now() + Tarvel::Testing::kFaultDeadline;
        while (objectNameExists(name_) && std::chrono::steady_clock::now() < giveUp) {
        }
        cut = ::ftruncate(writer.get(), 0) == 0;
      },
      [] {});
  EXPECT_TRUE(cut);
  EXPECT_FALSE(pixels_);
  EXPECT_STREQ(error_, "payload failed");
  EXPECT_EQ(info_.status, 0);
  EXPECT_FALSE(objectNameExists(name_));
}

TEST_F(SharedFrameFetch, AFifoNamedInTheReplyFailsThePayloadAtOnce) {
  const std::string path = "/dev/shm" + name_;
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  fetch([] {}, [&] { ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); });
  EXPECT_FALSE(pixels_);
  EXPECT_STREQ(error_, "payload failed");
  EXPECT_FALSE(objectNameExists(name_)) << "the client removes the name it opened";
}

}  // namespace
