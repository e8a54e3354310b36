// One parameter of a clip's effect as the host keeps it: what the effect declared when it made
// the parameter (kind, name, default, range, flags, popup entries) and its current value.
// Parameters do not vary over time: a value holds at every time. Plain values; the host model
// guards them with its lock.
#pragma once

#include <tarvel/fxplug/FxTypes.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace TarvelHost {

enum class ParameterKind { FloatSlider, IntSlider, String, PopupMenu };

// double for float sliders, int32_t for int sliders and popups (the entry index), string for
// string parameters.
using ParameterValue = std::variant<double, int32_t, std::string>;

struct HostParameter {
  uint32_t id = 0;
  std::string name;
  ParameterKind kind = ParameterKind::FloatSlider;
  FxParameterFlags flags = kFxParameterFlag_DEFAULT;
  ParameterValue defaultValue;
  ParameterValue value;
  // Sliders: the value's range, the slider's range and the step (int sliders as whole numbers).
  double minimum = 0.0;
  double maximum = 0.0;
  double sliderMinimum = 0.0;
  double sliderMaximum = 0.0;
  double delta = 0.0;
  // Popup menus: the entries the value indexes.
  std::vector<std::string> entries;

  // The value this parameter takes for `requested`: clamped into a slider's range; empty when
  // the kind does not match or a popup index lies outside the entries.
  std::optional<ParameterValue> accepted(const ParameterValue& requested) const;
  // Whether the declaration is one the host takes: ranges in order, the default inside them,
  // a popup with entries and a default among them, a value of the kind's type.
  bool wellFormed() const;
};

// The parameters of one clip, in the order the effect made them, as a document saves them.
using SavedParameters = std::vector<HostParameter>;

}  // namespace TarvelHost
