// Starting the watch. The watch timer itself is not built yet: starting marks the instance as
// started, once, and nothing runs on its behalf.
#include <tarvel/effect/TarvelFCPPlugIn.h>

void TarvelFCPPlugIn::tarvelStartBumper() {
  std::lock_guard lock(instanceLock_);
  if (bumperStarted()) return;
  setBumperStarted(true);
}
