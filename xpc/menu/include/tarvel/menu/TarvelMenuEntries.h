// The entries of the "Comp" popup: the linked comp (or "Choose a comp") first, then the other
// comps After Effects lists, then the failure line of the last Send when there is one, then the
// Send command. Every entry after the first is a command when picked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kTarvelSendEntry = "Send clip to After Effects";
inline constexpr std::string_view kTarvelSendFailedPrefix = "Send failed: ";

// The entries around `current` (absent or empty: "Choose a comp" stands first). Names of
// `comps` equal to `current` are left out (compared with `current` itself, never with "Choose
// a comp"), all others kept in order, duplicates included; a non-empty `sendStatus` adds
// "Send failed: " + sendStatus before the command.
std::vector<std::string> TarvelMenuEntriesFor(const std::optional<std::string>& current,
                                              const std::optional<std::vector<std::string>>& comps,
                                              const std::optional<std::string>& sendStatus);
