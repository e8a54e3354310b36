// The comps the server knows: those of the project file and those built through create-comp,
// with one revision per comp name. A name's revision rises whenever what defines its comps
// changes: its entry in the project file, its media file on disk, a comp created under that
// name, or an explicit bump. Revisions start at 1 and never go back, also across a comp that
// leaves the project and comes back.
// Thread-safe: one lock guards everything; no file is read while it is held, except the
// stat() calls of the change check.
#pragma once

#include <tarvel/aeside/LinkServer.h>
#include <tarvel/aeside/ProjectFile.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aeside {

class CompCatalog {
 public:
  // Called (outside the lock) with each name whose revision rose, and its new revision.
  using OnBump = std::function<void(const std::string& comp, uint64_t revision)>;

  CompCatalog(std::filesystem::path projectFile, OnBump onBump);

  // Reads the project file. On failure nothing changes and the reason is kept and returned.
  [[nodiscard]] bool reload(std::string* error);
  // Whether the project file or a media file differs from when it was last read (stat only).
  bool filesChanged() const;

  enum class Find { Found, NotFound, Ambiguous };
  Find find(std::string_view name, CompInfo* out) const;
  std::vector<CompInfo> list() const;
  std::optional<uint64_t> revision(std::string_view name) const;

  [[nodiscard]] bool bump(std::string_view name);  // false when there is no such comp
  void bumpAll();
  void addCreated(CompInfo comp);

  std::string lastError() const;
  const std::filesystem::path& projectFile() const { return projectFile_; }

 private:
  struct Stamp {
    bool exists = false;
    int64_t mtimeNs = 0;
    int64_t size = 0;
    uint64_t inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stampOf(const std::string& path);
  // Recomputes every name's fingerprint and raises the revision of those that changed.
  // Returns the raised (name, revision) pairs. Lock held.
  std::vector<std::pair<std::string, uint64_t>> refingerprintLocked();
  void notify(const std::vector<std::pair<std::string, uint64_t>>& bumped) const;

  const std::filesystem::path projectFile_;
  const OnBump onBump_;
  mutable std::mutex mutex_;
  std::vector<CompDef> fileComps_;
  std::vector<CompDef> created_;
  std::map<std::string, uint64_t, std::less<>> revisions_;
  std::map<std::string, std::string, std::less<>> fingerprints_;
  std::map<std::string, Stamp> stamps_;  // project file and media files as last read
  std::string lastError_;
};

}  // namespace aeside
