// The built-in sample project, and writing it to a folder for the demo and the program's
// --write-sample.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace aeside {

// "Main" 1920x1080 at 24 fps, 10 s, and "Lower Third" 1280x720 at 30 fps, 5 s, both test
// patterns.
std::string sampleProjectJson();

// Writes the sample project into `dir` (created if needed) as sample.aep.json; with `withMovie`
// also a small ProRes 4444 movie with alpha and a comp "Movie" that plays it. Returns the
// project file's path, or empty with a reason.
[[nodiscard]] std::filesystem::path writeSampleProject(const std::filesystem::path& dir,
                                                       bool withMovie, std::string* error);

// Replaces `file`'s content with `text` in one step (a temporary beside it, then a rename), so
// the stand-in's watch never reads half a project. False with a reason on failure.
[[nodiscard]] bool replaceFileContents(const std::filesystem::path& file, std::string_view text,
                                       std::string* error);

}  // namespace aeside
