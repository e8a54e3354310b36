// A function compiled once per target that answers the target it was compiled for: what a
// kernel's dispatch table hands out for a target can be checked against the target asked for.
#pragma once

#include <tarvel/simd/KernelTargets.h>

using TargetProbe = Tarvel::Simd::Target (*)();

// Null where the target is not compiled or does not run here.
TargetProbe targetProbeFor(Tarvel::Simd::Target target);
