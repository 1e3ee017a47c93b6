// A two-way byte stream to one endpoint (TCP), driven from a serial queue.
//
// Life of a connection: made in `setup`; start() moves it to `preparing` (resolving and
// connecting), then to `ready` once connected, or to `failed` with an error text when no address
// of the endpoint accepts (refused, unreachable, unknown host). A ready connection that hits a
// socket error fails too. cancel() ends it in `cancelled` from any state but `failed`. `waiting`
// exists for backends that wait for a network path on their own; the TCP backend never waits.
//
// Every handler and completion runs on the queue given to start(), one at a time, in the order
// the events happened. After the connection has reported `failed` or `cancelled` its handlers
// are dropped, so they may hold the connection without keeping it alive for ever.
//
// What waits to be sent is bounded: a peer that stops reading cannot make the sender grow
// without end. The messages queued behind the first one (the one being written, which always
// goes whatever its size) may hold at most Connection::maxPendingSendBytes. A send beyond that
// is not queued; the connection fails with the error sendQueueFull() instead, as it does on a
// socket error: the waiting receive, when there is one, completes with that error first. The
// refused message and every message still waiting are dropped without their completions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.h"
#include "platform/net/endpoint.h"

namespace orvanta::net {

enum class ConnectionState { setup, preparing, waiting, ready, failed, cancelled };

// "setup", "preparing", "waiting", "ready", "failed", "cancelled".
std::string_view describe(ConnectionState state);

// An error with the system's text for it ("Connection refused").
struct NetError {
  int code = 0;  // errno value when there is one, else 0
  std::string text;
};

// The error of a connection whose peer stopped reading (code ENOBUFS).
NetError sendQueueFull();

class Connection {
 public:
  // The most bytes that may wait to be sent behind the message being written.
  static constexpr std::size_t maxPendingSendBytes = 4 * 1024 * 1024;

  // The error is present exactly for `failed` (and for `waiting`, with the reason).
  using StateHandler = std::function<void(ConnectionState, const std::optional<NetError>&)>;
  // Data (possibly empty), whether the peer has ended its side (no more data will come), and
  // an error that ended receiving.
  using ReceiveCompletion = std::function<void(std::vector<std::uint8_t> data, bool isComplete,
                                               const std::optional<NetError>& error)>;
  using SendCompletion = std::function<void(const std::optional<NetError>& error)>;

  virtual ~Connection() = default;

  virtual const Endpoint& endpoint() const = 0;
  // Install before start().
  virtual void setStateHandler(StateHandler handler) = 0;
  // Starts connecting; every event is delivered on `queue`.
  virtual void start(dispatch::QueuePtr queue) = 0;
  // Asks for between `minimum` (at least 1) and `maximum` bytes. Receives are answered in the
  // order they were asked. A receive asked before the connection is ready waits for it.
  virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) = 0;
  // Sends one whole message (all its bytes, in order after earlier messages). Safe from any
  // thread. Messages given before the connection is ready wait for it. Beyond
  // maxPendingSendBytes waiting, the connection fails (above).
  virtual void send(std::vector<std::uint8_t> message, SendCompletion completion = {}) = 0;
  // Ends the connection at once; safe from any thread, any number of times. Waiting receives
  // and sends are dropped without their completions.
  virtual void cancel() = 0;
  // The numeric address and port of the peer, once the connection is ready.
  virtual std::optional<HostPortEndpoint> remoteEndpoint() const = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;
using ConnectionFactory = std::function<ConnectionPtr(const Endpoint&)>;

}  // namespace orvanta::net
