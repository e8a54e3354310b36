// The fixed part and the levels block of a create-comp request's authoring record, sent as
// they lie in memory (little-endian, packed).
#pragma once

#include <tarvel/wire/LinkLimits.h>

#include <cstddef>
#include <cstdint>

namespace Tarvel {

#pragma pack(push, 1)
// The defaults alone break the limits: rate 0/1 is below kAuthoringMinFrameRate and duration 0/1
// below kAuthoringMinDurationSeconds, so both must be filled in.
struct AuthoringWire {
  char operationId[kAuthoringOperationIdBytes] = {};  // lower-case hex digits, no terminating zero
  int32_t width = 0;
  int32_t height = 0;
  int32_t pixelAspectNum = 1;
  int32_t pixelAspectDen = 1;
  // A fraction keeps rates exact: 30000/1001 stands for about 29.97, which no whole number could.
  int32_t frameRateNum = 0;
  int32_t frameRateDen = 1;
  // Seconds are value over scale, so 48 over 24 is 2 s; a scale of zero would leave the time
  // undefined.
  int32_t startValue = 0;
  int32_t startScale = 1;
  int32_t durationValue = 0;
  int32_t durationScale = 1;
};
// By default both ranges run from 0 to 1.
struct AuthoringLevels {
  double inLow = 0;
  double inHigh = 1;
  double outLow = 0;
  double outHigh = 1;
};
#pragma pack(pop)

// 32 id bytes and ten 4-byte integers make 72; the offsets also catch two swapped fields, which
// the size cannot.
static_assert(sizeof(AuthoringWire) == kAuthoringWireBytes);
static_assert(offsetof(AuthoringWire, operationId) == 0);
static_assert(offsetof(AuthoringWire, width) == 32);
static_assert(offsetof(AuthoringWire, height) == 36);
static_assert(offsetof(AuthoringWire, pixelAspectNum) == 40);
static_assert(offsetof(AuthoringWire, pixelAspectDen) == 44);
static_assert(offsetof(AuthoringWire, frameRateNum) == 48);
static_assert(offsetof(AuthoringWire, frameRateDen) == 52);
static_assert(offsetof(AuthoringWire, startValue) == 56);
static_assert(offsetof(AuthoringWire, startScale) == 60);
static_assert(offsetof(AuthoringWire, durationValue) == 64);
static_assert(offsetof(AuthoringWire, durationScale) == 68);

// Four 8-byte doubles, 32 bytes.
static_assert(sizeof(AuthoringLevels) == kAuthoringLevelsBytes);
static_assert(offsetof(AuthoringLevels, inLow) == 0);
static_assert(offsetof(AuthoringLevels, inHigh) == 8);
static_assert(offsetof(AuthoringLevels, outLow) == 16);
static_assert(offsetof(AuthoringLevels, outHigh) == 24);

}  // namespace Tarvel
