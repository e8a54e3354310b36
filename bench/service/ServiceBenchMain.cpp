#include "BenchSummary.h"

#include <tarvel/framememory/FrameMemory.h>

int main(int argc, char** argv) {
  // Before any thread starts: frame-sized blocks stay warm on the heap, as in the service.
  (void)Tarvel::Sys::retainFrameMemory();
  return BenchSummary::runBenchmarks(argc, argv);
}
