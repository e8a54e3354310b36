// tarvel-host play: a script of steps run on one host, so that whole stories (link, edit, undo,
// focus, busy, restart) run and are checked from the shell. The script is read and checked
// whole first (a bad line exits 2), then run step by step (a failing step exits 1 after the
// steps before it ran).
#include "Commands.h"
#include "HostArguments.h"
#include "PlayScript.h"
#include "PlaySteps.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace TarvelHostTool {
namespace {

std::string readScript(const std::string& path) {
  std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw RunFailure{"cannot read " + path + ": " + std::strerror(errno)};
  std::string text;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  if (file != stdin) std::fclose(file);
  if (failed) throw RunFailure{"cannot read " + path};
  return text;
}

}  // namespace

int runPlay(int argc, char** argv, int first) {
  const Arguments args(
      argc, argv, first,
      {{"log", false}, {"syslog", false}, {"in-process", false}, {"undo-per-write", false}}, true);
  if (args.positional().size() != 1) usageError("play takes one SCRIPT (a file, or - for stdin)");
  const std::string& path = args.positional().front();
  Play::Script script;
  try {
    script = Play::checkScript(path, readScript(path));
  } catch (const Play::ScriptError& e) {
    std::fprintf(stderr, "tarvel-host: %s\n", e.message.c_str());
    return kExitUsage;
  } catch (const RunFailure& e) {  // no script to check
    std::fprintf(stderr, "tarvel-host: %s\n", e.reason.c_str());
    return kExitUsage;
  }
  Play::PlayRun run(
      script, Play::PlayOptions{args.flag("log"), args.flag("syslog"), args.flag("in-process"),
                                args.flag("undo-per-write")});
  run.run();
  return kExitOk;
}

}  // namespace TarvelHostTool
