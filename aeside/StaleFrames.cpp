/*
 * Clears shared-memory files whose owning process has ended. reclaimStaleFrames lists a directory,
 * keeps the names that ownerOfName can read, and asks ownerState about each distinct owner.
 * Regular files of the current user whose owner is gone are unlinked and tallied, and describe
 * turns the tally into one line of text. Failures are passed over quietly: a directory that cannot
 * be opened gives an empty tally.
 */
#include <tarvel/aeside/StaleFrames.h>

#include <tarvel/aeside/ShmOwner.h>
#include <tarvel/fd/UniqueFd.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace aeside {
namespace {

struct Candidate {
  std::string name;
  ShmOwner owner;
};

// The names of ours in `dirFd`, read in full before any is removed.
std::vector<Candidate> candidates(int dirFd) {
  std::vector<Candidate> found;
  // closedir closes this duplicate, so the caller's dirFd stays open for the later stat and unlink
  // calls.
  UniqueFd listFd(::dup(dirFd));
  if (!listFd) return found;
  // fdopendir takes the descriptor over on success only.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listFd.get()), &::closedir);
  if (!dir) return found;
  (void)listFd.release();
  while (const dirent* entry = ::readdir(dir.get())) {
    if (const std::optional<ShmOwner> owner = ownerOfName(entry->d_name)) {
      found.push_back({entry->d_name, *owner});
    }
  }
  return found;
}

}  // namespace

ReclaimedFrames reclaimStaleFrames(const std::filesystem::path& dir) {
  ReclaimedFrames reclaimed;
  const UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return reclaimed;
  const int dirFd = directory.get();
  const uid_t user = ::geteuid();
  const ShmOwner self = ShmOwner::self();
  std::map<std::pair<pid_t, uint64_t>, bool> gone;  // each owner asked once
  std::set<std::pair<dev_t, ino_t>> counted;        // a cached frame and its links: one file
  std::set<pid_t> owners;
  for (const Candidate& candidate : candidates(dirFd)) {
    // The start time is part of the key, so two owners that had the same pid at different times
    // get separate answers.
    const std::pair<pid_t, uint64_t> key{candidate.owner.pid, candidate.owner.startTime};
    auto known = gone.find(key);
    if (known == gone.end()) {
      const bool isGone =
          !(candidate.owner == self) && ownerState(candidate.owner) == OwnerState::Gone;
      known = gone.emplace(key, isGone).first;
    }
    if (!known->second) continue;
    struct stat status {};
    // The stat comes before the unlink because the size is needed afterwards. A symbolic link is
    // not followed, so it fails the regular-file test below.
    if (::fstatat(dirFd, candidate.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(status.st_mode) || status.st_uid != user) continue;
    // Another stand-in starting at the same moment may have removed it first.
    if (::unlinkat(dirFd, candidate.name.c_str(), 0) != 0) continue;
    ++reclaimed.objects;
    // Names that are hard links share device and inode: three names of one 8 MiB file count as 3
    // objects but 8 MiB.
    if (counted.insert({status.st_dev, status.st_ino}).second) {
      reclaimed.bytes += static_cast<uint64_t>(status.st_size);
    }
    owners.insert(candidate.owner.pid);
  }
  reclaimed.owners.assign(owners.begin(), owners.end());
  return reclaimed;
}

std::string describe(const ReclaimedFrames& reclaimed) {
  char size[32];
  // 1572864 bytes print as "1.5 MiB".
  std::snprintf(size, sizeof size, "%.1f MiB", static_cast<double>(reclaimed.bytes) / (1 << 20));
  std::string line = "reclaimed " + std::to_string(reclaimed.objects) + " shared-memory " +
                     (reclaimed.objects == 1 ? "object (" : "objects (") + size +
                     ") of stand-ins that no longer run (pid ";
  for (size_t i = 0; i < reclaimed.owners.size(); ++i) {
    if (i > 0) line += ", ";
    line += std::to_string(reclaimed.owners[i]);
  }
  return line + ")";
}

}  // namespace aeside
