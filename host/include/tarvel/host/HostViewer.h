// The editor's viewer: it keeps the playhead's frame of every clip on screen. Whenever a change
// has reached a clip's parameters (an edit, a pick, an undo or redo, a write by the effect), and
// when the clip arrives or the playhead moves, the viewer asks the clip's effect for the render
// state at the playhead and, when it differs from the one on screen (or the playhead moved),
// renders the frame again, off the host thread. A clip whose effect does not cover the playhead
// shows nothing. Changes made inside an open parameter action are looked at once it ends.
//
// Threads: the viewer renders on a thread of its own; onRender runs there, one call at a time.
#pragma once

#include <tarvel/host/HostClip.h>
#include <tarvel/host/HostRender.h>

#include <tarvel/coremedia/CMTime.h>

#include <cstdint>
#include <functional>
#include <string>

namespace TarvelHost {

struct ViewerRender {
  ClipID clip = 0;
  CMTime time = kCMTimeInvalid;  // the playhead
  RenderedFrame rendered;        // its tally is set when the host has a render counter
};

struct ViewerOptions {
  RenderOptions render = [] {
    RenderOptions options;
    options.tiles = 4;
    options.threads = 4;
    return options;
  }();
  std::function<void(const ViewerRender&)> onRender;
};

}  // namespace TarvelHost
