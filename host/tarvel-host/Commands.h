// The subcommands of tarvel-host. Each takes the arguments after its name, returns the exit
// code, and throws UsageError for bad arguments and RunFailure for a run that failed.
#pragma once

namespace TarvelHostTool {

int runRender(int argc, char** argv, int first);
int runState(int argc, char** argv, int first);
int runSheet(int argc, char** argv, int first);
int runPlay(int argc, char** argv, int first);
int runSend(int argc, char** argv, int first);

}  // namespace TarvelHostTool
