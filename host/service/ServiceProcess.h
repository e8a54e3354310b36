// Starting the service program with one end of a socket pair as its standard input, and
// collecting it once it ends.
#pragma once

#include <tarvel/fd/UniqueFd.h>

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace TarvelHost {

struct StartedProcess {
  pid_t pid = 0;
  UniqueFd socket;  // the host's end
};

// Starts `program` (no arguments) with `environment` (NAME=VALUE) added to this process's.
// pid 0 and the reason when it cannot be started.
StartedProcess startServiceProcess(const std::string& program,
                                   const std::vector<std::string>& environment,
                                   std::string* reason);

// Waits up to `grace` for the process to end, then kills it (SIGKILL) and waits. Describes how
// it ended: "exited with status 0", "killed by signal 9 (Killed)".
std::string collectServiceProcess(pid_t pid, std::chrono::milliseconds grace);

}  // namespace TarvelHost
