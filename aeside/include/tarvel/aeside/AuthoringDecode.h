// Reading the authoring record of a create-comp request: the peer of Tarvel::encodeAuthoring.
#pragma once

#include <tarvel/link/TarvelFrameClient.h>

#include <cstddef>
#include <optional>
#include <span>

namespace aeside {

// The record carries no flag for its levels block, so the layout tells: 72 fixed bytes, then
// either exactly three strings (comp name, project path, source path) split by two zero bytes,
// or 32 level bytes and then the three strings. The form without levels, the one the effect
// sends, is taken when it reads as a valid record. Empty when neither form is valid
// (Tarvel::validAuthoring).
[[nodiscard]] std::optional<Tarvel::AuthoringSpec> decodeAuthoring(
    std::span<const std::byte> payload);

}  // namespace aeside
