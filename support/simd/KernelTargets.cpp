#include <tarvel/simd/KernelTargets.h>

#include <hwy/highway.h>

#include <cctype>

namespace Tarvel::Simd {

std::vector<Target> runnableTargets() {
  // Lowest bit first, which is Highway's order from the best target down.
  return hwy::SupportedAndGeneratedTargets();
}

Target bestTarget() { return runnableTargets().front(); }

bool runs(Target target) {
  // A single bit, compiled here and supported by this processor.
  return target != 0 && (target & (target - 1)) == 0 &&
         (target & HWY_TARGETS & hwy::SupportedTargets()) != 0;
}

std::string targetName(Target target) {
  std::string name = hwy::TargetName(target);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

int dispatchIndex(Target target) {
  if ((target & HWY_TARGETS) == 0) return -1;
  // A dispatch table holds, after its first entry (the one that chooses on the first call),
  // one entry per dynamic target and last the portable one: the layout of Highway's
  // ChosenTarget mask, whose lowest set bit is the index.
  if ((target & (HWY_EMU128 | HWY_SCALAR)) != 0) return HWY_MAX_DYNAMIC_TARGETS + 1;
  const std::int64_t shifted = HWY_CHOSEN_TARGET_SHIFT(target);
  if (shifted == 0) return -1;
  return static_cast<int>(hwy::Num0BitsBelowLS1Bit_Nonzero64(static_cast<std::uint64_t>(shifted)));
}

}  // namespace Tarvel::Simd
