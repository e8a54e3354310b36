// The shared process lock: one lock for the whole process, guarding the comp-menu table
// (gTarvelMenus, gTarvelMenuNext) and the time of the last recognised undo (gTarvelLastUndo).
// Held only for those reads and writes, never across a host call or with another lock.
#pragma once

#include <mutex>

std::mutex& TarvelSharedProcessLock();
