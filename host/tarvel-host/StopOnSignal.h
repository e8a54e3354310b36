// What a run undoes when the user stops it with SIGINT, SIGTERM or SIGHUP: the processes it
// started (the After Effects stand-in of `ae start`) and the temporary folders it made (the
// service's screen file). Those signals are blocked on every thread but one of its own, which
// waits for them, runs the undo actions registered at that moment and ends the process as the
// signal would have. The service needs no action: it ends with its connection.
//
// Threads: install() first in main, before any other thread starts; add() and remove() on any
// thread.
#pragma once

#include <cstdint>
#include <functional>

namespace TarvelHostTool::StopOnSignal {

void install();
// Registers `undo`, run once if the run is stopped; its number, for remove().
uint64_t add(std::function<void()> undo);
void remove(uint64_t number);

}  // namespace TarvelHostTool::StopOnSignal
