/*
 * Joins program names to a folder looked up afresh on each call, without checking that either
 * exists.
 */
#include <tarvel/testing/BuiltPrograms.h>

#include <tarvel/process/OwnProgram.h>

#include <cstdlib>

namespace Tarvel::Testing {

std::filesystem::path builtProgramsFolder() {
  const char* named = std::getenv("TARVEL_BIN_DIR");
  // An empty value counts as unset, else programs would resolve against the working directory.
  if (named != nullptr && *named != '\0') return named;
  return Tarvel::ownProgramFolder();
}

std::string builtProgram(const std::string& program) {
  return (builtProgramsFolder() / program).string();
}

}  // namespace Tarvel::Testing
