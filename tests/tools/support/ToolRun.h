// Running one of the project's programs as a process, as scripts do, and reading back what it
// wrote: its standard output, standard error and exit code.
#pragma once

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
// The bytes of the file at `path`; empty when it cannot be read.
std::string readFile(const std::string& path);
