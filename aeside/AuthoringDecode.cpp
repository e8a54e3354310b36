/*
 * Turns the bytes of an authoring payload into a Tarvel::AuthoringSpec, or nothing when they fit
 * no accepted layout. decodeAuthoring tries the layout without levels first and the one with
 * levels second. Both go through decodeForm, which copies the fixed part, splits the strings and
 * lets Tarvel::validAuthoring have the last word.
 */
#include <tarvel/aeside/AuthoringDecode.h>

#include <cstring>
#include <string_view>

namespace aeside {
namespace {

std::optional<Tarvel::AuthoringSpec> decodeForm(std::string_view payload, bool withLevels) {
  const size_t fixed =
      sizeof(Tarvel::AuthoringWire) + (withLevels ? sizeof(Tarvel::AuthoringLevels) : 0);
  // Must come before the copies and substr below, which read up to fixed without checking.
  if (payload.size() < fixed) return std::nullopt;
  Tarvel::AuthoringSpec spec;
  std::memcpy(&spec.wire, payload.data(), sizeof spec.wire);
  if (withLevels) {
    spec.hasLevels = true;
    std::memcpy(&spec.levels, payload.data() + sizeof spec.wire, sizeof spec.levels);
  }
  const std::string_view strings = payload.substr(fixed);
  const size_t first = strings.find('\0');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = strings.find('\0', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  spec.compName = std::string(strings.substr(0, first));
  // For "A", zero, "/p", zero, "/m" first is 1 and second is 4, so this takes 4 - 1 - 1 = 2
  // characters from offset 2. The last string has no terminator and runs to the end.
  spec.projectPath = std::string(strings.substr(first + 1, second - first - 1));
  spec.sourcePath = std::string(strings.substr(second + 1));
  // A third zero byte lands in sourcePath, which the rules refuse.
  if (!Tarvel::validAuthoring(spec)) return std::nullopt;
  return spec;
}

}  // namespace

std::optional<Tarvel::AuthoringSpec> decodeAuthoring(std::span<const std::byte> bytes) {
  const std::string_view payload(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A payload that would pass in both layouts counts as plain.
  if (auto plain = decodeForm(payload, false)) return plain;
  return decodeForm(payload, true);
}

}  // namespace aeside
