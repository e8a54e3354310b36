// The generation formula: a comp state (After Effects session and revision) and the instance's
// retry salt give the value that the clip's "Generation" parameter should hold. Values lie in
// 1 to 999983, so 0 can stand for "no target" and every value fits the parameter's range.
#pragma once

#include <cstdint>

// The value for a comp whose last probe succeeded with `session` and `revision`.
int32_t TarvelGeneration(uint64_t session, uint64_t revision, uint32_t retrySalt) noexcept;

// The value while probes fail, from the last successful probe's session and revision. Always
// differs from TarvelGeneration of the same inputs, so the clip renders again both when probes
// begin to fail and when they succeed again.
int32_t TarvelFailureGeneration(uint64_t session, uint64_t revision, uint32_t retrySalt) noexcept;
