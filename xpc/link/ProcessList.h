// The running processes, as the system names them.
#pragma once

#include <string_view>

namespace Tarvel::Sys {

// True when a running process's name (as the system reports it) is exactly `name`. False when
// none is, and when the process list cannot be read. On Linux the names come from
// /proc/<pid>/comm, which holds at most 15 characters: a longer name never matches a shorter
// one exactly, so the exact test still tells "After Effects" from "After Effects Helper".
bool isProcessRunning(std::string_view name);

}  // namespace Tarvel::Sys
