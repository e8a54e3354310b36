/*
 * Turns what a tool run leaves behind, its printed lines and its files, into values a test can
 * compare. The line filters share one splitter and one test for viewer lines, so each printed line
 * lands in exactly one of the two lists, in printed order.
 */
#include "HostToolRun.h"

#include <tarvel/imageio/ImageFiles.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

std::vector<std::string> folderNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order. A folder that cannot be opened gives an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

Png readPng(const std::string& path) {
  Png png;
  // A fresh Png is returned so that nothing a failed read may have filled in gets out.
  if (!ImageFiles::readPngRgba8(path, png.rgba, png.width, png.height)) return Png{};
  return png;
}

float halfToFloat(std::uint16_t bits) {
  const int sign = (bits >> 15) != 0 ? -1 : 1;
  const int exponent = (bits >> 10) & 0x1f;
  const int mantissa = bits & 0x3ff;
  if (exponent == 0) return float(sign * std::ldexp(double(mantissa), -24));
  if (exponent == 31) return mantissa != 0 ? NAN : float(sign) * INFINITY;
  // Adding 1024 restores the implicit leading bit: 0x3C00 has exponent 15 and mantissa 0, giving
  // 1024 × 2^-10 = 1.
  return float(sign * std::ldexp(double(mantissa + 1024), exponent - 25));
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

namespace {
bool isViewerLine(const std::string& line) {
  return line.starts_with("render ") && line.ends_with(" viewer");
}
}  // namespace

std::vector<std::string> stepLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& line : linesOf(out)) {
    if (!isViewerLine(line)) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> viewerLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& line : linesOf(out)) {
    if (isViewerLine(line)) lines.push_back(line);
  }
  return lines;
}

nlohmann::ordered_json lastShow(const std::string& out, const std::string& name) {
  // The closing space keeps a name from matching a longer one that starts with it.
  const std::string prefix = "show " + name + " ";
  nlohmann::ordered_json object;
  // Later matches overwrite earlier ones; with no match the result stays null.
  for (const std::string& line : linesOf(out)) {
    if (line.starts_with(prefix))
      object = nlohmann::ordered_json::parse(line.substr(prefix.size()));
  }
  return object;
}
