#include <tarvel/testing/TempProject.h>

#include <tarvel/aeside/SampleProject.h>

#include <unistd.h>

#include <exception>
#include <fstream>
#include <system_error>

namespace Tarvel::Testing {

std::unique_ptr<TempProject> TempProject::create(std::string_view json, std::string* error) {
  std::unique_ptr<TempProject> project;
  try {
    project.reset(new TempProject);
  } catch (const std::exception& failure) {
    if (error != nullptr) *error = failure.what();
    return nullptr;
  }
  project->file_ = project->dir() / "project.json";
  if (!project->rewrite(json.empty() ? aeside::sampleProjectJson() : std::string(json), error)) {
    return nullptr;
  }
  return project;
}

bool TempProject::rewrite(std::string_view json, std::string* error) {
  const std::filesystem::path temporary = file_.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(json.data(), static_cast<std::streamsize>(json.size()));
    if (!out) {
      if (error != nullptr) *error = "cannot write " + temporary.string();
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, file_, ec);
  if (ec) {
    if (error != nullptr) *error = "cannot replace " + file_.string() + ": " + ec.message();
    std::filesystem::remove(temporary, ec);
    return false;
  }
  return true;
}

}  // namespace Tarvel::Testing
