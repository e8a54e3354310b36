// The sizes and bounds both sides of the link hold to.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kLinkRequestHeaderBytes = 64;
inline constexpr size_t kLinkReplyHeaderBytes = 112;

// Largest frame either side accepts: 8192 x 8192 pixels of 16 bytes (1 GiB).
inline constexpr uint64_t kLinkMaxFramePixels = 67108864;
inline constexpr uint64_t kLinkBytesPerPixel = 16;
// Largest comp-list document.
inline constexpr uint64_t kLinkMaxCompListBytes = 16777216;
// Largest create-comp reply text the client reads.
inline constexpr uint64_t kLinkMaxReplyTextBytes = 1048575;
// Longest shared-memory name the client accepts on the wire, and as the system sees it.
inline constexpr uint64_t kLinkMaxShmNamePayload = 64;
inline constexpr size_t kLinkMaxShmName = 31;
// Longest socket path that fits a Unix-domain address with its terminating zero.
inline constexpr size_t kLinkMaxSocketPath = 103;
// Longest project path in a comp address, and longest path in an authoring record.
inline constexpr size_t kLinkMaxProjectPath = 4096;

// The authoring record of a create-comp request: its fixed part, the optional levels block,
// and the bounds of its fields (all inclusive).
inline constexpr size_t kAuthoringWireBytes = 72;
inline constexpr size_t kAuthoringLevelsBytes = 32;
inline constexpr size_t kAuthoringOperationIdBytes = 32;
inline constexpr size_t kAuthoringMaxCompName = 127;
inline constexpr int32_t kAuthoringMaxSide = 8192;
inline constexpr int32_t kAuthoringMaxScale = 1000000;  // every denominator and timescale
inline constexpr double kAuthoringMinPixelAspect = 0.0625;
inline constexpr double kAuthoringMaxPixelAspect = 16.0;
inline constexpr double kAuthoringMinFrameRate = 1.0;
inline constexpr double kAuthoringMaxFrameRate = 120.0;
inline constexpr double kAuthoringMinDurationSeconds = 1.0 / 120.0;
inline constexpr double kAuthoringMaxSeconds = 21600.0;  // the duration, and the start
