/*
 * Exercises shared-memory pixel surfaces: making them from properties, mapping the same memory
 * again through a file descriptor, refusing descriptors that hold no proper surface, and counting
 * locks. In the sharing tests one mapping or process writes a salted pattern, the other checks it,
 * and then the roles swap with a new salt. Where leaks are checked, openFdCount runs first and
 * again at the end, so the surfaces have to be destroyed before the second count. The forked
 * children end by _exit or by a kill, so they do not run on into the rest of the test program.
 */
#include <tarvel/surface/IOSurface.h>
#include "OpenFdCount.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Every byte of the surface distinct from its neighbours (row and column both matter).
void fillPattern(IOSurface& s, std::uint8_t salt) {
  auto* base = static_cast<std::uint8_t*>(s.baseAddress());
  for (std::uint32_t y = 0; y < s.height(); ++y) {
    // Stops at the last pixel byte, while rows start bytesPerRow apart, so padding at the end of a
    // row is left untouched.
    for (std::uint32_t x = 0; x < s.width() * s.bytesPerElement(); ++x) {
      // The sum is cut to its low 8 bits. Byte 2 of row 1 with salt 3 is 14 + 31 + 3 = 48; byte 10
      // of row 0 with salt 200 is 270, stored as 14.
      base[std::size_t(y) * s.bytesPerRow() + x] = std::uint8_t(x * 7 + y * 31 + salt);
    }
  }
}

// Must use the same formula as fillPattern. A new salt shifts every byte by the same amount, 97
// between salts 3 and 100, so an old pattern cannot pass for the new one.
bool hasPattern(const IOSurface& s, std::uint8_t salt) {
  const auto* base = static_cast<const std::uint8_t*>(s.baseAddress());
  for (std::uint32_t y = 0; y < s.height(); ++y) {
    for (std::uint32_t x = 0; x < s.width() * s.bytesPerElement(); ++x) {
      // Without the cast a sum above 255 would be compared whole and could not equal any stored
      // byte.
      if (base[std::size_t(y) * s.bytesPerRow() + x] != std::uint8_t(x * 7 + y * 31 + salt)) {
        return false;
      }
    }
  }
  return true;
}

TEST(IOSurface, MadeWithFormatSizeAndAlignedRowsZeroFilled) {
  struct Row {
    OSType format;
    std::uint32_t width, height, bytesPerElement;
  };
  // The pixel bytes per row come to 80, 56, 12, 8 and 64, so the rows need different amounts of
  // padding.
  const Row rows[] = {{kCVPixelFormatType_128RGBAFloat, 5, 3, 16},
                      {kCVPixelFormatType_64RGBAHalf, 7, 2, 8},
                      {kCVPixelFormatType_32BGRA, 3, 4, 4},
                      {kCVPixelFormatType_64ARGB, 1, 1, 8},
                      {kCVPixelFormatType_32BGRA, 16, 1, 4}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.format) + " " + std::to_string(r.width) + "x" +
                 std::to_string(r.height));
    auto s = IOSurface::create({.width = r.width, .height = r.height, .pixelFormat = r.format});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->width(), r.width);
    EXPECT_EQ(s->height(), r.height);
    EXPECT_EQ(s->pixelFormat(), r.format);
    EXPECT_EQ(s->bytesPerElement(), r.bytesPerElement);
    EXPECT_GE(s->bytesPerRow(), r.width * r.bytesPerElement);
    EXPECT_EQ(s->bytesPerRow() % IOSurface::kDefaultRowAlignment, 0u);
    // Counts the pixel rows alone; the 64-byte header at the start of the shared file is not part
    // of it.
    EXPECT_EQ(s->allocSize(), std::size_t(s->bytesPerRow()) * r.height);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s->baseAddress()) % 64, 0u);
    const auto* bytes = static_cast<const std::uint8_t*>(s->baseAddress());
    // Compares the whole allocation, padding included, with zeros.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + s->allocSize()),
              std::vector<std::uint8_t>(s->allocSize(), 0));
  }
}

TEST(IOSurface, FourCharCodesAreBigEndFirst) {
  EXPECT_EQ(kCVPixelFormatType_128RGBAFloat, 0x52476641u);
  // The first character lands in the highest byte: B is 0x42, G 0x47, R 0x52 and A 0x41.
  EXPECT_EQ(kCVPixelFormatType_32BGRA, 0x42475241u);
  EXPECT_EQ(kCVPixelFormatType_64ARGB, 0x62363461u);
}

TEST(IOSurface, ExplicitStrideAndUnknownFormatWithElementSize) {
  // Three pixels need 12 bytes. 20 is longer and a whole number of 4-byte pixels, so it is kept as
  // given and not rounded up like a default stride.
  auto s = IOSurface::create(
      {.width = 3, .height = 2, .pixelFormat = kCVPixelFormatType_32BGRA, .bytesPerRow = 20});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bytesPerRow(), 20u);
  // A format whose element size is not known is accepted once the caller supplies the size.
  auto custom = IOSurface::create(
      {.width = 2, .height = 2, .pixelFormat = fourCharCode("L016"), .bytesPerElement = 2});
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->bytesPerElement(), 2u);
  // Two pixels of 2 bytes are 4 bytes, rounded up to the default alignment.
  EXPECT_EQ(custom->bytesPerRow(), 64u);
}

TEST(IOSurface, InvalidPropertiesGiveNoSurface) {
  // Each row is meant to break one rule. The short stride is 12 where 4 pixels of 4 bytes need 16;
  // the uneven one is 40, enough for 2 pixels of 16 bytes but no multiple of 16.
  const struct {
    const char* why;
    IOSurface::Properties p;
  } rows[] = {
      {"zero width", {.width = 0, .height = 2, .pixelFormat = kCVPixelFormatType_32BGRA}},
      {"zero height", {.width = 2, .height = 0, .pixelFormat = kCVPixelFormatType_32BGRA}},
      {"too wide",
       {.width = IOSurface::kMaxDimension + 1,
        .height = 1,
        .pixelFormat = kCVPixelFormatType_32BGRA}},
      {"unknown format", {.width = 2, .height = 2, .pixelFormat = fourCharCode("zzzz")}},
      {"element size against the format",
       {.width = 2, .height = 2, .pixelFormat = kCVPixelFormatType_32BGRA, .bytesPerElement = 8}},
      {"stride shorter than a row",
       {.width = 4, .height = 2, .pixelFormat = kCVPixelFormatType_32BGRA, .bytesPerRow = 12}},
      {"stride not whole pixels",
       {.width = 2,
        .height = 2,
        .pixelFormat = kCVPixelFormatType_128RGBAFloat,
        .bytesPerRow = 40}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_FALSE(IOSurface::create(r.p));
  }
}

TEST(IOSurface, SecondMappingSeesTheSameBytesBothWays) {
  // Counted outside the block below, whose end destroys both surfaces; a descriptor they left open
  // would raise the second count.
  const std::size_t fdsBefore = openFdCount();
  {
    auto first = IOSurface::create(
        {.width = 9, .height = 5, .pixelFormat = kCVPixelFormatType_128RGBAFloat});
    ASSERT_TRUE(first);
    fillPattern(*first, 3);
    const int fd = first->createFileDescriptor();
    ASSERT_GE(fd, 0);
    // The descriptor stays the caller's and is closed right after the look-up, so the new mapping
    // has to stand without it.
    auto second = IOSurface::lookupFromFileDescriptor(fd);
    ::close(fd);
    ASSERT_TRUE(second);
    EXPECT_NE(second->baseAddress(), first->baseAddress());  // its own mapping
    EXPECT_EQ(second->width(), 9u);
    EXPECT_EQ(second->height(), 5u);
    EXPECT_EQ(second->pixelFormat(), kCVPixelFormatType_128RGBAFloat);
    EXPECT_EQ(second->bytesPerRow(), first->bytesPerRow());
    EXPECT_TRUE(hasPattern(*second, 3));

    fillPattern(*second, 100);
    EXPECT_TRUE(hasPattern(*first, 100));

    // The seed lives in the shared memory: a write lock ended in one mapping shows in both.
    const std::uint32_t seed = first->seed();
    ASSERT_EQ(second->lock(0), kIOReturnSuccess);
    ASSERT_EQ(second->unlock(0), kIOReturnSuccess);
    EXPECT_NE(first->seed(), seed);
    EXPECT_EQ(first->seed(), second->seed());
  }
  EXPECT_EQ(openFdCount(), fdsBefore);
}

// The fd crosses into another process over a Unix socket, as a service hands a tile's surface
// on; the child maps it, checks the parent's bytes and answers by writing its own.
TEST(IOSurface, CrossesAProcessBoundaryOverASocket) {
  auto surface =
      IOSurface::create({.width = 17, .height = 3, .pixelFormat = kCVPixelFormatType_32BGRA});
  ASSERT_TRUE(surface);
  fillPattern(*surface, 11);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);

  // Forked before the descriptor is made, so the child cannot have inherited it and has to get it
  // from the socket.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code, as gtest failures recorded in its copy of memory
  // would not reach the parent: 2 no message, 3 no descriptor, 4 wrong size, 5 wrong bytes.
  if (child == 0) {
    ::close(pair[0]);
    char byte = 0;
    // The buffer is read as a cmsghdr, so it needs that type's alignment, which a plain char array
    // does not promise.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{&byte, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Blocks until the parent sends. The child closed its copy of the parent's end first, so if
    // the parent closes without sending, this returns 0 and the child exits instead of waiting for
    // ever.
    if (::recvmsg(pair[1], &msg, 0) != 1) ::_exit(2);
    const cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) ::_exit(3);
    int fd;
    // Copied as bytes because CMSG_DATA need not be aligned for an int. The number is a new
    // descriptor in this process, so the child closes it itself.
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    auto mapped = IOSurface::lookupFromFileDescriptor(fd);
    ::close(fd);
    if (!mapped || mapped->width() != 17 || mapped->height() != 3) ::_exit(4);
    if (!hasPattern(*mapped, 11)) ::_exit(5);
    fillPattern(*mapped, 200);
    // _exit runs no destructors, so the mapping is released by hand.
    mapped.reset();
    ::_exit(0);
  }

  ::close(pair[1]);
  const int fd = surface->createFileDescriptor();
  ASSERT_GE(fd, 0);
  // One byte of ordinary data goes along because a stream socket does not carry a control message
  // on its own.
  char byte = 'S';
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN covers header and payload only; CMSG_SPACE, which sized the buffer, adds the trailing
  // padding.
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  // With MSG_NOSIGNAL a child that has already gone gives an error here instead of a SIGPIPE that
  // ends the test program. The message holds its own reference to the open file, so the parent can
  // close its descriptor at once.
  EXPECT_EQ(::sendmsg(pair[0], &msg, MSG_NOSIGNAL), 1);
  ::close(fd);
  ::close(pair[0]);
  int status = 0;
  // Waiting comes before the pattern check below, so the child has finished writing by then.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(hasPattern(*surface, 200));
}

// A receiver must not trust what arrives: unsealed memory could be shrunk under its mapping,
// and the header could claim more than the file holds.
TEST(IOSurface, LookupRefusesWhatIsNotASealedValidSurface) {
  const std::size_t fdsBefore = openFdCount();
  EXPECT_FALSE(IOSurface::lookupFromFileDescriptor(-1));

  auto good =
      IOSurface::create({.width = 4, .height = 4, .pixelFormat = kCVPixelFormatType_32BGRA});
  ASSERT_TRUE(good);
  const int goodFd = good->createFileDescriptor();
  ASSERT_GE(goodFd, 0);
  // The geometry sits in the first 64 bytes of the file. The rows below put this header, as it is
  // or with one field changed, at the start of a new memfd.
  std::vector<std::uint8_t> header(64);
  ASSERT_EQ(::pread(goodFd, header.data(), header.size(), 0), 64);
  ::close(goodFd);

  // Makes a memfd holding `bytes`, sealed or not.
  const auto memfdWith = [](const std::vector<std::uint8_t>& bytes, std::size_t size, bool seal) {
    // Without MFD_ALLOW_SEALING the later F_ADD_SEALS would fail.
    const int fd = ::memfd_create("test-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd, 0);
    // The size has to be set before sealing, since the seals forbid both shrinking and growing.
    EXPECT_EQ(::ftruncate(fd, off_t(size)), 0);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    if (seal) {
      EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
    }
    return fd;
  };
  // Header plus four rows; with 64-byte rows that is 64 + 4 * 64 = 320 bytes.
  const std::size_t fullSize = 64 + std::size_t(good->bytesPerRow()) * 4;

  struct Row {
    const char* why;
    std::vector<std::uint8_t> bytes;
    std::size_t size;
    bool seal;
  };
  std::vector<Row> rows;
  // Shows that a memfd made this way can be accepted, so the refusals below come from what each
  // row changes.
  rows.push_back({"a valid copy (control)", header, fullSize, true});
  rows.push_back({"not sealed", header, fullSize, false});
  rows.push_back({"file shorter than the header says", header, fullSize - 1, true});
  auto badMagic = header;
  // Flipping all bits changes the byte whatever it held.
  badMagic[0] ^= 0xFF;
  rows.push_back({"wrong magic", badMagic, fullSize, true});
  auto hugeHeight = header;
  const std::uint32_t height = 30000;
  // The height is the 32-bit field at byte 12. 30000 rows need far more than the four that the
  // file has room for.
  std::memcpy(hugeHeight.data() + 12, &height, 4);
  rows.push_back({"height beyond the file", hugeHeight, fullSize, true});
  auto shortStride = header;
  const std::uint32_t stride = 4;
  // The stride is the field at byte 24. Four bytes cannot hold 4 pixels of 4 bytes, although the
  // file itself is large enough.
  std::memcpy(shortStride.data() + 24, &stride, 4);
  rows.push_back({"stride shorter than a row", shortStride, fullSize, true});
  rows.push_back({"empty", {}, 0, true});

  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const int fd = memfdWith(r.bytes, r.size, r.seal);
    // The expected result hangs on the word "control" in the row's text, so rewording a row can
    // change what is expected of it.
    const bool control = std::string(r.why).find("control") != std::string::npos;
    EXPECT_EQ(bool(IOSurface::lookupFromFileDescriptor(fd)), control);
    ::close(fd);
  }
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // An open descriptor with no memory file behind it, so neither seals nor a mapping can be had
  // from it.
  EXPECT_FALSE(IOSurface::lookupFromFileDescriptor(pipeFds[0]));
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  good.reset();
  EXPECT_EQ(openFdCount(), fdsBefore);
}

// The sender keeps write access to the header: a look-up must use the geometry it checked, not
// read the header again afterwards. Another process flips the height between the true one and
// one far beyond the file while this one looks the surface up again and again.
TEST(IOSurface, LookupUsesTheHeaderItCheckedWhileTheSenderRewritesIt) {
  const std::size_t fdsBefore = openFdCount();
  auto surface =
      IOSurface::create({.width = 4, .height = 4, .pixelFormat = kCVPixelFormatType_32BGRA});
  ASSERT_TRUE(surface);
  // Made before the fork here, so the writer inherits it and both processes work on the same file.
  const int fd = surface->createFileDescriptor();
  ASSERT_GE(fd, 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    void* mapping = ::mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) ::_exit(1);
    // Three 32-bit fields in, at byte 12, is the height. volatile keeps the compiler from merging
    // the two stores of the endless loop into one.
    volatile std::uint32_t* height = static_cast<std::uint32_t*>(mapping) + 3;
    for (;;) {
      *height = 30000;
      *height = 4;
    }
  }
  for (int i = 0; i < 3000; ++i) {
    // A refusal is a fair outcome, as the check may meet 30000; only a surface that was accepted
    // has to show the height 4.
    if (auto seen = IOSurface::lookupFromFileDescriptor(fd)) {
      ASSERT_EQ(seen->height(), 4u) << "look-up " << i;
    }
  }
  ::kill(writer, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  // Death by signal shows that the writer was still at work; had its mmap failed, it would have
  // exited with 1.
  EXPECT_TRUE(WIFSIGNALED(status));
  ::close(fd);
  surface.reset();
  EXPECT_EQ(openFdCount(), fdsBefore);
}

TEST(IOSurface, LocksCountPerKindAndOnlyWriteLocksMoveTheSeed) {
  auto s = IOSurface::create({.width = 2, .height = 2, .pixelFormat = kCVPixelFormatType_32BGRA});
  ASSERT_TRUE(s);
  std::uint32_t seed = 0;
  EXPECT_EQ(s->unlock(0), kIOReturnNotLocked);
  EXPECT_EQ(s->unlock(kIOSurfaceLockReadOnly), kIOReturnNotLocked);
  EXPECT_EQ(s->lock(0x80), kIOReturnBadArgument);

  ASSERT_EQ(s->lock(kIOSurfaceLockReadOnly, &seed), kIOReturnSuccess);
  const std::uint32_t start = seed;
  // The refused unlock leaves the read-only lock in place, since the matching unlock just below
  // still succeeds.
  EXPECT_EQ(s->unlock(0), kIOReturnNotLocked);  // the lock held is read-only
  ASSERT_EQ(s->unlock(kIOSurfaceLockReadOnly, &seed), kIOReturnSuccess);
  EXPECT_EQ(seed, start);

  // Locks nest, and each write unlock moves the seed, not just the outermost: start + 1 after the
  // first and start + 2 after the second.
  ASSERT_EQ(s->lock(0), kIOReturnSuccess);
  ASSERT_EQ(s->lock(0), kIOReturnSuccess);
  ASSERT_EQ(s->unlock(0, &seed), kIOReturnSuccess);
  EXPECT_EQ(seed, start + 1);
  ASSERT_EQ(s->unlock(0, &seed), kIOReturnSuccess);
  EXPECT_EQ(seed, start + 2);
  // Both write locks are used up, so a further unlock fails and leaves the seed where it was.
  EXPECT_EQ(s->unlock(0), kIOReturnNotLocked);
  EXPECT_EQ(s->seed(), start + 2);
}

}  // namespace
