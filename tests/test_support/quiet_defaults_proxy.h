// A sound server that never tells a connection which devices it made the defaults: a proxy in
// front of a real server (PulseAudio or pipewire-pulse) that passes everything through, both
// ways, but the server's change events (PulseAudio announces a new default output or input that
// way, and nothing else). pipewire-pulse 0.3 now and then behaves so towards a connection that
// was open before the user's choice, and not on demand; this makes it happen every time.
//
// The protocol's frames are a 20-byte descriptor (length, channel, two offset words, flags, each
// 32 bits in network order) and their payload; a command is a frame on channel 0xffffffff whose
// payload starts with the command number and tag as tagged 32-bit values ('L'). A subscription
// event (command 66) carries the event type next: facility 7 is the server. Every other frame is
// passed on whole and as it came.
//
// Clients connect to server(); each connection gets one of its own to the real server, served by
// two threads (one per direction), so neither side can hold up the other. The destructor ends
// every connection and joins every thread.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/temp_dir.h"

namespace orvanta::test {

class QuietDefaultsProxy {
 public:
  // `server`: the real server's address ("unix:/path").
  explicit QuietDefaultsProxy(const std::string& server)
      : upstream_(server.starts_with("unix:") ? server.substr(5) : server),
        path_((dir_.path() / "pa.sock").string()) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path_);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      return;
    }
    ok_ = true;
    acceptor_ = std::thread([this] { accept(); });
  }
  ~QuietDefaultsProxy() {
    stopping_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) {
      ::shutdown(c->client, SHUT_RDWR);
      ::shutdown(c->server, SHUT_RDWR);
    }
    for (auto& c : connections_) {
      for (std::thread* t : {&c->up, &c->down}) {
        if (t->joinable()) t->join();
      }
      ::close(c->client);
      ::close(c->server);
    }
    if (listener_ >= 0) ::close(listener_);
  }
  QuietDefaultsProxy(const QuietDefaultsProxy&) = delete;
  QuietDefaultsProxy& operator=(const QuietDefaultsProxy&) = delete;

  bool ok() const { return ok_; }
  // The address clients connect to.
  std::string server() const { return "unix:" + path_; }
  // Change events of the server kept from the clients so far.
  int kept() const { return kept_.load(); }

 private:
  struct Connection {
    int client = -1;
    int server = -1;
    std::thread up;    // client to server
    std::thread down;  // server to client, filtered
  };

  static constexpr std::uint32_t kCommandChannel = 0xffffffffu;
  static constexpr std::uint32_t kSubscribeEvent = 66;
  static constexpr std::uint32_t kFacilityMask = 0x000f;
  static constexpr std::uint32_t kFacilityServer = 0x0007;
  static constexpr std::size_t kDescriptor = 20;

  static sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
  }
  static bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= std::size_t(n);
    }
    return true;
  }
  static std::uint32_t word(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
  }
  // Whether a whole frame is a change event of the server.
  static bool isServerChange(const std::uint8_t* frame, std::size_t size) {
    if (size < kDescriptor + 15 || word(frame + 4) != kCommandChannel) return false;
    const std::uint8_t* payload = frame + kDescriptor;
    return payload[0] == 'L' && word(payload + 1) == kSubscribeEvent && payload[5] == 'L' &&
           payload[10] == 'L' && (word(payload + 11) & kFacilityMask) == kFacilityServer;
  }

  void accept() {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_un address = addressOf(upstream_);
      if (server < 0 ||
          ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      std::lock_guard lock(mutex_);
      auto c = std::make_unique<Connection>();
      c->client = client;
      c->server = server;
      c->up = std::thread([client, server] { copy(client, server); });
      c->down = std::thread([this, client, server] { filter(server, client); });
      connections_.push_back(std::move(c));
    }
  }
  static void copy(int from, int to) {
    std::uint8_t buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !writeAll(to, buffer, std::size_t(n))) break;
    }
    ::shutdown(to, SHUT_WR);
  }
  void filter(int from, int to) {
    std::vector<std::uint8_t> pending;
    std::uint8_t buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.insert(pending.end(), buffer, buffer + n);
      std::size_t at = 0;
      while (pending.size() - at >= kDescriptor) {
        const std::size_t size = kDescriptor + word(pending.data() + at);
        if (pending.size() - at < size) break;
        if (isServerChange(pending.data() + at, size)) {
          ++kept_;
        } else if (!writeAll(to, pending.data() + at, size)) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        at += size;
      }
      pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(at));
    }
    ::shutdown(to, SHUT_WR);
  }

  TempDir dir_;
  std::string upstream_;
  std::string path_;
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> kept_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace orvanta::test
