/*
 * Decides which values a host parameter may hold, by its kind: accepted turns a requested value
 * into the one to store, and wellFormed checks a parameter's own description.
 */
#include <tarvel/host/HostParameter.h>

#include <algorithm>
#include <cmath>

namespace TarvelHost {

std::optional<ParameterValue> HostParameter::accepted(const ParameterValue& requested) const {
  switch (kind) {
    case ParameterKind::FloatSlider: {
      const double* v = std::get_if<double>(&requested);
      // NaN is refused because clamping would let it through; infinities are clamped to the range.
      if (v == nullptr || std::isnan(*v)) return std::nullopt;
      return ParameterValue(std::clamp(*v, minimum, maximum));
    }
    case ParameterKind::IntSlider: {
      const int32_t* v = std::get_if<int32_t>(&requested);
      if (v == nullptr) return std::nullopt;
      // The limits are doubles and lose their fraction here, so a maximum of 10.7 acts as 10.
      return ParameterValue(
          std::clamp(*v, static_cast<int32_t>(minimum), static_cast<int32_t>(maximum)));
    }
    case ParameterKind::PopupMenu: {
      const int32_t* v = std::get_if<int32_t>(&requested);
      // A menu index is refused, not clamped: with three entries, 0 to 2 pass and 3 does not.
      if (v == nullptr || *v < 0 || static_cast<size_t>(*v) >= entries.size()) return std::nullopt;
      return requested;
    }
    case ParameterKind::String:
      if (!std::holds_alternative<std::string>(requested)) return std::nullopt;
      return requested;
  }
  return std::nullopt;
}

bool HostParameter::wellFormed() const {
  switch (kind) {
    case ParameterKind::FloatSlider: {
      // A default outside the range fails, but the slider's limits are compared just with each
      // other.
      const double* d = std::get_if<double>(&defaultValue);
      return d != nullptr && minimum <= maximum && sliderMinimum <= sliderMaximum &&
             *d >= minimum && *d <= maximum;
    }
    case ParameterKind::IntSlider: {
      const int32_t* d = std::get_if<int32_t>(&defaultValue);
      return d != nullptr && minimum <= maximum && sliderMinimum <= sliderMaximum &&
             *d >= minimum && *d <= maximum;
    }
    case ParameterKind::PopupMenu: {
      const int32_t* d = std::get_if<int32_t>(&defaultValue);
      return d != nullptr && !entries.empty() && *d >= 0 &&
             static_cast<size_t>(*d) < entries.size();
    }
    case ParameterKind::String:
      return std::holds_alternative<std::string>(defaultValue);
  }
  return false;
}

}  // namespace TarvelHost
