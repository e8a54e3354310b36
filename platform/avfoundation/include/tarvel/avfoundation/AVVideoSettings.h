// The output settings of a video input and the keys' values it understands: the codec, the
// frame size and the colour properties written into the stream and the container.
#pragma once

#include <cstdint>
#include <string>

// Apple ProRes 4444 (with alpha), the only codec this writer encodes.
inline constexpr const char* AVVideoCodecTypeAppleProRes4444 = "ap4h";

inline constexpr const char* AVVideoColorPrimaries_ITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* AVVideoTransferFunction_ITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* AVVideoYCbCrMatrix_ITU_R_709_2 = "ITU_R_709_2";

// AVVideoColorPropertiesKey. Empty values leave the property unspecified in the file.
struct AVVideoColorProperties {
  std::string colorPrimaries;
  std::string transferFunction;
  std::string yCbCrMatrix;
};

// The output settings dictionary: AVVideoCodecKey, AVVideoWidthKey, AVVideoHeightKey,
// AVVideoColorPropertiesKey.
struct AVVideoOutputSettings {
  std::string codec;
  std::int64_t width = 0;
  std::int64_t height = 0;
  AVVideoColorProperties colorProperties;
};
