/*
 * Puts the reason for a failed frame into one line of text. A failure of the whole frame is
 * reported first, with the state and image rectangle errors appended. Otherwise the tiles are
 * scanned, and the text gives the number that failed and the details of the first.
 */
#include "FrameFailure.h"

namespace TarvelHostTool {
namespace {

std::string rectText(const FxRect& r) {
  return "(" + std::to_string(r.left) + "," + std::to_string(r.bottom) + ")-(" +
         std::to_string(r.right) + "," + std::to_string(r.top) + ")";
}

}  // namespace

std::string frameFailure(const TarvelHost::RenderedFrame& frame) {
  if (!frame.failure.empty()) {
    std::string reason = frame.failure;
    if (frame.state.error) reason += ": " + frame.state.error->message;
    if (frame.imageRectError) reason += ": " + frame.imageRectError->message;
    return reason;
  }
  std::size_t failed = 0;
  const TarvelHost::TileRender* firstFailed = nullptr;
  for (std::size_t i = 0; i < frame.tiles.size(); ++i) {
    if (frame.tiles[i].ok) continue;
    // The count is compared before it is raised, so the pointer is set at the first failed tile
    // and stays there.
    if (failed++ == 0) firstFailed = &frame.tiles[i];
  }
  // With no failed tile, frame.ok decides: an empty string means success, so a frame that is not
  // ok must still yield some text.
  if (firstFailed == nullptr) return frame.ok ? std::string() : "the frame was not rendered";
  // The pointer's distance from the start of the array gives the index, printed from one: index 2
  // reads as "tile 3".
  const std::size_t index = std::size_t(firstFailed - frame.tiles.data());
  std::string reason = std::to_string(failed) + " of " + std::to_string(frame.tiles.size()) +
                       " tiles failed; tile " + std::to_string(index + 1) + " " +
                       rectText(firstFailed->bounds) + ": ";
  if (firstFailed->error) {
    reason +=
        firstFailed->error->message + " (code " + std::to_string(firstFailed->error->code) + ")";
  } else {
    reason += "the effect answered NO without an error";
  }
  return reason;
}

}  // namespace TarvelHostTool
