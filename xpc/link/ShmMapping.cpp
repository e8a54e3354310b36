// A read-only mapping of a shared-memory frame object.
#include <tarvel/link/TarvelFrameClient.h>
#include "SharedFrameObject.h"

#include <sys/mman.h>

#include <new>

namespace Tarvel {

ShmMapping::~ShmMapping() {
  if (data != nullptr) ::munmap(const_cast<void*>(data), size);
}

std::shared_ptr<ShmMapping> ShmMapping::open(std::string_view name, uint64_t size) noexcept {
  UniqueFd object = openSharedFrameObject(name, size);
  if (!object) return {};
  // The owner exists before the region does, so that nothing mapped is ever left without one.
  std::shared_ptr<ShmMapping> mapping;
  try {
    mapping = std::make_shared<ShmMapping>();
  } catch (const std::bad_alloc&) {
    return {};
  }
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, object.get(), 0);
  object.reset();
  if (data == MAP_FAILED) return {};
  mapping->data = data;
  mapping->size = size;
  return mapping;
}

}  // namespace Tarvel
