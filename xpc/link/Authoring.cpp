// The authoring record of a create-comp request: its rules and its payload.
#include "TarvelFrameClient.h"

#include <cmath>

namespace Tarvel {

namespace {

bool validName(std::string_view name, size_t maxLength) {
  return !name.empty() && name.size() <= maxLength && name.find('\0') == std::string_view::npos;
}

bool validAbsolutePath(std::string_view path) {
  return validName(path, kLinkMaxProjectPath) && path.front() == '/';
}

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool validScale(int32_t scale) { return scale >= 1 && scale <= kAuthoringMaxScale; }

bool validSide(int32_t side) { return side >= 1 && side <= kAuthoringMaxSide; }

bool ratioWithin(int32_t numerator, int32_t denominator, double low, double high) {
  if (numerator < 1 || !validScale(denominator)) return false;
  const double ratio = static_cast<double>(numerator) / denominator;
  return ratio >= low && ratio <= high;
}

}  // namespace

bool validLevels(const AuthoringLevels& levels) {
  return std::isfinite(levels.inLow) && std::isfinite(levels.inHigh) &&
         std::isfinite(levels.outLow) && std::isfinite(levels.outHigh) &&
         levels.inLow < levels.inHigh && levels.outLow < levels.outHigh;
}

bool validAuthoringTime(const AuthoringWire& wire) {
  if (wire.startValue < 0 || !validScale(wire.startScale)) return false;
  if (wire.durationValue < 1 || !validScale(wire.durationScale)) return false;
  const double duration = static_cast<double>(wire.durationValue) / wire.durationScale;
  if (duration < kAuthoringMinDurationSeconds || duration > kAuthoringMaxSeconds) return false;
  if (static_cast<double>(wire.startValue) / wire.startScale > kAuthoringMaxSeconds) return false;
  return static_cast<int64_t>(wire.durationValue) * wire.frameRateNum >=
         static_cast<int64_t>(wire.durationScale) * wire.frameRateDen;
}

bool validAuthoring(const AuthoringSpec& spec) {
  const AuthoringWire& wire = spec.wire;
  for (char c : wire.operationId) {
    if (!isLowerHexDigit(c)) return false;
  }
  if (!validName(spec.compName, kAuthoringMaxCompName)) return false;
  if (!validAbsolutePath(spec.projectPath)) return false;
  if (!validAbsolutePath(spec.sourcePath)) return false;
  if (spec.hasLevels && !validLevels(spec.levels)) return false;
  if (!validSide(wire.width) || !validSide(wire.height)) return false;
  if (!ratioWithin(wire.pixelAspectNum, wire.pixelAspectDen, kAuthoringMinPixelAspect,
                   kAuthoringMaxPixelAspect)) {
    return false;
  }
  if (!ratioWithin(wire.frameRateNum, wire.frameRateDen, kAuthoringMinFrameRate,
                   kAuthoringMaxFrameRate)) {
    return false;
  }
  return validAuthoringTime(wire);
}

std::string encodeAuthoring(const AuthoringSpec& spec) {
  std::string payload(reinterpret_cast<const char*>(&spec.wire), sizeof spec.wire);
  if (spec.hasLevels) {
    payload.append(reinterpret_cast<const char*>(&spec.levels), sizeof spec.levels);
  }
  payload.append(spec.compName);
  payload.push_back('\0');
  payload.append(spec.projectPath);
  payload.push_back('\0');
  payload.append(spec.sourcePath);
  return payload;
}

}  // namespace Tarvel
