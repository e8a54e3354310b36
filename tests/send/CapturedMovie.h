// Reading back a Send's movie with FFmpeg's own programs: ffprobe's view of its video track,
// and every frame decoded to 16-bit R, G, B, A as FFmpeg converts it (Rec. 709, limited range).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace sendtest {

// ffprobe's answer for the first video stream (codec, profile, size, pixel format, time base,
// colour tags) and its packets' presentation times; null when ffprobe fails.
nlohmann::json probeMovie(const std::string& path, const std::string& scratch);

// The packets' presentation times, in the stream's time base.
std::vector<std::int64_t> packetTimes(const nlohmann::json& probe);

// One decoded frame: per pixel R, G, B, A, rows from the top.
struct DecodedFrame {
  std::vector<std::uint16_t> rgba;
};
// Every frame of width x height; empty when ffmpeg fails or the size is not that.
std::vector<DecodedFrame> decodeMovie(const std::string& path, std::uint32_t width,
                                      std::uint32_t height, const std::string& scratch);

}  // namespace sendtest
