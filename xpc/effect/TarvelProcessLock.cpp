#include <tarvel/effect/TarvelProcessLock.h>

std::mutex& TarvelSharedProcessLock() {
  static std::mutex* const lock = new std::mutex;  // outlives every thread that takes it
  return *lock;
}
