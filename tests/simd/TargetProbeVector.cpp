#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "TargetProbeVector.cpp"  // found through the include path
#include <hwy/foreach_target.h>                     // IWYU pragma: keep

#include <hwy/highway.h>

#include "TargetProbe.h"

HWY_BEFORE_NAMESPACE();
namespace probe::HWY_NAMESPACE {
Tarvel::Simd::Target compiledFor() { return HWY_TARGET; }
}  // namespace probe::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace probe {
HWY_EXPORT(compiledFor);
}  // namespace probe

TargetProbe targetProbeFor(Tarvel::Simd::Target target) {
  using namespace probe;  // the dispatch table's scope
  return TARVEL_KERNEL_FOR_TARGET(compiledFor, target);
}
#endif
