// The clock of the process-wide holds (the busy deadline, the focus cache, the last undo): one
// clock for every reader and writer, in seconds. It is the monotonic clock, so that a change of
// the wall clock neither ends a hold early nor stretches it.
//
// Tests that must stand exactly on a deadline set the clock's value; everything else reads the
// real clock.
#pragma once

#include <optional>

double TarvelAbsoluteTime() noexcept;

// From now on TarvelAbsoluteTime answers `seconds`; absent: the real clock again. For tests.
void TarvelSetAbsoluteTimeForTesting(std::optional<double> seconds) noexcept;
