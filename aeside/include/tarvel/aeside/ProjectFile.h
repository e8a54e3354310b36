// The project file of the stand-in: a JSON object whose "comps" array lists the comps.
//
//   { "comps": [
//       { "name": "Main", "width": 1920, "height": 1080, "frameRate": 24, "duration": 10,
//         "content": { "type": "pattern" } },
//       { "name": "Clip", "width": 640, "height": 360, "frameRate": "24000/1001",
//         "frames": 48, "content": { "type": "movie", "path": "media/clip.mov" } } ] }
//
// "frameRate": a number (23.976, 29.97 and 59.94 mean the NTSC rates) or "N/D"; 1 to 1000 fps.
// Length: "duration" in seconds (number or "N/D") or "frames"; at least one frame.
// "content": absent or "pattern" (the built-in test pattern), "movie" or "image" with a "path"
// (relative paths are taken from the project file's folder; the file must exist).
// Other keys are ignored. Names may repeat: such comps are ambiguous when asked for.
#pragma once

#include <tarvel/aeside/LinkServer.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace aeside {

// One comp as the project defines it; `entry` is the entry's canonical JSON text, compared
// across reloads to tell which comps changed.
struct CompDef {
  CompInfo info;  // revision not set here
  std::string entry;
};

// Parses a project text. On failure returns false with one line naming the file, the comp and
// the rule broken, and leaves `comps` untouched.
[[nodiscard]] bool parseProject(std::string_view text, const std::filesystem::path& projectFile,
                                std::vector<CompDef>& comps, std::string* error);

// Reads and parses the file.
[[nodiscard]] bool loadProjectFile(const std::filesystem::path& projectFile,
                                   std::vector<CompDef>& comps, std::string* error);

// Frames in `seconds` of comp time at num/den fps, rounded to the nearest frame, at least 1.
int64_t framesIn(double seconds, uint32_t num, uint32_t den);

}  // namespace aeside
