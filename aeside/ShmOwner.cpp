/*
 * Builds the prefixes of shared-memory names and reads the owner back out of a full name. Both
 * directions rely on the same stems, dots and base-36 digits, so a change to namePrefix() needs a
 * matching one in ownerOfName().
 */
#include <tarvel/aeside/ShmOwner.h>

#include <cstdint>

namespace aeside {
namespace {

constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kSharedStem = "tarvel.";
constexpr std::string_view kCacheStem = "tarvel-cache.";

bool allBase36(std::string_view text) {
  return !text.empty() && text.find_first_not_of(kDigits) == std::string_view::npos;
}

std::string namePrefix(std::string_view stem, const ShmOwner& owner, uint64_t server) {
  return "/" + std::string(stem) + ownerTag(owner) + "." + base36(server) + ".";
}

}  // namespace

std::string sharedNamePrefix(const ShmOwner& owner, uint64_t server) {
  return namePrefix(kSharedStem, owner, server);
}

std::string cacheNamePrefix(const ShmOwner& owner, uint64_t server) {
  return namePrefix(kCacheStem, owner, server);
}

// Expects the name without the slash that namePrefix() puts in front; with it, neither stem
// matches.
std::optional<ShmOwner> ownerOfName(std::string_view name) {
  // The stems cannot be confused, since they differ at the seventh character, '-' against '.'.
  if (name.starts_with(kCacheStem)) {
    name.remove_prefix(kCacheStem.size());
  } else if (name.starts_with(kSharedStem)) {
    name.remove_prefix(kSharedStem.size());
  } else {
    return std::nullopt;
  }
  // <pid>-<start>.<server>.<n>; a padded name (a fault setting) has more digits in <n>.
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::optional<ShmOwner> owner = Tarvel::ownerOfTag(name.substr(0, dot));
  const std::string_view rest = name.substr(dot + 1);
  const size_t split = rest.find('.');
  // After the tag, "1.2k" passes as server "1" and number "2k"; "1.", "1.2K" and "1.2.3" are
  // refused, because an empty part, a capital or another dot is not base 36 here.
  if (!owner || split == std::string_view::npos || !allBase36(rest.substr(0, split)) ||
      !allBase36(rest.substr(split + 1))) {
    return std::nullopt;
  }
  return owner;
}

}  // namespace aeside
