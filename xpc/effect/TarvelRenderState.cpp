/*
 * Unpacks the property list that pluginState writes into a TarvelRenderState. A null state or
 * bytes that do not parse as a dictionary give nullopt, but a missing key does not fail the
 * decode.
 */
#include <tarvel/effect/TarvelRenderState.h>

#include <tarvel/plist/BinaryPlist.h>

std::optional<TarvelRenderState> TarvelDecodeRenderState(const FxPluginStateData& state) {
  if (!state) return std::nullopt;
  const std::optional<Plist::Dictionary> dict = Plist::Dictionary::readBinary(*state);
  if (!dict) return std::nullopt;
  TarvelRenderState out;
  // Absent values become zero or an empty string, so a decoded state can carry a timeScale or
  // fpsDenominator of 0.
  out.brightness = dict->real(kTarvelStateKeyBrightness).value_or(0.0);
  out.generation = static_cast<int32_t>(dict->integer(kTarvelStateKeyGeneration).value_or(0));
  out.wide = static_cast<int32_t>(dict->integer(kTarvelStateKeyWide).value_or(0));
  out.comp = dict->string(kTarvelStateKeyComp).value_or(std::string());
  out.project = dict->string(kTarvelStateKeyProject).value_or(std::string());
  out.timeValue = dict->integer(kTarvelStateKeyTimeValue).value_or(0);
  out.timeScale = static_cast<int32_t>(dict->integer(kTarvelStateKeyTimeScale).value_or(0));
  out.fpsNumerator = dict->unsignedInteger(kTarvelStateKeyFpsNumerator).value_or(0);
  out.fpsDenominator = dict->unsignedInteger(kTarvelStateKeyFpsDenominator).value_or(0);
  return out;
}
