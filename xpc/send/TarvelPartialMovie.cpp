#include <tarvel/send/TarvelPartialMovie.h>

#include <tarvel/process/ProcessOwner.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace {

constexpr std::string_view kSuffix = ".partial";

}  // namespace

std::string TarvelPartialMoviePath(const std::string& moviePath) {
  const std::filesystem::path path(moviePath);
  static const std::string owner = Tarvel::ownerTag(Tarvel::ProcessOwner::self());
  return (path.parent_path() /
          ("." + path.filename().string() + "." + owner + std::string(kSuffix)))
      .string();
}

int TarvelPublishMovie(const std::string& partial, const std::string& moviePath) {
  if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, moviePath.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: a second link fails when the name is taken.
  if (::link(partial.c_str(), moviePath.c_str()) != 0) return errno;
  (void)::unlink(partial.c_str());
  return 0;
}

std::size_t TarvelReclaimPartialMovies(const std::string& folder) {
  std::size_t removed = 0;
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator(folder, failure)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".") || !name.ends_with(kSuffix)) continue;
    // ".NAME.mov.<pid>-<start>.partial": the owner is between the last two dots.
    const std::string_view stem = std::string_view(name).substr(0, name.size() - kSuffix.size());
    const std::size_t dot = stem.rfind('.');
    if (dot == std::string_view::npos) continue;
    const auto owner = Tarvel::ownerOfTag(stem.substr(dot + 1));
    // An owner that has ended writes no more, reaped or not.
    if (!owner ||
        Tarvel::ownerState(*owner, Tarvel::Zombies::AreGone) != Tarvel::OwnerState::Gone) {
      continue;
    }
    std::error_code ignored;
    if (std::filesystem::remove(entry.path(), ignored)) ++removed;
  }
  return removed;
}
