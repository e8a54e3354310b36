// The files tarvel-host writes for one rendered frame, in its output folder, named after the
// clip's frame number (at least four digits, "frame-0012..."):
//   frame-0012.exr          the destination image of a float format (rgba32f, rgba16f): 32-bit
//                           float RGBA OpenEXR, premultiplied linear light as the effect drew it
//   frame-0012.png          the destination image of bgra8: its 8-bit values, alpha straightened
//   frame-0012-preview.png  an 8-bit picture for people: colour un-premultiplied, brought back to
//                           Rec. 709 primaries when the host was Rec. 2020, and encoded with the
//                           1/1.961 power that undoes the effect's decoding, so an unchanged
//                           comp frame looks as After Effects made it
//   frame-0012.raw          with --raw: the destination pixels exactly as the effect left them,
//                           in the destination's pixel format, rows from the top, no padding
// The PNG files are written with one fixed row filter at the fastest compression, in bands at
// once; the EXR keeps OpenEXR's lossless ZIP compression (at zlib's fastest level), on
// OpenEXR's threads.
// Plain functions, any thread; each writes with the shared worker pool's help.
#pragma once

#include <tarvel/host/HostRender.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace TarvelHostTool {

struct FrameFileOptions {
  std::string folder;
  bool raw = false;
  bool rec2020 = false;  // the destination holds Rec. 2020 primaries
};

// Lets OpenEXR compress on every core (a 1080p float image takes 300 ms on one). Call once,
// before the first frame.
void prepareFrameFiles();

// "frame-0012" for frame 12.
std::string frameStem(std::int64_t frame);

// Writes the frame's files; returns their paths (image, preview, raw). Throws RunFailure
// naming the file that could not be written.
std::vector<std::string> writeFrameFiles(const FrameFileOptions& options, std::int64_t frame,
                                         const TarvelHost::RenderedFrame& rendered);

// Writes one file of the frame, by the ending of `path`: ".raw" the destination bytes (rows
// from the top), ".exr" the image as float RGBA, ".png" the preview picture. Throws RunFailure
// naming the file that could not be written.
void writeFramePicture(const std::string& path, const TarvelHost::RenderedFrame& rendered,
                       bool rec2020);

// The preview's 8-bit RGBA (straight alpha) of `pixels` premultiplied linear RGBA floats,
// converted in bands on the shared worker pool.
std::unique_ptr<std::uint8_t[]> previewPixels(const float* rgba, std::size_t pixels, bool rec2020);

}  // namespace TarvelHostTool
