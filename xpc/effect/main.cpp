// The plug-in service: the host starts this process and makes its effect instances in it.
#include <tarvel/framememory/FrameMemory.h>
#include <tarvel/fxplug/FxPrincipal.h>

int main() {
  // Before any thread exists: frame-sized blocks then stay on the heap, warm for the next
  // fetch, instead of being faulted in afresh for every frame.
  (void)Tarvel::Sys::retainFrameMemory();
  FxPrincipal::startServicePrincipal();
  return 0;
}
