// Who is at the other end of a connected Unix socket (SO_PEERCRED): the process, user and group
// the kernel recorded when the connection was made. The transport's peers, the app's later starts
// and the extension's readiness are all judged by it.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace orvanta {

// Nothing when the credentials cannot be read (not a connected Unix socket).
inline std::optional<ucred> peerCredentials(int socket) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
    return std::nullopt;
  }
  return cred;
}

}  // namespace orvanta
