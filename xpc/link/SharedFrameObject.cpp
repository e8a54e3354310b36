#include "SharedFrameObject.h"

#include <tarvel/wire/LinkLimits.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace Tarvel {

UniqueFd openSharedFrameObject(std::string_view name, uint64_t size) noexcept {
  if (name.empty() || name.size() > kLinkMaxShmName || name.front() != '/') return {};
  // Zero-terminated in place; the system sees the name up to its first zero byte.
  char cName[kLinkMaxShmName + 1] = {};
  std::memcpy(cName, name.data(), name.size());

  UniqueFd object(::shm_open(cName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!object) return {};
  ::shm_unlink(cName);

  struct stat status {};
  if (::fstat(object.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  if (status.st_uid != ::geteuid() || status.st_size < 0 ||
      static_cast<uint64_t>(status.st_size) < size) {
    return {};
  }
  if (size == 0) return {};  // no object serves an empty frame
  return object;
}

}  // namespace Tarvel
