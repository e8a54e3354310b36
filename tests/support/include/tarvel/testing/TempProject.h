// A project file of the After Effects stand-in in a fresh temporary folder (a TempDir), removed
// with everything in it when its owner goes.
#pragma once

#include <tarvel/testing/TempDir.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace Tarvel::Testing {

class TempProject {
 public:
  // Writes `json` (the stand-in's sample project when empty) as <dir>/project.json. Null with a
  // reason on failure.
  [[nodiscard]] static std::unique_ptr<TempProject> create(std::string_view json = {},
                                                           std::string* error = nullptr);
  TempProject(const TempProject&) = delete;
  TempProject& operator=(const TempProject&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::filesystem::path& file() const { return file_; }
  // Replaces the file's content in one step (written beside it, then renamed), so that the
  // stand-in's watch never reads half a file.
  [[nodiscard]] bool rewrite(std::string_view json, std::string* error = nullptr);

 private:
  TempProject() = default;
  TempDir dir_{"tarvel-ae"};
  std::filesystem::path file_;
};

}  // namespace Tarvel::Testing

// The stand-in's tests, benchmarks and the effect's tests know it by this name.
namespace aeside {
using Tarvel::Testing::TempProject;
}  // namespace aeside
