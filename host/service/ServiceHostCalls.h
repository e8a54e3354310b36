// The service's calls into the host's APIs, answered here by the API manager of the instance
// they came through, as the same calls made in the host's own process would be.
#pragma once

#include <tarvel/fxplug/FxTileableEffect.h>
#include <tarvel/fxplug/PROAPIAccessing.h>
#include <tarvel/fxwire/FxChannel.h>

#include <cstdint>
#include <functional>

namespace TarvelHost {

// Answers one host API call. `api` is the instance's API manager (null: the instance is gone,
// and every call answers as a host without that API would); `effectOf` gives the host's object
// for an instance number of the service (null for 0 or an unknown one).
FxWireArgs serveHostAPICall(const FxIncomingCall& call, const PROAPIAccessing* api,
                            const std::function<FxTileableEffect*(uint64_t)>& effectOf);

// Ends what the service's calls served on this thread began on the host and did not end (its
// undo groups, its clips' parameter actions), innermost first: for a lane whose connection
// ended under them, so that a lost service leaves no clip in an action and no group open.
void endWhatThisThreadBegan();

}  // namespace TarvelHost
