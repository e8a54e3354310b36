/*
 * Makes the memory that frames are rendered into and gives clients names for it. share() first
 * tries a hard link to the buffer's own file, which linkSource() names on first use, and otherwise
 * fills a new object with a copy. Each name handed out is put on a list that remember() prunes and
 * removeAll() empties, while a buffer's private name is removed by its destructor.
 */
#include "SharedFrames.h"

#include <tarvel/aeside/ShmOwner.h>
#include <tarvel/aeside/StaleFrames.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace aeside {
namespace {

constexpr auto kUnclaimedLifetime = std::chrono::seconds(60);
constexpr uid_t kForeignUser = 65534;  // nobody

// Reads errno, so call it before anything else can change that.
std::string systemText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// pwrite may take fewer bytes than asked, so the loop advances by what was written: 4 of 10 leaves
// 6 at offset 4. A result of zero counts as failure, since retrying could loop forever.
bool writeAll(int fd, std::span<const std::byte> bytes) {
  off_t offset = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += n;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Tries an unnamed file, then a named object, then plain memory; only failing to open leads to the
// next kind, while a failed resize or map ends the attempt. `bytes` must be above zero, because
// mmap refuses an empty mapping. On an early return the half-built frame's destructor cleans up.
std::shared_ptr<FrameBuffer> FrameBuffer::create(size_t bytes, const std::string& fallbackName,
                                                 std::string* error) {
  std::shared_ptr<FrameBuffer> frame(new FrameBuffer);
  frame->bytes_ = bytes;
  UniqueFd fd(::open(kShmDir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) {
    fd.reset(::shm_open(fallbackName.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
    // Recorded only after O_EXCL has succeeded: the destructor unlinks `name_`, and a name that
    // already existed belongs to another object.
    if (fd) frame->name_ = fallbackName;
  }
  if (fd) {
    frame->fd_ = std::move(fd);
    const int file = frame->fd_.get();
    if (::ftruncate(file, static_cast<off_t>(bytes)) != 0) {
      if (error != nullptr) *error = systemText("frame object size");
      return nullptr;
    }
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (data == MAP_FAILED) {
      if (error != nullptr) *error = systemText("frame object map");
      return nullptr;
    }
    frame->data_ = data;
    return frame;
  }
  // No shared memory at all: plain memory, shared by copying.
  void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) {
    if (error != nullptr) *error = systemText("frame memory");
    return nullptr;
  }
  frame->data_ = data;
  return frame;
}

std::string FrameBuffer::linkSource(const std::function<std::string()>& makeAnchor,
                                    std::string* error) const {
  if (!fd_) return {};
  // Workers may share one cached frame at once; under the lock the first makes the anchor and the
  // others find it.
  std::lock_guard lock(nameMutex_);
  if (name_.empty()) {
    const std::string anchor = makeAnchor();
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    const std::string path = std::string(kShmDir) + anchor;
    // AT_SYMLINK_FOLLOW makes the link point to the open file itself and not to the /proc entry.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (error != nullptr) *error = systemText(("naming the frame " + anchor).c_str());
      return {};
    }
    name_ = anchor;
  }
  return std::string(kShmDir) + name_;
}

// Only the private name goes here. A client's link or mapping is independent of it and keeps the
// pages alive.
FrameBuffer::~FrameBuffer() {
  if (data_ != nullptr) ::munmap(data_, bytes_);
  if (!name_.empty()) ::shm_unlink(name_.c_str());
}

SharedNames::SharedNames(std::string prefix, std::string anchorPrefix)
    : prefix_(std::move(prefix)), anchorPrefix_(std::move(anchorPrefix)) {}

std::string SharedNames::anchorName() {
  std::lock_guard lock(mutex_);
  return anchorPrefix_ + base36(++anchors_);
}

SharedNames::~SharedNames() { removeAll(); }

std::string SharedNames::nextName(size_t nameLength) {
  std::string name;
  {
    std::lock_guard lock(mutex_);
    name = prefix_ + base36(++counter_);
  }
  // Padding never shortens: a name already at or over `nameLength` stays as it is. The 'x' is a
  // base-36 digit, so ownerOfName() still accepts the padded name.
  if (name.size() < nameLength) name.append(nameLength - name.size(), 'x');
  return name;
}

// Pruning happens only when a name is added, so an expired one stays until the next share or
// removeAll(). Unlinking a name the client has already removed merely fails, and that result is
// ignored.
void SharedNames::remember(const std::string& name) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // Names that no client claimed in time are not going to be claimed.
  std::erase_if(names_, [&](const auto& entry) {
    if (now - entry.second < kUnclaimedLifetime) return false;
    ::shm_unlink(entry.first.c_str());
    return true;
  });
  names_.emplace_back(name, now);
}

std::optional<std::string> SharedNames::share(const FrameBuffer& frame, Oddity oddity,
                                              size_t nameLength, std::string* error) {
  const std::string name = nextName(nameLength);
  const std::string path = std::string(kShmDir) + name;
  if (oddity == Oddity::None && frame.fd() >= 0) {
    // No reason is asked for, because a failure here falls through to the copy below, which
    // reports its own.
    const std::string source = frame.linkSource([this] { return anchorName(); }, nullptr);
    if (!source.empty() && ::link(source.c_str(), path.c_str()) == 0) {
      remember(name);
      return name;
    }
  }
  // A fresh object under the name, with a copy (or, for the odd objects, what they need).
  const UniqueFd fd(::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) {
    if (error != nullptr) *error = systemText(("shm_open " + name).c_str());
    return std::nullopt;
  }
  // Remembered before it is filled, so that a name whose filling fails is still removed later.
  remember(name);
  const size_t bytes =
      oddity == Oddity::TooSmall && frame.bytes() > 0 ? frame.bytes() - 1 : frame.bytes();
  // Growing a new object fills it with zeros, which is all that ForeignOwner needs; its fchown
  // fails without the privilege to give files away.
  bool ok = ::ftruncate(fd.get(), static_cast<off_t>(bytes)) == 0;
  if (ok && oddity == Oddity::ForeignOwner) {
    ok = ::fchown(fd.get(), kForeignUser, kForeignUser) == 0;
  } else if (ok) {
    ok = writeAll(fd.get(), frame.contents().first(bytes));
  }
  if (!ok && error != nullptr) *error = systemText(("filling " + name).c_str());
  if (!ok) return std::nullopt;
  return name;
}

void SharedNames::removeAll() {
  std::lock_guard lock(mutex_);
  for (const auto& entry : names_) ::shm_unlink(entry.first.c_str());
  names_.clear();
}

}  // namespace aeside
