// The frame-memory setting: how many bytes of fetched frames the service keeps for all its
// instances together, read from the environment variable TARVEL_FRAME_BUDGET_MB.
//
//   unset or empty   1024 MiB, shared
//   a whole number   that many MiB, shared (0 keeps only the newest frame)
//   "off"            no sharing and no budget: each instance keeps its own last frame
//
// Any other value is reported on one log line and read as the default.
#pragma once

#include <cstddef>
#include <optional>

inline constexpr const char* kTarvelFrameBudgetVariable = "TARVEL_FRAME_BUDGET_MB";
inline constexpr std::size_t kTarvelDefaultFrameBudget = std::size_t(1024) * 1024 * 1024;

struct TarvelFrameBudget {
  // Frames shared by their key under `bytes`; when false, one frame per instance.
  bool shared = true;
  std::size_t bytes = kTarvelDefaultFrameBudget;
};

// The budget a value of the setting asks for (null: unset); nullopt when the value is not one.
std::optional<TarvelFrameBudget> TarvelParseFrameBudget(const char* value);
// The budget of this process's environment, logging a value that is not one.
TarvelFrameBudget TarvelFrameBudgetFromEnvironment();
