// Why a rendered frame did not come out whole, in one line for tarvel-host's failures. Any
// thread.
#pragma once

#include <tarvel/host/HostRender.h>

#include <string>

namespace TarvelHostTool {

// What stopped the frame, or how many tiles failed and why the first did; empty when it came
// out whole.
std::string frameFailure(const TarvelHost::RenderedFrame& frame);

}  // namespace TarvelHostTool
