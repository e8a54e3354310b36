#include <tarvel/send/TarvelSendNames.h>

#include <atomic>
#include <cstdio>
#include <string_view>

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
  // localtime_r need not look at TZ again after the first call; tzset makes it.
  tzset();
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return "FCP Send ";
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
