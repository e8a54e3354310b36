/*
 * Sets up what one server's workers share. The constructor draws the identifiers, then ties the
 * parts together: the cache gets its buffers' private names from `names`, and a revision change in
 * the catalog drops older frames from the cache.
 */
#include "ServerState.h"

#include <chrono>
#include <filesystem>
#include <random>

namespace aeside {
namespace {

uint64_t newSession() {
  std::random_device device;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::mt19937_64 mix((uint64_t{device()} << 32) ^ device() ^ static_cast<uint64_t>(now));
  // Kept within 53 bits so that every JSON reader holds it exactly.
  uint64_t session = 0;
  while (session == 0) session = mix() & ((uint64_t{1} << 53) - 1);
  return session;
}

// Counts from 1 and is atomic, so servers in one process get different serials and hence different
// name prefixes.
uint64_t nextServerSerial() {
  static std::atomic<uint64_t> serial{0};
  return ++serial;
}

std::string absoluteProject(const std::string& path) {
  if (path.empty()) return {};
  return std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace

// Members initialise in the header's order, not this list's: `options` comes first because later
// ones read it, and `names` needs `owner` and `serial`. Destruction runs in reverse, so cache and
// catalog go before the names they use.
ServerState::ServerState(ServerOptions given)
    : options(std::move(given)),
      projectPath(absoluteProject(options.projectPath)),
      session(newSession()),
      policy(options.shm),
      owner(ShmOwner::self()),
      serial(nextServerSerial()),
      names(sharedNamePrefix(owner, serial), cacheNamePrefix(owner, serial)),
      cache(options.cacheBytes,
            [this](size_t bytes, std::string* error) {
              return FrameBuffer::create(bytes, names.anchorName(), error);
            }),
      catalog(projectPath, [this](const std::string& comp, uint64_t revision) {
        cache.dropOlder(comp, revision);
        log("revision of \"" + comp + "\" is now " + std::to_string(revision));
      }) {}

void ServerState::log(const std::string& line) const {
  if (options.log) options.log(line);
}

}  // namespace aeside
