// A fresh, empty folder with a short path under /tmp (or another parent), removed with everything
// in it when its owner goes. Short, because a socket path inside it must stay under 104 bytes.
#pragma once

#include <filesystem>
#include <string>

namespace Tarvel::Testing {

class TempDir {
 public:
  // Made as <parent>/<stem>-XXXXXX; throws std::runtime_error (failing the test) when it cannot
  // be. A parent of "/dev/shm" gives a folder in shared memory's own file system.
  explicit TempDir(const char* stem = "tarvel", const char* parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A path inside the folder (the file need not exist).
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace Tarvel::Testing
