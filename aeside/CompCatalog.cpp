/*
 * Keeps the list of known comps and raises a comp name's revision when its definition or media
 * file changes. reload and addCreated change the list and then call refingerprintLocked, which
 * compares a text fingerprint per name with the previous one. bump and bumpAll raise revisions
 * directly. Each of these collects the raised names under the lock and passes them to notify after
 * releasing it, so the callback may call back into the catalog.
 */
#include "CompCatalog.h"

#include <sys/stat.h>

namespace aeside {

CompCatalog::CompCatalog(std::filesystem::path projectFile, OnBump onBump)
    : projectFile_(std::move(projectFile)), onBump_(std::move(onBump)) {}

// A file that cannot be read by stat gives the default stamp with exists false, so vanishing and
// reappearing both count as changes.
CompCatalog::Stamp CompCatalog::stampOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {};
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005.
  return {true, static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
          static_cast<int64_t>(status.st_size), static_cast<uint64_t>(status.st_ino)};
}

// On failure the old comps stay, but the new project stamp is still stored, so filesChanged does
// not report the same broken file again until it is edited. Media files are stamped anew in both
// cases, so revisions can rise even then. An empty project path succeeds without doing anything.
bool CompCatalog::reload(std::string* error) {
  if (projectFile_.empty()) return true;
  // Stamp before reading: an edit that lands during the read is seen by the next check.
  const Stamp projectStamp = stampOf(projectFile_.string());
  std::vector<CompDef> comps;
  std::string reason;
  const bool ok = loadProjectFile(projectFile_, comps, &reason);

  std::vector<std::pair<std::string, uint64_t>> bumped;
  {
    std::lock_guard lock(mutex_);
    stamps_[projectFile_.string()] = projectStamp;
    if (ok) {
      fileComps_ = std::move(comps);
      lastError_.clear();
    } else {
      lastError_ = reason;
    }
    bumped = refingerprintLocked();
  }
  notify(bumped);
  if (!ok && error != nullptr) *error = reason;
  return ok;
}

bool CompCatalog::filesChanged() const {
  std::map<std::string, Stamp> seen;
  {
    std::lock_guard lock(mutex_);
    // Works on a copy so that the stat calls run without the lock.
    seen = stamps_;
  }
  for (const auto& [path, stamp] : seen) {
    if (!(stampOf(path) == stamp)) return true;
  }
  return false;
}

// Builds a fresh fingerprint for each name from all comps that carry it, so two comps with one
// name share a fingerprint and a revision. The stamp table is rebuilt too, which drops media files
// no comp uses any more.
std::vector<std::pair<std::string, uint64_t>> CompCatalog::refingerprintLocked() {
  std::map<std::string, std::string, std::less<>> prints;
  std::map<std::string, Stamp> stamps;
  // Carried over instead of taken anew: a fresh stamp here would hide an edit of the project file
  // that reload has not read yet.
  if (!projectFile_.empty()) stamps[projectFile_.string()] = stamps_[projectFile_.string()];
  auto add = [&](const CompDef& def, const char* origin) {
    std::string& print = prints[def.info.name];
    print += origin;
    print += def.entry;
    if (!def.info.mediaPath.empty()) {
      const Stamp stamp = stampOf(def.info.mediaPath);
      stamps[def.info.mediaPath] = stamp;
      print += "|" + std::to_string(stamp.mtimeNs) + "," + std::to_string(stamp.size) + "," +
               std::to_string(stamp.inode);
    }
    print += '\n';
  };
  for (const CompDef& def : fileComps_) add(def, "file:");
  for (const CompDef& def : created_) add(def, "created:");

  // The first fill gives its names revision 1 without announcing them, since nothing known has
  // changed.
  const bool first = fingerprints_.empty() && revisions_.empty();
  std::vector<std::pair<std::string, uint64_t>> bumped;
  for (const auto& [name, print] : prints) {
    auto known = fingerprints_.find(name);
    uint64_t& revision = revisions_[name];
    // Zero means the name was never seen, because operator[] has just created the entry.
    if (revision == 0) {
      revision = 1;
      if (!first) bumped.emplace_back(name, revision);
    } else if (known == fingerprints_.end() || known->second != print) {
      // A name missing from the old fingerprints but present in revisions_ has left and come back.
      // If it left at revision 3 it returns at 4, which is why entries of revisions_ are not
      // removed.
      ++revision;
      bumped.emplace_back(name, revision);
    }
  }
  fingerprints_ = std::move(prints);
  stamps_ = std::move(stamps);
  return bumped;
}

void CompCatalog::notify(const std::vector<std::pair<std::string, uint64_t>>& bumped) const {
  if (!onBump_) return;
  for (const auto& [name, revision] : bumped) onBump_(name, revision);
}

// Counts matches over both lists, and out is written only when there is exactly one.
CompCatalog::Find CompCatalog::find(std::string_view name, CompInfo* out) const {
  std::lock_guard lock(mutex_);
  const CompDef* match = nullptr;
  int count = 0;
  for (const auto* list : {&fileComps_, &created_}) {
    for (const CompDef& def : *list) {
      if (def.info.name == name) {
        match = &def;
        ++count;
      }
    }
  }
  if (count == 0) return Find::NotFound;
  if (count > 1) return Find::Ambiguous;
  if (out != nullptr) {
    *out = match->info;
    auto revision = revisions_.find(name);
    out->revision = revision != revisions_.end() ? revision->second : 1;
  }
  return Find::Found;
}

std::vector<CompInfo> CompCatalog::list() const {
  std::lock_guard lock(mutex_);
  std::vector<CompInfo> comps;
  for (const auto* source : {&fileComps_, &created_}) {
    for (const CompDef& def : *source) {
      CompInfo info = def.info;
      auto revision = revisions_.find(info.name);
      info.revision = revision != revisions_.end() ? revision->second : 1;
      comps.push_back(std::move(info));
    }
  }
  return comps;
}

std::optional<uint64_t> CompCatalog::revision(std::string_view name) const {
  std::lock_guard lock(mutex_);
  // Asks fingerprints_, not revisions_, because revisions_ also remembers names that have left.
  if (fingerprints_.find(name) == fingerprints_.end()) return std::nullopt;
  auto revision = revisions_.find(name);
  return revision != revisions_.end() ? revision->second : 1;
}

bool CompCatalog::bump(std::string_view name) {
  std::vector<std::pair<std::string, uint64_t>> bumped;
  {
    std::lock_guard lock(mutex_);
    if (fingerprints_.find(name) == fingerprints_.end()) return false;
    auto revision = revisions_.find(name);
    // The iterator is valid without a check: refingerprintLocked gives each fingerprinted name an
    // entry in revisions_.
    bumped.emplace_back(std::string(name), ++revision->second);
  }
  notify(bumped);
  return true;
}

void CompCatalog::bumpAll() {
  std::vector<std::pair<std::string, uint64_t>> bumped;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, print] : fingerprints_) {
      bumped.emplace_back(name, ++revisions_[name]);
    }
  }
  notify(bumped);
}

void CompCatalog::addCreated(CompInfo comp) {
  std::vector<std::pair<std::string, uint64_t>> bumped;
  {
    std::lock_guard lock(mutex_);
    CompDef def;
    // The entry holds the properties that define the comp, for example "A|/m|1920x1080|24/1|48|0",
    // where the last number is its position among the created comps. A second comp under the same
    // name lengthens the shared fingerprint, so the revision rises and find reports the name as
    // ambiguous.
    def.entry = comp.name + "|" + comp.mediaPath + "|" + std::to_string(comp.width) + "x" +
                std::to_string(comp.height) + "|" + std::to_string(comp.frameRateNum) + "/" +
                std::to_string(comp.frameRateDen) + "|" + std::to_string(comp.frameCount) + "|" +
                std::to_string(created_.size());
    comp.created = true;
    def.info = std::move(comp);
    created_.push_back(std::move(def));
    bumped = refingerprintLocked();
  }
  notify(bumped);
}

std::string CompCatalog::lastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

}  // namespace aeside
