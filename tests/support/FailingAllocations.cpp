#include <tarvel/testing/FailingAllocations.h>

#include <cstdlib>
#include <new>

namespace {
thread_local bool failAllocations = false;
}  // namespace

// The replacements pair malloc with free on purpose; GCC, seeing both inlined into library
// code, takes them for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (failAllocations) throw std::bad_alloc();
  if (void* block = std::malloc(size > 0 ? size : 1)) return block;
  throw std::bad_alloc();
}
// The array and sized forms the library provides go through these two.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace Tarvel::Testing {

NoMemory::NoMemory() { failAllocations = true; }
NoMemory::~NoMemory() { failAllocations = false; }

}  // namespace Tarvel::Testing
