/*
 * Makes a folder and its project file together, turning the folder's exception into a null result
 * with a reason.
 */
#include <tarvel/testing/TempProject.h>

#include <tarvel/aeside/SampleProject.h>

#include <exception>

namespace Tarvel::Testing {

std::unique_ptr<TempProject> TempProject::create(std::string_view json, std::string* error) {
  std::unique_ptr<TempProject> project;
  try {
    // Plain new, because make_unique cannot reach the private constructor.
    project.reset(new TempProject);
  } catch (const std::exception& failure) {
    if (error != nullptr) *error = failure.what();
    return nullptr;
  }
  project->file_ = project->dir() / "project.json";
  if (!project->rewrite(json.empty() ? aeside::sampleProjectJson() : std::string(json), error)) {
    // Returning here destroys project, which also removes the folder already made.
    return nullptr;
  }
  return project;
}

bool TempProject::rewrite(std::string_view json, std::string* error) {
  return aeside::replaceFileContents(file_, json, error);
}

}  // namespace Tarvel::Testing
