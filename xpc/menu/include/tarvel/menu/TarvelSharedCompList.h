// The comp list for every instance of the process: instances that refresh while a comp-list
// request of the same socket and project is in flight wait for its answer, and a list that came
// serves the refreshes of the next second, read once for all of them.
#pragma once

#include <tarvel/menu/TarvelCompListDocument.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The document of the comp list that `project`'s clips share; absent when the list could not be
// fetched or is not an object, null only when memory ran out. `lastTaken` names the list the
// caller took last (0 at first) and is set to this one: a caller that asks again is never handed
// the same list twice.
std::shared_ptr<const std::optional<TarvelCompListDocument>> TarvelSharedCompList(
    const std::string& project, uint64_t& lastTaken) noexcept;
