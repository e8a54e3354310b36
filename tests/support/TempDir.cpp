/*
 * Creates a uniquely named folder and deletes its whole tree on destruction.
 */
#include <tarvel/testing/TempDir.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace Tarvel::Testing {

TempDir::TempDir(const char* stem, const char* parent) {
  std::string pattern = std::string(parent) + "/" + stem + "-XXXXXX";
  // mkdtemp overwrites the X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // A failed removal is ignored, as throwing from a destructor would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace Tarvel::Testing
