// A plain blocking TCP listener on 127.0.0.1 with a free port, for tests that need the far end
// of a connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace orvanta::test {

// A socket listening on 127.0.0.1 at a port the system picks, with room for `backlog` pending
// connections; `port` gets the port.
inline int listenOnLoopback(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

class TcpListener {
 public:
  TcpListener() { fd_ = listenOnLoopback(8, port_); }
  ~TcpListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const { return port_; }

  // An accepted socket, or -1 when none came in time.
  int accept(int timeoutMs = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

  // Reads exactly `count` bytes; fewer when the peer closed or the time ran out.
  static std::vector<std::uint8_t> readExactly(int fd, std::size_t count, int timeoutMs = 10000) {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    while (out.size() < count) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) break;
      std::size_t want = std::min(sizeof buf, count - out.size());
      ssize_t n = ::recv(fd, buf, want, 0);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  static bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // A port on 127.0.0.1 where nothing listens (bound, then released).
  static std::uint16_t unusedPort() {
    TcpListener probe;
    std::uint16_t port = probe.port();
    return port;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace orvanta::test
