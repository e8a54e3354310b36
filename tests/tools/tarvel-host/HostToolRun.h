// Running tarvel-host as a process, as scripts do, and reading back what it wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs `program` (a name in TARVEL_BIN_DIR) with `arguments`, each quoted for the shell, after
// the environment assignments in `environment` ("NAME=VALUE"); standard error goes through a
// file in `scratch`.
ToolRun runTool(const std::string& program, const std::vector<std::string>& arguments,
                const std::string& scratch, const std::vector<std::string>& environment = {});

// Runs a shell command line; its standard error goes through a file in `scratch`.
ToolRun runShell(const std::string& command, const std::string& scratch);
// The path of `program` in TARVEL_BIN_DIR.
std::string programPath(const std::string& program);

std::string shellQuoted(const std::string& text);
std::string readFile(const std::string& path);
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
