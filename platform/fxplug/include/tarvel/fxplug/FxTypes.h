// Small value types shared by the effect protocols and the host APIs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

// Parameter-flag bits passed when a parameter is made; the host stores them with the parameter.
using FxParameterFlags = uint32_t;
inline constexpr FxParameterFlags kFxParameterFlag_DEFAULT = 0;

// Render quality the host asks for.
enum FxQuality : uint32_t { kFxQuality_LOW = 0, kFxQuality_MEDIUM = 1, kFxQuality_HIGH = 2 };

// The host's working colour primaries.
using FxColorPrimaries = uint32_t;
inline constexpr FxColorPrimaries kFxColorPrimaries_Rec709 = 0;
inline constexpr FxColorPrimaries kFxColorPrimaries_Rec2020 = 1;

// Which rendering the host gives an analysis pass; its meaning is the host's.
using FxAnalysisLocation = int32_t;

// Where row 0 of an image tile's pixels lies.
enum FxImageOrigin : int32_t { kFxImageOrigin_BottomLeft = 0, kFxImageOrigin_TopLeft = 1 };

// A value of the effect's static properties dictionary.
using FxPropertyValue = std::variant<bool, int64_t, double, std::string>;
using FxProperties = std::map<std::string, FxPropertyValue>;

// The render state: opaque bytes made by the effect, kept by the host and handed back unchanged
// to the render of the same frame (on any render thread, so they are immutable and shared).
using FxPluginStateData = std::shared_ptr<const std::vector<uint8_t>>;
