/*
 * One undo time for all instances; the bump accesses it under TarvelSharedProcessLock.
 */
#include <tarvel/watch/TarvelLastUndo.h>

double gTarvelLastUndo = 0;
