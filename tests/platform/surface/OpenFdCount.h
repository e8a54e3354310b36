// Counts this process's open file descriptors, so that a test can show it leaves none behind.
#pragma once

#include <dirent.h>

#include <cstddef>

inline std::size_t openFdCount() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}
