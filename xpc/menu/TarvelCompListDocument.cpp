/*
 * Turns the comp-list JSON text into the names, project and session the menu works from. Only text
 * that is not a JSON object gives no list; a missing or mistyped member just keeps its default,
 * except that a session of another type reads as 0.
 */
#include <tarvel/menu/TarvelCompListDocument.h>

#include <nlohmann/json.hpp>

#include <cmath>

namespace {

uint64_t sessionNumber(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  // Negative integers wrap modulo 2^64: -1 becomes 18446744073709551615.
  if (value.is_number_integer()) return static_cast<uint64_t>(value.get<int64_t>());
  if (value.is_number_float()) {
    // A cast of a double outside the target's range is undefined; such a session is none.
    const double d = std::trunc(value.get<double>());
    if (d >= 0.0 && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
    if (d < 0.0 && d >= -9223372036854775808.0) {
      // Through int64_t, because casting a negative double straight to unsigned is undefined; -1.5
      // truncates to -1 and wraps as the integer would.
      return static_cast<uint64_t>(static_cast<int64_t>(d));
    }
  }
  return 0;
}

}  // namespace

std::optional<TarvelCompListDocument> TarvelReadCompListDocument(std::string_view text) {
  // No exceptions for bad text: it parses to a discarded value.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return std::nullopt;

  TarvelCompListDocument list;
  const auto comps = document.find("comps");
  if (comps != document.end() && comps->is_array()) {
    for (const nlohmann::json& comp : *comps) {
      // Entries without a string name are skipped; the rest keep their order and duplicates.
      if (!comp.is_object()) continue;
      const auto name = comp.find("name");
      if (name != comp.end() && name->is_string()) list.names.push_back(name->get<std::string>());
    }
  }
  const auto project = document.find("project");
  if (project != document.end() && project->is_string()) list.project = project->get<std::string>();
  const auto session = document.find("session");
  if (session != document.end()) list.session = sessionNumber(*session);
  return list;
}
