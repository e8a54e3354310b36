/*
 * Runs ffprobe and ffmpeg through the shell and turns their output into JSON, packet times or
 * 16-bit frames. Failures come back as values for the caller to test, a JSON value that is no
 * object or an empty vector, and packetTimes accepts such a failed probe.
 */
#include "CapturedMovie.h"

#include <ToolRun.h>

namespace sendtest {

nlohmann::json probeMovie(const std::string& path, const std::string& scratch) {
  const ToolRun run = runShell(
      "ffprobe -v error -select_streams v:0 -show_entries "
      "stream=codec_name,profile,width,height,pix_fmt,time_base,color_primaries,color_transfer,"
      "color_space:packet=pts -of json " +
          shellQuoted(path),
      scratch);
  if (run.exitCode != 0) return nullptr;
  // With exceptions off, malformed output yields a discarded value, which is not an object, so
  // packetTimes returns no times for it.
  return nlohmann::json::parse(run.out, nullptr, false);
}

std::vector<std::int64_t> packetTimes(const nlohmann::json& probe) {
  std::vector<std::int64_t> times;
  if (!probe.is_object() || !probe.contains("packets")) return times;
  for (const auto& packet : probe["packets"]) times.push_back(packet.value("pts", -1LL));
  return times;
}

std::vector<DecodedFrame> decodeMovie(const std::string& path, std::uint32_t width,
                                      std::uint32_t height, const std::string& scratch) {
  const ToolRun run =
      runShell("ffmpeg -v error -i " + shellQuoted(path) +
                   " -vf scale=in_color_matrix=bt709:in_range=tv:out_range=pc,format=rgba64be"
                   " -f rawvideo -",
               scratch);
  // Four 16-bit channels make 8 bytes a pixel, so 64 x 36 gives 18432 bytes a frame.
  const std::size_t frameBytes = std::size_t(width) * height * 8;
  if (run.exitCode != 0 || run.out.empty() || run.out.size() % frameBytes != 0) return {};
  std::vector<DecodedFrame> frames(run.out.size() / frameBytes);
  const auto* bytes = reinterpret_cast<const unsigned char*>(run.out.data());
  for (std::size_t f = 0; f < frames.size(); ++f) {
    frames[f].rgba.resize(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < frames[f].rgba.size(); ++i) {
      const unsigned char* word = bytes + f * frameBytes + 2 * i;
      // The samples are big-endian: bytes 0x12, 0x34 become 0x1234 whatever the machine's own
      // order.
      frames[f].rgba[i] = static_cast<std::uint16_t>((word[0] << 8) | word[1]);
    }
  }
  return frames;
}

}  // namespace sendtest
