// Running out of memory on purpose: a test program that links tarvel_failing_allocations has the
// global allocation functions replaced, so that every allocation of a thread fails (throws
// std::bad_alloc) while a NoMemory of that thread lives. Only programs of their own link it: the
// replacement is for the whole program.
#pragma once

namespace Tarvel::Testing {

// Allocations of this thread fail while one of these lives.
class NoMemory {
 public:
  NoMemory();
  ~NoMemory();
  NoMemory(const NoMemory&) = delete;
  NoMemory& operator=(const NoMemory&) = delete;
};

}  // namespace Tarvel::Testing
