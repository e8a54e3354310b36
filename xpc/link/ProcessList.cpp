/*
 * Walks the numeric entries of /proc, reads the comm file of each process relative to the open
 * directory, and stops at the first name equal to the wanted one.
 */
#include "ProcessList.h"

#include <tarvel/fd/UniqueFd.h>

#include <dirent.h>
#include <fcntl.h>

#include <cctype>
#include <cstdio>
#include <memory>

namespace Tarvel::Sys {

namespace {

bool isPid(const char* entry) {
  if (*entry == '\0') return false;
  for (const char* c = entry; *c != '\0'; ++c) {
    // isdigit is defined for unsigned char values and EOF, so a plain char that may be negative
    // has to be cast first.
    if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
  }
  return true;
}

// The name of process `pid`, without the newline the kernel appends; empty when it has gone.
std::string_view processName(int procFd, const char* pid, char (&buffer)[64]) {
  char path[300];
  std::snprintf(path, sizeof path, "%s/comm", pid);
  UniqueFd fd(::openat(procFd, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n <= 0) return {};
  std::string_view name(buffer, static_cast<size_t>(n));
  if (name.back() == '\n') name.remove_suffix(1);
  return name;
}

}  // namespace

bool isProcessRunning(std::string_view name) {
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
  if (!proc) return false;
  const int procFd = ::dirfd(proc.get());
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!isPid(entry->d_name)) continue;
    // The view that processName returns points into this buffer, so the buffer has to live until
    // the comparison is done.
    char buffer[64];
    if (processName(procFd, entry->d_name, buffer) == name) return true;
  }
  return false;
}

}  // namespace Tarvel::Sys
