/*
 * Reads the names in /proc/self/fd and /dev/shm through one directory reader, once before the test
 * body and again after it. The second reading is repeated until it equals the first or the fault
 * deadline passes. Only then are the differences reported, split into names left behind and names
 * gone.
 */
#include <tarvel/testing/LeakCheck.h>

#include <tarvel/aeside/ShmOwner.h>
#include <tarvel/testing/WaitUntil.h>

#include <dirent.h>
#include <unistd.h>

#include <memory>

namespace LeakCheck {

namespace {

std::set<std::string> listDirectory(const char* path) {
  std::set<std::string> names;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(path));
  if (!dir) return names;
  // Reading /proc/self/fd needs a descriptor of its own, which shows up in that listing. It is
  // closed on return, so keeping its number would make two otherwise equal readings differ.
  const int own = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == std::to_string(own)) continue;
    names.insert(name);
  }
  return names;
}

template <typename Read>
void expectSettlesTo(const std::set<std::string>& want, Read read, const char* what) {
  // Lives outside the polling lambda so that the message describes the last reading, the one that
  // failed the comparison.
  std::set<std::string> got;
  // Only a real leak waits the whole fault deadline; a loaded machine only settles later.
  (void)Tarvel::Testing::waitUntil([&] {
    got = read();
    return got == want;
  });
  std::string extra, missing;
  for (const auto& n : got)
    if (!want.count(n)) extra += " " + n;
  for (const auto& n : want)
    if (!got.count(n)) missing += " " + n;
  EXPECT_TRUE(extra.empty() && missing.empty())
      << what << " changed: left behind:" << extra << "; gone:" << missing;
}

}  // namespace

std::set<std::string> openDescriptors() { return listDirectory("/proc/self/fd"); }
std::set<std::string> sharedMemoryNames() {
  // Other test programs run beside this one: only names of a stand-in in this process count.
  const aeside::ShmOwner self = aeside::ShmOwner::self();
  std::set<std::string> names;
  for (const auto& name : listDirectory("/dev/shm")) {
    if (aeside::ownerOfName(name) == self) names.insert(name);
  }
  return names;
}

void Test::SetUp() {
  descriptors_ = openDescriptors();
  sharedMemory_ = sharedMemoryNames();
}

void Test::TearDown() {
  expectSettlesTo(descriptors_, openDescriptors, "open descriptors");
  expectSettlesTo(sharedMemory_, sharedMemoryNames, "/dev/shm");
}

}  // namespace LeakCheck
