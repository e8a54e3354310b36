// The lines tarvel-host play prints for its steps: the render lines (of render steps and of
// the viewer) and show's JSON object. Plain functions, any thread.
#pragma once

#include "SendRound.h"

#include <tarvel/host/HostModel.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace TarvelHostTool::Play {

// `text` with every '"' and '\' escaped with a backslash.
std::string escapedMessage(std::string_view text);

// "render NAME frame=K fetches=F hits=H cards=C ms=T", then " message="..."" when a card was
// drawn, or " viewer" for the viewer's renders.
std::string renderLine(const std::string& clip, std::int64_t frame,
                       const TarvelHost::RenderTally& tally, double milliseconds, bool viewer);

// "send NAME frames=N linked="COMP"" or "send NAME frames=N failed="TEXT"", COMP and TEXT
// escaped as card messages are. Scripts outside this repository read these lines: keep them.
std::string sendLine(const std::string& clip, const SendResult& result);

// The clip's state as show prints it after "show NAME ": comp, project, generation,
// brightness, popup, entries, undo and redo, in that order.
std::string showObject(const TarvelHost::HostModel& host, TarvelHost::ClipID clip);

}  // namespace TarvelHostTool::Play
