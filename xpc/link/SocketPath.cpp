// Where the link socket lives, and its Unix-domain address.
#include <tarvel/link/TarvelFrameClient.h>
#include "LinkTransport.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace Tarvel {

namespace Sys {
std::string supportDirectory() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise the path would begin at the root directory's own
  // /Library.
  std::string base = (home != nullptr && home[0] != '\0') ? home : "/tmp";
  return base + "/Library/Application Support/Corvinth";
}
}  // namespace Sys

std::string defaultSocketPath() {
  const char* fromEnvironment = std::getenv("TARVEL_SOCKET");
  if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') return fromEnvironment;
  return Sys::supportDirectory() + "/tarvel.sock";
}

namespace Link {

std::optional<SocketAddress> makeAddress(const std::string& path) {
  // The length is tested first because the memcpy below has no bound of its own. It copies the
  // bytes of the path without a terminating zero.
  if (path.size() > kLinkMaxSocketPath) return std::nullopt;
  SocketAddress out;
  out.address.sun_family = AF_UNIX;
  std::memcpy(out.address.sun_path, path.data(), path.size());
  return out;
}

}  // namespace Link

}  // namespace Tarvel
