/*
 * Locates the running executable through the /proc/self/exe link and builds paths to its
 * neighbours.
 */
#include <tarvel/process/OwnProgram.h>

#include <system_error>

namespace Tarvel {

std::filesystem::path ownProgramFolder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  // A failed lookup yields an empty path, not an exception.
  if (error) return {};
  return self.parent_path();
}

std::string programBesideThisOne(const std::string& name) {
  const std::filesystem::path folder = ownProgramFolder();
  return folder.empty() ? name : (folder / name).string();
}

}  // namespace Tarvel
