#include <tarvel/surface/IOSurface.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The first bytes of the shared memory describe the surface, so that a receiver needs nothing
// but the fd. Pixels follow at kPixelOffset (keeps the base address 64-byte aligned).
struct IOSurface::Description {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t pixelFormat;
  std::uint32_t bytesPerElement;
  std::uint32_t bytesPerRow;
};

struct IOSurface::Header {
  Description description;
  std::atomic<std::uint32_t> seed;
};

namespace {

constexpr std::uint32_t kMagic = fourCharCode("TSRF");
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kPixelOffset = 64;
// Far beyond any picture of the service (8192 × 8192 float RGBA is 1 GiB); keeps sizes in range.
constexpr std::uint64_t kMaxPixelBytes = std::uint64_t(1) << 34;
constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW;

static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
              "the seed is shared between processes and must be lock-free");

// Checks a geometry; returns the pixel byte count, or 0 when it is not a valid surface.
std::uint64_t validPixelBytes(std::uint32_t width, std::uint32_t height, std::uint32_t bpe,
                              std::uint32_t bpr) {
  if (width == 0 || height == 0 || bpe == 0) return 0;
  if (width > IOSurface::kMaxDimension || height > IOSurface::kMaxDimension) return 0;
  if (std::uint64_t(bpr) < std::uint64_t(width) * bpe || bpr % bpe != 0) return 0;
  const std::uint64_t bytes = std::uint64_t(bpr) * height;
  return bytes <= kMaxPixelBytes ? bytes : 0;
}

}  // namespace

IOSurface::Header* IOSurface::header() const { return static_cast<Header*>(mapping_); }

IOSurface::IOSurface(int fd, void* mapping, std::size_t mappingSize, const Description& header)
    : fd_(fd),
      mapping_(mapping),
      mappingSize_(mappingSize),
      base_(static_cast<std::byte*>(mapping) + kPixelOffset),
      width_(header.width),
      height_(header.height),
      pixelFormat_(header.pixelFormat),
      bytesPerElement_(header.bytesPerElement),
      bytesPerRow_(header.bytesPerRow) {}

IOSurface::~IOSurface() {
  if (mapping_ != nullptr) ::munmap(mapping_, mappingSize_);
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<IOSurface> IOSurface::create(const Properties& p) {
  static_assert(sizeof(Header) <= kPixelOffset);
  const std::uint32_t known = pixelFormatBytesPerElement(p.pixelFormat);
  const std::uint32_t bpe = p.bytesPerElement != 0 ? p.bytesPerElement : known;
  if (bpe == 0 || (known != 0 && bpe != known)) return nullptr;
  if (p.width == 0 || p.width > kMaxDimension) return nullptr;

  std::uint64_t bpr = p.bytesPerRow;
  if (bpr == 0) {
    bpr = std::uint64_t(p.width) * bpe;
    bpr = (bpr + kDefaultRowAlignment - 1) / kDefaultRowAlignment * kDefaultRowAlignment;
    // The rounded stride must stay a whole number of pixels.
    while (bpr % bpe != 0) bpr += kDefaultRowAlignment;
  }
  if (bpr > UINT32_MAX) return nullptr;
  const std::uint64_t pixelBytes = validPixelBytes(p.width, p.height, bpe, std::uint32_t(bpr));
  if (pixelBytes == 0) return nullptr;
  const std::size_t total = std::size_t(kPixelOffset + pixelBytes);

  const int fd = ::memfd_create("tarvel-iosurface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  // Sealing the size keeps a receiver from truncating the file under another mapping (which
  // would turn the other side's reads into SIGBUS).
  if (::ftruncate(fd, off_t(total)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, kRequiredSeals | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* mapping = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  auto* h = new (mapping) Header{};
  h->description = {kMagic, kVersion, p.width, p.height, p.pixelFormat, bpe, std::uint32_t(bpr)};
  h->seed.store(1, std::memory_order_relaxed);
  return std::shared_ptr<IOSurface>(new IOSurface(fd, mapping, total, h->description));
}

std::shared_ptr<IOSurface> IOSurface::lookupFromFileDescriptor(int fd) {
  if (fd < 0) return nullptr;
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  struct stat st {};
  const int seals = ::fcntl(own, F_GET_SEALS);
  if (::fstat(own, &st) != 0 || seals < 0 || (seals & kRequiredSeals) != kRequiredSeals ||
      st.st_size < off_t(kPixelOffset)) {
    ::close(own);
    return nullptr;
  }
  auto surface = map(own, std::size_t(st.st_size));
  if (!surface) ::close(own);
  return surface;
}

std::shared_ptr<IOSurface> IOSurface::map(int fd, std::size_t mappingSize) {
  void* mapping = ::mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) return nullptr;
  // The header was written by another party, which may still be writing it: take one copy of
  // the geometry and check and use only that, so what was checked is what is used.
  Description copy{};
  std::memcpy(&copy, &static_cast<const Header*>(mapping)->description, sizeof copy);
  const std::uint64_t pixelBytes =
      validPixelBytes(copy.width, copy.height, copy.bytesPerElement, copy.bytesPerRow);
  const std::uint32_t known = pixelFormatBytesPerElement(copy.pixelFormat);
  const bool valid = copy.magic == kMagic && copy.version == kVersion && pixelBytes != 0 &&
                     kPixelOffset + pixelBytes <= mappingSize &&
                     (known == 0 || known == copy.bytesPerElement);
  if (!valid) {
    ::munmap(mapping, mappingSize);
    return nullptr;
  }
  return std::shared_ptr<IOSurface>(new IOSurface(fd, mapping, mappingSize, copy));
}

int IOSurface::createFileDescriptor() const {
  return fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1;
}

void IOSurface::closeFileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IOReturn IOSurface::lock(IOSurfaceLockOptions options, std::uint32_t* seed) {
  if ((options & ~kIOSurfaceLockReadOnly) != 0) return kIOReturnBadArgument;
  {
    std::lock_guard guard(lockMutex_);
    if (options & kIOSurfaceLockReadOnly) {
      ++readLocks_;
    } else {
      ++writeLocks_;
    }
  }
  if (seed != nullptr) *seed = this->seed();
  return kIOReturnSuccess;
}

IOReturn IOSurface::unlock(IOSurfaceLockOptions options, std::uint32_t* seed) {
  if ((options & ~kIOSurfaceLockReadOnly) != 0) return kIOReturnBadArgument;
  {
    std::lock_guard guard(lockMutex_);
    if (options & kIOSurfaceLockReadOnly) {
      if (readLocks_ == 0) return kIOReturnNotLocked;
      --readLocks_;
    } else {
      if (writeLocks_ == 0) return kIOReturnNotLocked;
      --writeLocks_;
      header()->seed.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  if (seed != nullptr) *seed = this->seed();
  return kIOReturnSuccess;
}

std::uint32_t IOSurface::seed() const { return header()->seed.load(std::memory_order_acquire); }
