// A scripted net::Connection for tests on the manual dispatcher: the test makes it report
// states and deliver bytes, the end of the stream or errors, and reads what was sent. Like a
// real connection, every report goes through the queue the connection was started on.
//
// The peer reads whatever is sent (it lands in `sent`) until the test says it stops reading;
// then messages wait, and the send bound of the contract holds: the first message waiting is
// the one being written, and a send that would take the bytes behind it beyond
// Connection::maxPendingSendBytes fails the connection with sendQueueFull(), the oldest
// receive getting that error first. Bytes are delivered only to a receive the client asked for,
// so a client that stops asking is a client that stops reading the socket.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/net/connection.h"

namespace orvanta::test {

class FakeConnection final : public net::Connection {
 public:
  explicit FakeConnection(net::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

  const net::Endpoint& endpoint() const override { return endpoint_; }
  void setStateHandler(StateHandler handler) override { handler_ = std::move(handler); }
  void start(dispatch::QueuePtr queue) override { queue_ = std::move(queue); }
  void receive(std::size_t, std::size_t maximum, ReceiveCompletion completion) override {
    lastMaximum = maximum;
    receives_.push_back(std::move(completion));
  }
  void send(std::vector<std::uint8_t> message, SendCompletion) override {
    if (cancelled || failedBySend) return;
    if (peerReads_) {
      sent.push_back(std::move(message));
      return;
    }
    const std::size_t behind = waitingBytes() - (waiting_.empty() ? 0 : waiting_.front().size());
    if (!waiting_.empty() && message.size() > maxPendingSendBytes - behind) {
      failedBySend = true;
      waiting_.clear();
      answer({}, false, net::sendQueueFull());
      emit(net::ConnectionState::failed, net::sendQueueFull());
      return;
    }
    waiting_.push_back(std::move(message));
  }
  void cancel() override {
    if (cancelled) return;
    cancelled = true;
    // A real connection reports its cancellation; the client must cope with it arriving late.
    emit(net::ConnectionState::cancelled);
  }
  std::optional<net::HostPortEndpoint> remoteEndpoint() const override { return remote; }

  // --- the test's side ---
  bool started() const { return queue_ != nullptr; }
  std::size_t pendingReceives() const { return receives_.size(); }

  // The peer stops reading: what is sent from now on waits, within the send bound.
  void peerStopsReading() { peerReads_ = false; }
  // The bytes of the messages waiting for the peer to read.
  std::size_t waitingBytes() const {
    std::size_t total = 0;
    for (const auto& message : waiting_) total += message.size();
    return total;
  }

  void emit(net::ConnectionState state, std::optional<net::NetError> error = std::nullopt) {
    if (!queue_) return;
    queue_->async([handler = handler_, state, error] {
      if (handler) handler(state, error);
    });
  }
  void ready(std::optional<net::HostPortEndpoint> remoteAddress = std::nullopt) {
    remote = std::move(remoteAddress);
    emit(net::ConnectionState::preparing);
    emit(net::ConnectionState::ready);
  }
  void fail(const std::string& text) { emit(net::ConnectionState::failed, net::NetError{0, text}); }
  // Answers the oldest receive; false when none is waiting.
  bool deliver(std::vector<std::uint8_t> bytes) { return answer(std::move(bytes), false, {}); }
  bool deliverEnd() { return answer({}, true, {}); }
  bool deliverError(const std::string& text) { return answer({}, false, net::NetError{0, text}); }

  std::vector<std::vector<std::uint8_t>> sent;
  bool cancelled = false;
  // The connection failed because the peer stopped reading.
  bool failedBySend = false;
  std::size_t lastMaximum = 0;
  std::optional<net::HostPortEndpoint> remote;

 private:
  bool answer(std::vector<std::uint8_t> bytes, bool complete, std::optional<net::NetError> error) {
    if (receives_.empty() || !queue_) return false;
    auto completion = std::move(receives_.front());
    receives_.pop_front();
    queue_->async(
        [completion = std::move(completion), bytes = std::move(bytes), complete,
         error = std::move(error)]() mutable { completion(std::move(bytes), complete, error); });
    return true;
  }

  net::Endpoint endpoint_;
  bool peerReads_ = true;
  std::deque<std::vector<std::uint8_t>> waiting_;
  StateHandler handler_;
  dispatch::QueuePtr queue_;
  std::deque<ReceiveCompletion> receives_;
};

// Makes FakeConnections and keeps every one it made, in order.
struct FakeConnections {
  std::vector<std::shared_ptr<FakeConnection>> made;

  net::ConnectionFactory factory() {
    return [this](const net::Endpoint& endpoint) {
      auto connection = std::make_shared<FakeConnection>(endpoint);
      made.push_back(connection);
      return connection;
    };
  }
  FakeConnection& last() { return *made.back(); }
};

}  // namespace orvanta::test
