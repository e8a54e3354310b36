// The clip's own pictures for tarvel-host's clips. They do not matter to the effect (it
// replaces them, taking only their size and GPU): one transparent still of the clip's size, on
// one surface, serves every frame. Any thread.
#pragma once

#include "HostArguments.h"

#include <tarvel/host/HostClip.h>

namespace TarvelHostTool {

// Hands out the still with each frame's media time (without its surface when `withSurface` is
// false, as a broken host would). Throws RunFailure when the surface cannot be made.
TarvelHost::ClipPictureSource stillPictures(Size size, bool withSurface = true);

}  // namespace TarvelHostTool
