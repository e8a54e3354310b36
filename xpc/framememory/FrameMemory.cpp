/*
 * Sets three glibc malloc options in turn; a refused one does not stop the later ones.
 */
#include <tarvel/framememory/FrameMemory.h>

#include <malloc.h>

#include <climits>

namespace Tarvel::Sys {

bool retainFrameMemory() {
  bool ok = true;
  ok = mallopt(M_ARENA_MAX, 1) == 1 && ok;
  ok = mallopt(M_MMAP_MAX, 0) == 1 && ok;
  ok = mallopt(M_TRIM_THRESHOLD, INT_MAX) == 1 && ok;
  return ok;
}

}  // namespace Tarvel::Sys
