// Reclaiming the frame objects of stand-ins that no longer run: which names say whose they are,
// and that only the objects of gone owners are removed, in a folder of shared memory's own file
// system (the stand-in does the same in /dev/shm itself).
#include <tarvel/aeside/ShmOwner.h>
#include <tarvel/aeside/StaleFrames.h>
#include <tarvel/testing/TempDir.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace aeside::test {
namespace {

// Checks the link between a shared memory object's name and the process that made it, and the
// clean-up built on that link. A name carries its owner's pid and start time in base 36;
// ownerOfName reads them back, and ownerState compares them with the processes now running. The
// folder test then makes objects of live and gone owners, runs reclaimStaleFrames over them and
// checks what is left as well as the totals returned. The last test covers just the wording of the
// report.
TEST(ShmOwnerNames, TheOwnerIsReadBackFromOursAndNoOtherNames) {
  const ShmOwner owner{4711, 123456789};
  struct Row {
    const char* what;
    std::string name;
    std::optional<ShmOwner> owner;
  };
  // The prefixes begin with the slash that shared memory names carry, while ownerOfName takes the
  // name as a folder lists it, without one.
  const auto bare = [](const std::string& prefix) { return prefix.substr(1); };
  // The handwritten row shows the base 36 reading: "ab" is 10 * 36 + 11 = 371 and "12" is 36 + 2 =
  // 38.
  const Row rows[] = {
      {"handed out", bare(sharedNamePrefix(owner, 1)) + base36(42), owner},
      {"cached frame", bare(cacheNamePrefix(owner, 7)) + base36(1), owner},
      {"padded by a fault setting", bare(sharedNamePrefix(owner, 1)) + "1xxxxxxxxxxxxxxx", owner},
      {"written by hand", "tarvel-cache.ab-12.1.1", ShmOwner{371, 38}},
      {"earlier form, no start time", "tarvel.4711.1.5", std::nullopt},
      {"no name number", "tarvel.ab-12.1", std::nullopt},
      {"empty name number", "tarvel.ab-12.1.", std::nullopt},
      {"one part too many", "tarvel.ab-12.1.1.1", std::nullopt},
      {"upper case", "tarvel.AB-12.1.1", std::nullopt},
      {"no pid", "tarvel.-12.1.1", std::nullopt},
      {"pid 0", "tarvel.0-12.1.1", std::nullopt},
      {"pid over 31 bits", "tarvel." + base36(uint64_t{INT32_MAX} + 1) + "-12.1.1", std::nullopt},
      {"no start time", "tarvel.ab-.1.1", std::nullopt},
      {"start time over 64 bits", "tarvel.ab-zzzzzzzzzzzzzz.1.1", std::nullopt},
      {"another stem", "tarvelx.ab-12.1.1", std::nullopt},
      {"someone else's", "pulse-shm-12345", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(ownerOfName(row.name), row.owner) << row.name;
  }
}

TEST(ShmOwnerNames, AHandedOutNameStaysWithinWhatTheClientAccepts) {
  // The longest pid Linux gives, 24 years of uptime at 100 ticks a second, the 1295th
  // server of a process and its two billionth name.
  const ShmOwner longest{4194304, 36ull * 36 * 36 * 36 * 36 * 36 * 36 - 1};
  // Each part is at its longest: "/tarvel." is 8 characters, the pid 5, the start time 7, the
  // server number 2 ("zz") and the name number 6 ("zzzzzz"). With the dash and two dots between
  // them that makes 31.
  const std::string name = sharedNamePrefix(longest, 36 * 36 - 1) + base36(2176782335);
  EXPECT_EQ(name.size(), 31u) << name;
  EXPECT_EQ(ownerOfName(name.substr(1)), longest);
}

TEST(ShmOwnerNames, ThisProcessRunsAndAReusedPidDoesNot) {
  const ShmOwner self = ShmOwner::self();
  ASSERT_NE(self.startTime, 0u) << "/proc/self/stat gave no start time";
  EXPECT_EQ(ownerState(self), OwnerState::Running);
  // The pid is alive here, so only the differing start time can tell that the owner is gone.
  EXPECT_EQ(ownerState({self.pid, self.startTime + 1}), OwnerState::Gone);
  EXPECT_EQ(ownerState({INT32_MAX, self.startTime}), OwnerState::Gone) << "beyond any pid_max";
}

// HardLinkToPrevious and Symlink point at the path of the row before, so the order of the rows
// matters.
enum class Kind { File, HardLinkToPrevious, Folder, Symlink, OtherUsersFile };

TEST(StaleFrames, OnlyTheObjectsOfGoneOwnersAreRemoved) {
  Tarvel::Testing::TempDir shm("tarvel-stale", "/dev/shm");
  const ShmOwner self = ShmOwner::self();
  const pid_t parentPid = ::getppid();
  const ShmOwner parent{parentPid, processStartTime(parentPid).value_or(0)};
  ASSERT_EQ(ownerState(parent), OwnerState::Running);
  const ShmOwner reused{self.pid, self.startTime + 1};  // this pid, but an earlier process's
  const ShmOwner none{INT32_MAX, 1};
  // Only root can give a file to another user, so the expected results below depend on this.
  const bool root = ::geteuid() == 0;

  // The size is used for the two file kinds only, and `removed` is the result expected when
  // running as root.
  struct Row {
    const char* what;
    std::string name;
    Kind kind;
    off_t size;
    bool removed;
  };
  const auto bare = [](const std::string& prefix) { return prefix.substr(1); };
  const Row rows[] = {
      {"this process's frame", bare(sharedNamePrefix(self, 1)) + "1", Kind::File, 4096, false},
      {"this process's cached frame", bare(cacheNamePrefix(self, 1)) + "1", Kind::File, 4096,
       false},
      {"a running process's frame", bare(sharedNamePrefix(parent, 3)) + "1", Kind::File, 4096,
       false},
      {"reused pid: cached frame", bare(cacheNamePrefix(reused, 1)) + "1", Kind::File, 3 << 20,
       true},
      {"reused pid: its name handed out", bare(sharedNamePrefix(reused, 1)) + "1",
       Kind::HardLinkToPrevious, 0, true},
      {"no such process: padded name", bare(sharedNamePrefix(none, 2)) + "1xxxxxxxxxxx", Kind::File,
       1 << 19, true},
      {"no such process: a folder", bare(sharedNamePrefix(none, 2)) + "2", Kind::Folder, 0, false},
      {"no such process: a symlink", bare(sharedNamePrefix(none, 2)) + "3", Kind::Symlink, 0,
       false},
      {"no such process: another user's", bare(sharedNamePrefix(none, 2)) + "4",
       Kind::OtherUsersFile, 4096, false},
      {"earlier form", "tarvel." + std::to_string(INT32_MAX) + ".1.1", Kind::File, 4096, false},
      {"another stem", "tarvel-other." + ownerTag(none) + ".1.1", Kind::File, 4096, false},
  };
  std::string previous;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = shm.file(row.name);
    switch (row.kind) {
      case Kind::File:
      case Kind::OtherUsersFile: {
        // O_EXCL makes the test stop if two rows ever produce the same name.
        const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        // This sets the length without writing data; the byte total expected below counts that
        // length, not the memory in use.
        EXPECT_EQ(::ftruncate(fd, row.size), 0);
        if (row.kind == Kind::OtherUsersFile && root) {
          EXPECT_EQ(::fchown(fd, 65534, 65534), 0);
        }
        ::close(fd);
        break;
      }
      case Kind::HardLinkToPrevious:
        ASSERT_EQ(::link(previous.c_str(), path.c_str()), 0) << path;
        break;
      case Kind::Folder:
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        break;
      case Kind::Symlink:
        // The target is the folder of the row before, which must also survive.
        ASSERT_EQ(::symlink(previous.c_str(), path.c_str()), 0) << path;
        break;
    }
    previous = path;
  }

  const ReclaimedFrames reclaimed = reclaimStaleFrames(shm.path());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Without root no object of another user can be made; that row is then this user's own.
    const bool removed = row.kind == Kind::OtherUsersFile && !root ? true : row.removed;
    std::error_code ec;
    // symlink_status looks at the name itself, where a check that follows links would report on
    // the target.
    EXPECT_EQ(std::filesystem::symlink_status(shm.file(row.name), ec).type() ==
                  std::filesystem::file_type::not_found,
              removed)
        << row.name;
  }
  const uint64_t otherUsers = root ? 0 : 4096;
  // Names are counted, so the cached frame and its hard link are two and the padded name is the
  // third.
  EXPECT_EQ(reclaimed.objects, root ? 3u : 4u);
  // Bytes are counted once per file however many names it has: 3 MiB for the linked pair plus 512
  // KiB.
  EXPECT_EQ(reclaimed.bytes, (3u << 20) + (1u << 19) + otherUsers) << "a frame and its link: once";
  // A pid is listed once even when several of its objects went.
  EXPECT_EQ(reclaimed.owners, (std::vector<pid_t>{self.pid, INT32_MAX}));
  if (root) {
    EXPECT_EQ(describe(reclaimed),
              "reclaimed 3 shared-memory objects (3.5 MiB) of stand-ins that no longer run (pid " +
                  std::to_string(self.pid) + ", 2147483647)");
  }
  // The folder and the symlink still bear a gone owner's name, yet a second pass must not count
  // them.
  EXPECT_EQ(reclaimStaleFrames(shm.path()).objects, 0u) << "nothing is left to reclaim";
}

// A single object takes the singular noun, and 33177600 / 1048576 = 31.64 is printed with one
// decimal as 31.6.
TEST(StaleFrames, TheLineSaysWhatWasReclaimed) {
  ReclaimedFrames one;
  one.objects = 1;
  one.bytes = 33177600;  // one 1920x1080 frame
  one.owners = {4711};
  EXPECT_EQ(describe(one),
            "reclaimed 1 shared-memory object (31.6 MiB) of stand-ins that no longer run "
            "(pid 4711)");
}

}  // namespace
}  // namespace aeside::test
