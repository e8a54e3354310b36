// The render state record: nine keys of a binary property list, written by pluginState and
// read back by the render of the same frame.
//
//   "b"        real     brightness for the draw, always 1.0
//   "g"        integer  the Generation parameter at the render time (0 when unread)
//   "p"        integer  1 when the host's primaries are Rec. 2020, else 0
//   "comp"     string   the AE Comp parameter ("" for none)
//   "project"  string   the AE Project parameter ("" for none)
//   "tn", "td" integer  the comp time, value over timescale
//   "fn", "fd" integer  the timeline frame rate, numerator over denominator
#pragma once

#include <tarvel/fxplug/FxTypes.h>

#include <cstdint>
#include <optional>
#include <string>

inline constexpr const char* kTarvelStateKeyBrightness = "b";
inline constexpr const char* kTarvelStateKeyGeneration = "g";
inline constexpr const char* kTarvelStateKeyWide = "p";
inline constexpr const char* kTarvelStateKeyComp = "comp";
inline constexpr const char* kTarvelStateKeyProject = "project";
inline constexpr const char* kTarvelStateKeyTimeValue = "tn";
inline constexpr const char* kTarvelStateKeyTimeScale = "td";
inline constexpr const char* kTarvelStateKeyFpsNumerator = "fn";
inline constexpr const char* kTarvelStateKeyFpsDenominator = "fd";

// Parameter 1 carries the comp menu's key, so the state never reads it: the draw always gets
// this brightness.
inline constexpr double kTarvelStateBrightness = 1.0;

struct TarvelRenderState {
  double brightness = 0.0;
  int32_t generation = 0;
  int32_t wide = 0;
  std::string comp;
  std::string project;
  int64_t timeValue = 0;
  int32_t timeScale = 0;
  uint64_t fpsNumerator = 0;
  uint64_t fpsDenominator = 0;
};

// Reads a render state back; a missing key (or one of another type) reads as 0, 0.0 or "".
// Empty when the bytes are absent or not a binary property list holding a dictionary.
std::optional<TarvelRenderState> TarvelDecodeRenderState(const FxPluginStateData& state);
