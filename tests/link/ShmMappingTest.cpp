// Opening the shared-memory object of a frame: its name rule, its owner, its size, and the
// name removed on every path once it was opened.
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/testing/LeakCheck.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Makes real shared-memory objects under /dev/shm and checks what Tarvel::ShmMapping::open does
// with them and with their names. Each object is built by makeObject, opened once, and then looked
// up by name, because an open takes the name away whether it succeeds or is refused. The fixture's
// TearDown unlinks the name again, so a test that stops early leaves no object behind.
bool nameExists(const std::string& name) {
  return ::access(("/dev/shm" + name).c_str(), F_OK) == 0;
}

// A shared-memory object of `size` bytes holding 0, 1, 2 ... (mod 251).
void makeObject(const std::string& name, size_t size) {
  // O_EXCL makes a leftover object of the same name fail here, so a second makeObject with one
  // name also proves the first was removed.
  const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  ASSERT_EQ(::write(fd, bytes.data(), size), static_cast<ssize_t>(size));
  ::close(fd);
}

class ShmMappingTest : public LeakCheck::Test {
 protected:
  std::string name_ = "/tarvel-t." + std::to_string(::getpid()) + ".m";
  void TearDown() override {
    ::shm_unlink(name_.c_str());
    LeakCheck::Test::TearDown();
  }
};

TEST_F(ShmMappingTest, MapsExactlyTheBytesAndRemovesTheName) {
  makeObject(name_, 8192);
  {
    // Half of the 8192 bytes are asked for, so the size checked below is the requested one, not
    // the object's.
    auto mapping = Tarvel::ShmMapping::open(name_, 4096);
    ASSERT_TRUE(mapping);
    EXPECT_FALSE(nameExists(name_));
    EXPECT_EQ(mapping->size, 4096u);
    const auto* bytes = static_cast<const unsigned char*>(mapping->data);
    for (size_t i = 0; i < 4096; i += 97) ASSERT_EQ(bytes[i], i % 251) << i;
  }
  EXPECT_FALSE(Tarvel::ShmMapping::open(name_, 4096)) << "the name is gone after the first open";
}

TEST_F(ShmMappingTest, AZeroByteAtTheEndCountsTowardsTheLimit) {
  makeObject(name_, 64);
  EXPECT_TRUE(Tarvel::ShmMapping::open(name_ + std::string(1, '\0'), 64));
}

TEST_F(ShmMappingTest, RefusedObjectsLoseTheirNameToo) {
  makeObject(name_, 100);
  EXPECT_FALSE(Tarvel::ShmMapping::open(name_, 101)) << "smaller than needed";
  EXPECT_FALSE(nameExists(name_));

  // The size refusal above is already checked when this skips; only the ownership half needs
  // chown.
  if (::geteuid() != 0) GTEST_SKIP() << "an object of another user needs root to make";
  makeObject(name_, 100);
  ASSERT_EQ(::chown(("/dev/shm" + name_).c_str(), 65534, 65534), 0);
  EXPECT_FALSE(Tarvel::ShmMapping::open(name_, 100)) << "owned by another user";
  EXPECT_FALSE(nameExists(name_));
}

TEST_F(ShmMappingTest, NameRule) {
  const std::string rows[] = {
      "", "no-slash", "/" + std::string(31, 'n'),  // 32 bytes
      "/" + std::string(39, 'n'),                  // 40 bytes: allowed on the wire, refused here
  };
  for (const auto& name : rows) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Tarvel::ShmMapping::open(name, 16));
  }
  // With process ID 1234 the prefix is 8 bytes and 23 letters fill it to 31, the longest name
  // accepted.
  std::string longest = "/t." + std::to_string(::getpid()) + ".";
  longest += std::string(31 - longest.size(), 'n');
  // TearDown unlinks name_, so it has to follow the object made here.
  name_ = longest;
  makeObject(longest, 16);
  EXPECT_TRUE(Tarvel::ShmMapping::open(longest, 16));
}

}  // namespace
