// The revision probe (TarvelFetchRevision).
#include "LinkExchanges.h"
#include "LinkTransport.h"

namespace Tarvel::Link {

namespace {

// Seconds for each silent receive; running out of them is reported as busy, not as a transport
// failure.
constexpr int kRevisionReceiveTimeout = 2;
// A busy After Effects is reported at once, never waited for.
constexpr double kRevisionBusyWait = 0;

// Checks the source, connects and leaves the reply to exchangeRevision. `*session` and `*revision`
// are written only on success, so after a failure the caller still has its earlier values.
LinkStatus fetchRevision(const char* comp, const char* project, uint64_t* session,
                         uint64_t* revision, char* error, size_t errorLength) {
  if (comp == nullptr || comp[0] == '\0') {
    fail(error, errorLength, "no comp");
    return kLinkStatusClientFailure;
  }
  const std::string_view projectPath = project != nullptr ? project : "";
  if (!validProjectPath(projectPath)) {
    fail(error, errorLength, "bad project path");
    return kLinkStatusClientFailure;
  }
  const std::string address = sourceAddress(comp, projectPath);
  const LinkRequestHeader request = makeRequest(
      projectPath.empty() ? LinkOp::Revision : LinkOp::RevisionInProject, address.size());

  const auto socketAddress = makeAddress(defaultSocketPath());
  if (!socketAddress) {
    fail(error, errorLength, "socket path too long");
    return kLinkStatusClientFailure;
  }
  bool busy = false;
  int errorNumber = 0;
  // With a busy wait of 0, tarvelConnect gives up after the first refused attempt: the elapsed
  // time is already at least 0, so it neither sleeps nor retries.
  const UniqueFd socket =
      tarvelConnect(*socketAddress, kRevisionReceiveTimeout, kRevisionBusyWait, busy, errorNumber);
  if (!socket) {
    // Busy has a status of its own, so a caller can tell an After Effects that is running but
    // occupied from one that cannot be reached.
    if (busy) {
      fail(error, errorLength, "After Effects is busy");
      return kLinkStatusBusy;
    }
    fail(error, errorLength, "connect failed: " + systemText(errorNumber));
    return kLinkStatusClientFailure;
  }
  return exchangeRevision(socket.get(), request, address, session, revision, error, errorLength);
}

}  // namespace

LinkStatus exchangeRevision(int socket, const LinkRequestHeader& request, std::string_view address,
                            uint64_t* session, uint64_t* revision, char* error,
                            size_t errorLength) {
  LinkReplyHeader reply;
  // A server that takes the request and says nothing (closed, or silent for 2 s) is busy.
  if (!sendRequest(socket, request, bytesOf(address)) || !receiveReply(socket, reply)) {
    fail(error, errorLength, "After Effects is busy");
    return kLinkStatusBusy;
  }
  // Something did answer, but not in this protocol version, so this is a client failure and not
  // busy.
  if (!validReply(reply)) {
    fail(error, errorLength, "transport failed");
    return kLinkStatusClientFailure;
  }
  // The status is passed on unchanged, so the caller sees the server's own code beside the text.
  if (reply.status != kLinkStatusOk) {
    fail(error, errorLength, statusText(reply.status));
    return reply.status;
  }
  // Each output is optional. Both come from the same reply header, so the revision belongs to the
  // session stored with it.
  if (session != nullptr) *session = reply.session;
  if (revision != nullptr) *revision = reply.revision;
  return kLinkStatusOk;
}

}  // namespace Tarvel::Link

LinkStatus TarvelFetchRevision(const char* comp, const char* project, uint64_t* session,
                               uint64_t* revision, char* error, size_t errorLength) noexcept {
  // Without this guard, an allocation failure while building the address or an error text would
  // terminate the process at the noexcept boundary.
  return Tarvel::Link::withoutExceptions<LinkStatus>(
      kLinkStatusClientFailure, error, errorLength, [&] {
        return Tarvel::Link::fetchRevision(comp, project, session, revision, error, errorLength);
      });
}
