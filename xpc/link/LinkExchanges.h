// The four operations' exchanges over a connected socket: each operation checks its inputs,
// resolves the socket path and connects, and then hands the socket to its exchange, which
// sends the request, receives and checks the reply and writes the failure text. Split so that
// the reply decoding can be driven over any connected socket (the fuzz targets use a socket
// pair). None of them closes the socket; the caller does, right after.
#pragma once

#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/wire/LinkWire.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Tarvel::Link {

// The frame: from the request on, as TarvelFetchFrame; sets `out.status` as soon as a reply
// header arrived, and `out.width`, `out.height` on success (not `out.elapsedMs`).
[[nodiscard]] float* exchangeFrame(int socket, const LinkRequestHeader& request,
                                   std::string_view address, FrameFetchInfo& out, char* error,
                                   size_t errorLength);

// The revision probe: from the request on, as TarvelFetchRevision.
[[nodiscard]] LinkStatus exchangeRevision(int socket, const LinkRequestHeader& request,
                                          std::string_view address, uint64_t* session,
                                          uint64_t* revision, char* error, size_t errorLength);

// The comp list: from the request on, as Tarvel::listCompsJSON.
[[nodiscard]] char* exchangeCompList(int socket, size_t* length, char* error, size_t errorLength);

// Create comp: from the request on, as TarvelCreateCompFromFile; `reply` has been set to null.
[[nodiscard]] LinkStatus exchangeCreateComp(int socket, const LinkRequestHeader& request,
                                            std::string_view payload, char** reply, char* error,
                                            size_t errorLength);

}  // namespace Tarvel::Link
