#include <tarvel/aeside/ShmOwner.h>

#include <tarvel/fd/UniqueFd.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

namespace aeside {
namespace {

constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kSharedStem = "tarvel.";
constexpr std::string_view kCacheStem = "tarvel-cache.";
// uint64 max is 13 digits in base 36.
constexpr size_t kMaxDigits = 13;

std::optional<uint64_t> parseBase36(std::string_view text) {
  if (text.empty() || text.size() > kMaxDigits) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    const size_t digit = kDigits.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    if (value > (UINT64_MAX - digit) / 36) return std::nullopt;
    value = value * 36 + digit;
  }
  return value;
}

bool allBase36(std::string_view text) {
  return !text.empty() && text.find_first_not_of(kDigits) == std::string_view::npos;
}

enum class StatRead { Ok, NoProcess, Unreadable };

// Field 22 of /proc/<pid>/stat. The command name (field 2) is in parentheses and may hold
// spaces and parentheses itself, so the fields are counted from the last ')'.
StatRead readStartTime(pid_t pid, uint64_t& startTime) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT || errno == ESRCH ? StatRead::NoProcess : StatRead::Unreadable;
  char buffer[1024];
  size_t length = 0;
  int readError = 0;
  while (length < sizeof buffer) {
    const ssize_t n = ::read(fd.get(), buffer + length, sizeof buffer - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readError = errno;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  // A process that ended between the open and the read leaves an empty file or ESRCH.
  if (length == 0) {
    return readError == 0 || readError == ESRCH ? StatRead::NoProcess : StatRead::Unreadable;
  }
  const std::string_view text(buffer, length);
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return StatRead::Unreadable;
  // After ") " come field 3 (state), 4, ... 22.
  size_t at = close + 1;
  for (int field = 3; field < 22; ++field) {
    at = text.find(' ', at + 1);
    if (at == std::string_view::npos) return StatRead::Unreadable;
  }
  const char* first = text.data() + at + 1;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, startTime);
  if (error != std::errc() || end == first) return StatRead::Unreadable;
  return StatRead::Ok;
}

std::string namePrefix(std::string_view stem, const ShmOwner& owner, uint64_t server) {
  return "/" + std::string(stem) + ownerTag(owner) + "." + base36(server) + ".";
}

}  // namespace

ShmOwner ShmOwner::self() {
  ShmOwner owner;
  owner.pid = ::getpid();
  owner.startTime = processStartTime(owner.pid).value_or(0);
  return owner;
}

std::optional<uint64_t> processStartTime(pid_t pid) {
  uint64_t startTime = 0;
  if (readStartTime(pid, startTime) != StatRead::Ok) return std::nullopt;
  return startTime;
}

OwnerState ownerState(const ShmOwner& owner) {
  if (owner.pid <= 0) return OwnerState::Unknown;
  uint64_t startTime = 0;
  switch (readStartTime(owner.pid, startTime)) {
    case StatRead::Ok:
      return startTime == owner.startTime ? OwnerState::Running : OwnerState::Gone;
    case StatRead::NoProcess:
      return OwnerState::Gone;
    case StatRead::Unreadable:
      return OwnerState::Unknown;
  }
  return OwnerState::Unknown;
}

std::string base36(uint64_t value) {
  std::string digits;
  do {
    digits.push_back(kDigits[value % 36]);
    value /= 36;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string ownerTag(const ShmOwner& owner) {
  return base36(static_cast<uint64_t>(owner.pid)) + "-" + base36(owner.startTime);
}

std::string sharedNamePrefix(const ShmOwner& owner, uint64_t server) {
  return namePrefix(kSharedStem, owner, server);
}

std::string cacheNamePrefix(const ShmOwner& owner, uint64_t server) {
  return namePrefix(kCacheStem, owner, server);
}

std::optional<ShmOwner> ownerOfName(std::string_view name) {
  if (name.starts_with(kCacheStem)) {
    name.remove_prefix(kCacheStem.size());
  } else if (name.starts_with(kSharedStem)) {
    name.remove_prefix(kSharedStem.size());
  } else {
    return std::nullopt;
  }
  // <pid>-<start>.<server>.<n>; a padded name (a fault setting) has more digits in <n>.
  const size_t dash = name.find('-');
  const size_t dot = name.find('.');
  if (dash == std::string_view::npos || dot == std::string_view::npos || dash > dot) {
    return std::nullopt;
  }
  const auto pid = parseBase36(name.substr(0, dash));
  const auto start = parseBase36(name.substr(dash + 1, dot - dash - 1));
  const std::string_view rest = name.substr(dot + 1);
  const size_t split = rest.find('.');
  if (!pid || !start || *pid == 0 || *pid > static_cast<uint64_t>(INT32_MAX) ||
      split == std::string_view::npos || !allBase36(rest.substr(0, split)) ||
      !allBase36(rest.substr(split + 1))) {
    return std::nullopt;
  }
  return ShmOwner{static_cast<pid_t>(*pid), *start};
}

}  // namespace aeside
