// The link's operations on the server side, one function each: each fills `reply` from one
// request and the server's state. They run on the server's workers, several at once; a fault
// set reaches them only as what it asks of their own work.
#pragma once

#include <tarvel/aeside/LinkServer.h>
#include "FaultInjection.h"
#include "ServerReply.h"
#include "ServerState.h"

#include <cstdint>
#include <optional>

namespace aeside {

// By the request's op; an unknown op gets kLinkStatusBadRequest.
void answerRequest(ServerState& state, const ReceivedRequest& request, const ShmFault& shm,
                   std::optional<uint64_t> compListPadding, Reply& reply);

// The comp list document, padded with spaces to `padding` bytes (cut when longer) if given.
void answerCompList(ServerState& state, std::optional<uint64_t> padding, Reply& reply);
// Revision and RevisionInProject: the session and the comp's revision.
void answerRevision(ServerState& state, const ReceivedRequest& request, Reply& reply);
// Frame and FrameInProject: the frame at the request's time, inline or through shared memory.
void answerFrame(ServerState& state, const ReceivedRequest& request, const ShmFault& shm,
                 Reply& reply);
// CreateCompFromFile: a comp that plays the movie of the authoring record.
void answerCreateComp(ServerState& state, const ReceivedRequest& request, Reply& reply);

}  // namespace aeside
