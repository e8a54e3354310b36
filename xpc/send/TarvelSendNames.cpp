#include <tarvel/send/TarvelSendNames.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

namespace {

// Without its trailing slashes, except a lone root slash.
std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string joinedComponent(std::string_view base, std::string_view component) {
  std::string joined(base);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += component;
  return joined;
}

std::mutex gLocalTimeMutex;

// Movie paths the Sends of this process have claimed; never emptied (one entry a Send).
std::mutex gClaimedMutex;
std::set<std::string>& claimedSendPaths() {
  static auto* claimed = new std::set<std::string>;
  return *claimed;
}

constexpr std::time_t kNoTestTime = static_cast<std::time_t>(-1);
std::atomic<std::time_t> gTestTime{kNoTestTime};

}  // namespace

std::string TarvelSendFolderForProject(const std::string& project) {
  std::string_view path = withoutTrailingSlashes(project);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    path = {};
  } else if (slash == 0) {
    path = path.substr(0, 1);
  } else {
    path = withoutTrailingSlashes(path.substr(0, slash));
  }
  return joinedComponent(path, "Tarvel Media");
}

std::string TarvelSendNameAt(std::time_t when) {
  std::tm local{};
  {
    // localtime_r need not look at TZ again after the first call; tzset makes it. tzset
    // replaces the zone it keeps, so two Sends setting up at once (two clips) take turns.
    std::lock_guard lock(gLocalTimeMutex);
    tzset();
    if (localtime_r(&when, &local) == nullptr) return "FCP Send ";
  }
  char text[96];
  std::snprintf(text, sizeof text, "FCP Send %04d%02d%02d-%02d%02d%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::string TarvelSendPathFor(const std::string& folder, const std::string& name) {
  return joinedComponent(withoutTrailingSlashes(folder), name + ".mov");
}

std::time_t TarvelSendClockNow() noexcept {
  const std::time_t test = gTestTime.load(std::memory_order_relaxed);
  return test != kNoTestTime ? test : std::time(nullptr);
}

void TarvelSetSendClockForTesting(std::optional<std::time_t> when) noexcept {
  gTestTime.store(when.value_or(kNoTestTime), std::memory_order_relaxed);
}

std::string TarvelClaimSendName(const std::string& folder, const std::string& base,
                                const std::vector<std::string>& comps) {
  std::lock_guard lock(gClaimedMutex);
  for (unsigned n = 1;; ++n) {
    const std::string name = n == 1 ? base : base + " " + std::to_string(n);
    const std::string path = TarvelSendPathFor(folder, name);
    std::error_code failure;
    // A path that cannot be looked at counts as free: the writer's own open then says why.
    const bool onDisk = std::filesystem::exists(std::filesystem::symlink_status(path, failure));
    if (onDisk || claimedSendPaths().count(path) != 0 ||
        std::find(comps.begin(), comps.end(), name) != comps.end()) {
      continue;
    }
    claimedSendPaths().insert(path);
    return name;
  }
}

std::string TarvelSendBaseName(const std::string& name) {
  const size_t space = name.rfind(' ');
  if (space == std::string::npos || space + 1 == name.size()) return name;
  const std::string_view suffix = std::string_view(name).substr(space + 1);
  const bool counted =
      suffix.size() <= 9 && suffix.front() != '0' &&
      std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
  // "FCP Send 20250304-090507" ends in digits too, but after a hyphen, not a space.
  return counted && suffix != "1" ? name.substr(0, space) : name;
}
