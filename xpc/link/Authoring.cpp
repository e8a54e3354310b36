// The authoring record of a create-comp request: its rules and its payload.
#include <tarvel/link/TarvelFrameClient.h>

#include <cmath>

namespace Tarvel {

namespace {

// The length counts bytes. A NUL inside a name is refused because encodeAuthoring separates the
// strings with one.
bool validName(std::string_view name, size_t maxLength) {
  return !name.empty() && name.size() <= maxLength && name.find('\0') == std::string_view::npos;
}

// validName goes first, so front() is never called on an empty path.
bool validAbsolutePath(std::string_view path) {
  return validName(path, kLinkMaxProjectPath) && path.front() == '/';
}

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool validScale(int32_t scale) { return scale >= 1 && scale <= kAuthoringMaxScale; }

bool validSide(int32_t side) { return side >= 1 && side <= kAuthoringMaxSide; }

// Both bounds are inclusive. The denominator is checked before the division, so it is at least 1
// there.
bool ratioWithin(int32_t numerator, int32_t denominator, double low, double high) {
  if (numerator < 1 || !validScale(denominator)) return false;
  const double ratio = static_cast<double>(numerator) / denominator;
  return ratio >= low && ratio <= high;
}

}  // namespace

// The isfinite tests are needed for infinities, which could pass the order tests; a NaN would fail
// those anyway.
bool validLevels(const AuthoringLevels& levels) {
  return std::isfinite(levels.inLow) && std::isfinite(levels.inHigh) &&
         std::isfinite(levels.outLow) && std::isfinite(levels.outHigh) &&
         levels.inLow < levels.inHigh && levels.outLow < levels.outHigh;
}

// Returns the first fault found. Each scale is checked before it divides. The frame rate is taken
// as given: authoringFault has checked it before calling this.
AuthoringFault authoringTimeFault(const AuthoringWire& wire) {
  using enum AuthoringFault;
  if (wire.startValue < 0 || !validScale(wire.startScale)) return StartFields;
  if (wire.durationValue < 1 || !validScale(wire.durationScale)) return DurationFields;
  const double duration = static_cast<double>(wire.durationValue) / wire.durationScale;
  if (duration < kAuthoringMinDurationSeconds || duration > kAuthoringMaxSeconds) {
    return DurationRange;
  }
  if (static_cast<double>(wire.startValue) / wire.startScale > kAuthoringMaxSeconds) {
    return StartRange;
  }
  // Compares duration with one frame, den / num seconds, by cross-multiplying in 64 bits, so
  // nothing is rounded. For 1/30 s, a rate of 30/1 gives 30 < 30 and passes; 24/1 gives 24 < 30
  // and fails.
  if (static_cast<int64_t>(wire.durationValue) * wire.frameRateNum <
      static_cast<int64_t>(wire.durationScale) * wire.frameRateDen) {
    return ShorterThanOneFrame;
  }
  return None;
}

AuthoringFault authoringFault(const AuthoringSpec& spec) {
  using enum AuthoringFault;
  const AuthoringWire& wire = spec.wire;
  // A zero byte is no hex digit, so a partly filled id is refused too.
  for (char c : wire.operationId) {
    if (!isLowerHexDigit(c)) return OperationId;
  }
  if (!validName(spec.compName, kAuthoringMaxCompName)) return CompName;
  if (!validAbsolutePath(spec.projectPath)) return ProjectPath;
  if (!validAbsolutePath(spec.sourcePath)) return SourcePath;
  if (spec.hasLevels && !validLevels(spec.levels)) return Levels;
  if (!validSide(wire.width) || !validSide(wire.height)) return Size;
  if (!ratioWithin(wire.pixelAspectNum, wire.pixelAspectDen, kAuthoringMinPixelAspect,
                   kAuthoringMaxPixelAspect)) {
    return PixelAspect;
  }
  if (!ratioWithin(wire.frameRateNum, wire.frameRateDen, kAuthoringMinFrameRate,
                   kAuthoringMaxFrameRate)) {
    return FrameRate;
  }
  return authoringTimeFault(wire);
}

bool validAuthoringTime(const AuthoringWire& wire) {
  return authoringTimeFault(wire) == AuthoringFault::None;
}

bool validAuthoring(const AuthoringSpec& spec) {
  return authoringFault(spec) == AuthoringFault::None;
}

// Does not validate. The records go in as raw memory, so their layout is the wire format. The last
// string has no terminator and ends with the payload: "A", "/p" and "/s" add 1 + 1 + 2 + 1 + 2 = 7
// bytes.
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
