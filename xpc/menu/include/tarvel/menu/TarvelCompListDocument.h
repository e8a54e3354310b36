// What the comp menu takes from After Effects' comp-list document: the top-level object's comp
// names, project path and session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TarvelCompListDocument {
  // "name" of each element of "comps" that is an object whose "name" is a string, in order,
  // duplicates kept; none when "comps" is missing or not an array.
  std::vector<std::string> names;
  // "project" when it is a string, else empty.
  std::string project;
  // "session" when it is a number, else 0. Negative integers wrap as a cast to unsigned 64-bit
  // does; fractions are cut towards zero; numbers outside the unsigned 64-bit range give 0.
  uint64_t session = 0;
};

// Absent when `text` is not JSON or its top level is not an object. Throws only when memory
// runs out.
std::optional<TarvelCompListDocument> TarvelReadCompListDocument(std::string_view text);
