// The targets the pixel kernels are compiled for and run on: the list every kernel test walks
// must hold the best target first and the portable one last, and a kernel's dispatch table must
// give each target its own entry and nothing for a target that is not there.
#include <tarvel/simd/KernelTargets.h>

#include <hwy/targets.h>

#include "TargetProbe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

using Tarvel::Simd::Target;

TEST(KernelTargets, BestFirstPortableLastEachOnce) {
  const std::vector<Target> targets = Tarvel::Simd::runnableTargets();
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.front(), Tarvel::Simd::bestTarget());
  EXPECT_NE(targets.back() & (HWY_EMU128 | HWY_SCALAR), 0) << "the portable target runs anywhere";
  std::set<std::string> names;
  std::string list;
  for (Target target : targets) list += " " + Tarvel::Simd::targetName(target);
  // In the log, so that a run shows which targets the kernel tests covered.
  std::printf("kernel targets on this processor:%s\n", list.c_str());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(Tarvel::Simd::targetName(targets[i]));
    EXPECT_TRUE(Tarvel::Simd::runs(targets[i]));
    EXPECT_TRUE(names.insert(Tarvel::Simd::targetName(targets[i])).second);
    // Highway's bits: a lower bit is a better target.
    if (i > 0) {
      EXPECT_GT(targets[i], targets[i - 1]);
    }
  }
#if HWY_ARCH_X86_64
  // Every x86-64 processor has SSSE3's predecessors at least; the list has more than the
  // portable target on any machine that runs these tests.
  EXPECT_GE(targets.size(), 2u);
#endif
}

TEST(KernelTargets, EachTargetGetsTheFunctionCompiledForIt) {
  for (Target target : Tarvel::Simd::runnableTargets()) {
    SCOPED_TRACE(Tarvel::Simd::targetName(target));
    const TargetProbe probe = targetProbeFor(target);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(Tarvel::Simd::targetName(target), Tarvel::Simd::targetName(probe()));
  }
}

TEST(KernelTargets, NamesAreHighwaysInLowerCase) {
#if HWY_ARCH_X86
  EXPECT_EQ("avx2", Tarvel::Simd::targetName(HWY_AVX2));
  EXPECT_EQ("avx3_dl", Tarvel::Simd::targetName(HWY_AVX3_DL));
#else
  EXPECT_EQ("neon", Tarvel::Simd::targetName(HWY_NEON));
  EXPECT_EQ("sve", Tarvel::Simd::targetName(HWY_SVE));
#endif
}

TEST(KernelTargets, NothingRunsThatIsNotOneCompiledTarget) {
  EXPECT_FALSE(Tarvel::Simd::runs(0));
  EXPECT_FALSE(Tarvel::Simd::runs(HWY_AVX2 | HWY_SSE4));  // not a single target
#if HWY_ARCH_X86
  const Target foreign = HWY_NEON;
#else
  const Target foreign = HWY_AVX2;
#endif
  EXPECT_FALSE(Tarvel::Simd::runs(foreign));
  EXPECT_EQ(-1, Tarvel::Simd::dispatchIndex(foreign));
  EXPECT_EQ(nullptr, targetProbeFor(foreign));
}

}  // namespace
