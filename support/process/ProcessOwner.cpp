/*
 * Identifies a process by pid and start time, checks whether it still exists, and turns the pair
 * into a short text tag and back. Every check reads /proc afresh and keeps "no such process" apart
 * from "could not tell", so that an unreadable /proc is not reported as a process that has gone.
 * Tags with a positive pid survive the round trip.
 */
#include <tarvel/process/ProcessOwner.h>

#include <tarvel/fd/UniqueFd.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>

namespace Tarvel {
namespace {

constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
// uint64 max is 13 digits in base 36.
constexpr size_t kMaxDigits = 13;

enum class StatRead { Ok, NoProcess, Unreadable };

// Field 22 of /proc/<pid>/stat. The command name (field 2) is in parentheses and may hold
// spaces and parentheses itself, so the fields are counted from the last ')'.
StatRead readStartTime(pid_t pid, uint64_t& startTime, char* state = nullptr) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT || errno == ESRCH ? StatRead::NoProcess : StatRead::Unreadable;
  char buffer[1024];
  size_t length = 0;
  int readError = 0;
  // A read may return only part of the text, so it repeats until end of file, an error or a full
  // buffer. An error matters below only if nothing was read.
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
  // Field 3, the process's state, is the one letter after ") ".
  if (state != nullptr && close + 2 < text.size()) *state = text[close + 2];
  // Starts on the space before field 3; each of the 19 steps moves to the next space, ending on
  // the one before field 22.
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

}  // namespace

ProcessOwner ProcessOwner::self() {
  ProcessOwner owner;
  owner.pid = ::getpid();
  owner.startTime = processStartTime(owner.pid).value_or(0);
  return owner;
}

std::optional<uint64_t> processStartTime(pid_t pid) {
  uint64_t startTime = 0;
  if (readStartTime(pid, startTime) != StatRead::Ok) return std::nullopt;
  return startTime;
}

OwnerState ownerState(const ProcessOwner& owner, Zombies zombies) {
  if (owner.pid <= 0) return OwnerState::Unknown;
  uint64_t startTime = 0;
  char state = 0;
  switch (readStartTime(owner.pid, startTime, &state)) {
    case StatRead::Ok:
      // Compared before the zombie test, because with another start time the state letter belongs
      // to a different process.
      if (startTime != owner.startTime) return OwnerState::Gone;
      return zombies == Zombies::AreGone && state == 'Z' ? OwnerState::Gone : OwnerState::Running;
    case StatRead::NoProcess:
      return OwnerState::Gone;
    case StatRead::Unreadable:
      return OwnerState::Unknown;
  }
  return OwnerState::Unknown;
}

std::string base36(uint64_t value) {
  std::string digits;
  // Runs at least once so that 0 becomes "0". Digits come out lowest first, hence the reversal: 71
  // = 1 * 36 + 35 gives "1z".
  do {
    digits.push_back(kDigits[value % 36]);
    value /= 36;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::optional<uint64_t> parseBase36(std::string_view text) {
  if (text.empty() || text.size() > kMaxDigits) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    const size_t digit = kDigits.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    // Tests before multiplying, since unsigned overflow would wrap silently. The length limit
    // alone is not enough: thirteen "z" pass it but exceed uint64.
    if (value > (UINT64_MAX - digit) / 36) return std::nullopt;
    value = value * 36 + digit;
  }
  return value;
}

std::string ownerTag(const ProcessOwner& owner) {
  // Pid 100 with start time 71 gives "2s-1z".
  return base36(static_cast<uint64_t>(owner.pid)) + "-" + base36(owner.startTime);
}

std::optional<ProcessOwner> ownerOfTag(std::string_view tag) {
  const size_t dash = tag.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = parseBase36(tag.substr(0, dash));
  // Any second dash stays in this part and is refused, as it is no base-36 digit; an empty half is
  // refused too.
  const auto start = parseBase36(tag.substr(dash + 1));
  if (!pid || !start || *pid == 0 || *pid > static_cast<uint64_t>(INT32_MAX)) return std::nullopt;
  return ProcessOwner{static_cast<pid_t>(*pid), *start};
}

}  // namespace Tarvel
