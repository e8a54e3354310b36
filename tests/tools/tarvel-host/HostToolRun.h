// What tarvel-host wrote, read back: folder listings, PNG pictures, half floats, the lines of
// play's output (running it is ToolRun.h's job).
#pragma once

#include "ToolRun.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// The names in `folder`, sorted.
std::vector<std::string> folderNames(const std::string& folder);

struct Png {
  int width = 0;
  int height = 0;
  std::string rgba;  // 8-bit RGBA rows from the top
  const std::uint8_t* pixel(int x, int y) const {
    return reinterpret_cast<const std::uint8_t*>(rgba.data()) +
           (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
  }
};
// Empty (width 0) when the file is no readable PNG.
Png readPng(const std::string& path);

// IEEE half to float, written here so the test does not trust the code under test.
float halfToFloat(std::uint16_t half);

// The lines of a program's output.
std::vector<std::string> linesOf(const std::string& text);
// play's lines of the steps, the viewer's taken out; and the viewer's alone.
std::vector<std::string> stepLines(const std::string& out);
std::vector<std::string> viewerLines(const std::string& out);
// The JSON of play's last "show NAME ..." line (empty when there is none).
nlohmann::ordered_json lastShow(const std::string& out, const std::string& name);
