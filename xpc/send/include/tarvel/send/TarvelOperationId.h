// The operation ID of a Send's hand-off: 32 characters, each drawn uniformly and independently
// from "0123456789abcdef" by the system's random source, so that a repeated create-comp
// request is known by After Effects as the same operation.
#pragma once

#include <cstddef>

inline constexpr std::size_t kTarvelOperationIdLength = 32;

// Writes the 32 characters and a terminating zero into `out`. False (with `out` an empty text)
// when the system's random source gives nothing.
[[nodiscard]] bool TarvelMakeOperationId(char (&out)[kTarvelOperationIdLength + 1]) noexcept;
