/*
 * Builds a shell command line from quoted words, runs it through popen and collects what it wrote.
 * Standard output comes through the pipe while standard error goes to a scratch file, so a program
 * that writes much to both cannot block on an unread pipe.
 */
#include "ToolRun.h"
#include <tarvel/testing/BuiltPrograms.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting ends, an escaped quote
      // follows, and it starts again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string readFile(const std::string& path) {
  std::string bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
    std::fclose(file);
  }
  return bytes;
}

std::string programPath(const std::string& program) {
  return Tarvel::Testing::builtProgram(program);
}

ToolRun runShell(const std::string& command, const std::string& scratch) {
  const std::string errFile = scratch + "/stderr.txt";
  ToolRun run;
  // The braces make the redirection cover the whole command line, not just its last command.
  FILE* pipe = ::popen(("{ " + command + "; } 2>" + shellQuoted(errFile)).c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int status = ::pclose(pipe);
  // A shell ended by a signal has no exit code and leaves -1, as does a failed popen.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = readFile(errFile);
  std::filesystem::remove(errFile);
  return run;
}

ToolRun runTool(const std::string& program, const std::vector<std::string>& arguments,
                const std::string& scratch, const std::vector<std::string>& environment) {
  std::string command;
  // Left unquoted because the shell would take a quoted NAME=VALUE for the program's name. A value
  // with spaces must arrive already quoted.
  for (const std::string& assignment : environment) command += assignment + " ";
  command += shellQuoted(programPath(program));
  for (const std::string& argument : arguments) command += " " + shellQuoted(argument);
  return runShell(command, scratch);
}
