// A peer of the camera device transport that speaks raw packets, for playing a client that
// breaks the rules.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/cmio/wire.h"
#include "test_support/eventually.h"

namespace orvanta::test {

// The next message on the socket (its descriptors into `fds`); nothing when the peer hung up,
// sent something undecodable or nothing came within `timeoutMillis`.
inline std::optional<cmio::wire::Message> receiveMessage(
    int fd, std::vector<UniqueFd>* fds = nullptr,
    int timeoutMillis = int(std::chrono::milliseconds(kPatience).count())) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMillis) <= 0) return std::nullopt;
  cmio::wire::Packet packet;
  if (cmio::wire::receivePacket(fd, packet) != cmio::wire::ReceiveResult::packet) {
    return std::nullopt;
  }
  if (fds) *fds = std::move(packet.descriptors);
  return cmio::wire::decode(packet.bytes);
}

// Reads on until the other side hangs up; false when it stays silent for the test's patience.
inline bool waitForHangUp(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())) <= 0) return false;
    cmio::wire::Packet packet;
    auto r = cmio::wire::receivePacket(fd, packet);
    if (r == cmio::wire::ReceiveResult::closed) return true;
    if (r != cmio::wire::ReceiveResult::packet) return false;
  }
}

inline bool sendMessage(int fd, const cmio::wire::Message& m, int descriptor = -1) {
  auto bytes = cmio::wire::encode(m);
  return cmio::wire::sendPacket(fd, bytes, descriptor, 1000) == cmio::wire::SendResult::sent;
}

struct RawPeer {
  UniqueFd fd;
  cmio::wire::Welcome welcome;  // device 0 when none came

  // Connects to a device's socket and reads the welcome.
  static RawPeer connect(const std::filesystem::path& socket) {
    RawPeer peer;
    peer.fd.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(peer.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      return peer;
    }
    auto m = receiveMessage(peer.fd.get());
    if (m && std::holds_alternative<cmio::wire::Welcome>(*m)) {
      peer.welcome = std::get<cmio::wire::Welcome>(*m);
    }
    return peer;
  }

  // Starts the device's sink stream (its second) and waits for the first consume request;
  // its sequence number, or 0.
  std::uint64_t startSinkAndAwaitRequest() {
    if (welcome.streams.size() < 2) return 0;
    cmio::wire::Request start;
    start.requestId = 1;
    start.op = cmio::wire::RequestOp::startStream;
    start.object = welcome.streams[1].object;
    if (!sendMessage(fd.get(), start)) return 0;
    for (int i = 0; i < 4; ++i) {
      auto m = receiveMessage(fd.get());
      if (!m) return 0;
      if (auto r = std::get_if<cmio::wire::ConsumeRequest>(&*m)) return r->requestSeq;
    }
    return 0;
  }
};

}  // namespace orvanta::test
