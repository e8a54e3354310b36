// Makes sure a test leaves no file descriptor and no shared-memory object behind.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace LeakCheck {

// The open descriptors of this process, and the names in /dev/shm that carry its process id
// between dots (the stand-in's names and the tests' own do).
std::set<std::string> openDescriptors();
std::set<std::string> sharedMemoryNames();

// Records both sets at SetUp and, at TearDown, expects the same sets back. Servers running in
// this process close their side of a connection a moment after the client has returned, so
// the comparison waits for the sets to settle, up to the tests' fault deadline.
class Test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::set<std::string> descriptors_;
  std::set<std::string> sharedMemory_;
};

}  // namespace LeakCheck
