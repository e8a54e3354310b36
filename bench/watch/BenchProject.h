// The After Effects stand-in's project for the watch benchmarks: small comps (16 x 16, 25 fps,
// 250 frames) with the given names, written as a project file.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace WatchBench {

inline void writeProject(const std::string& file, const std::vector<std::string>& comps) {
  std::string json = R"({"comps": [)";
  for (size_t i = 0; i < comps.size(); ++i) {
    json += std::string(i ? "," : "") + R"({"name": ")" + comps[i] +
            R"(", "width": 16, "height": 16, "frameRate": 25, "frames": 250})";
  }
  json += "]}";
  std::ofstream(file) << json;
}

}  // namespace WatchBench
