// When an undo of a refresh was last recognised, by any instance (TarvelAbsoluteTime seconds;
// 0: never). A clip whose refresh was undone is left alone for 10 seconds after the latest undo
// recognised anywhere in the process.
//
// Read and written only under TarvelSharedProcessLock().
#pragma once

extern double gTarvelLastUndo;
