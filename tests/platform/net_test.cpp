// The TCP connection against real sockets on 127.0.0.1, and the in-process DNS-SD directory.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <variant>

#include "platform/net/tcp_connection.h"
#include "platform/thread_dispatcher.h"
#include "test_support/fake_service_directory.h"
#include "test_support/recorder.h"
#include "test_support/tcp_listener.h"

namespace orvanta::net {
namespace {

using test::Recorder;
using test::TcpListener;

// One state report as the handler got it. The test thread reads these later through the recorder.
struct StateEvent {
  ConnectionState state;
  std::optional<NetError> error;
};

// One finished receive. An end of stream shows as empty data with complete set and no error.
struct ReceiveEvent {
  std::vector<std::uint8_t> data;
  bool complete = false;
  std::optional<NetError> error;
};

// A linear scan, used both inside recorder wait predicates and on snapshots taken with items().
bool hasState(const std::vector<StateEvent>& events, ConnectionState state) {
  for (const auto& e : events) {
    if (e.state == state) return true;
  }
  return false;
}

class TcpConnectionTest : public ::testing::Test {
 protected:
  // Every state report is checked to arrive on queue_ and is kept in states_. A resolver is only
  // needed when the endpoint names a service.
  ConnectionPtr startConnection(Endpoint endpoint, std::shared_ptr<ServiceResolver> resolver = {}) {
    auto connection = makeTcpConnection(std::move(endpoint), std::move(resolver));
    connection->setStateHandler(
        [this](ConnectionState state, const std::optional<NetError>& error) {
          EXPECT_TRUE(queue_->isCurrent());
          states_.push({state, error});
        });
    connection->start(queue_);
    return connection;
  }

  // Asks for at least 1 and at most maximum bytes, 262144 by default. Each completion that runs
  // adds one ReceiveEvent and checks that it runs on queue_.
  void receiveInto(const ConnectionPtr& connection, std::size_t maximum = 262144) {
    connection->receive(1, maximum,
                        [this](std::vector<std::uint8_t> data, bool complete,
                               const std::optional<NetError>& error) {
                          EXPECT_TRUE(queue_->isCurrent());
                          receives_.push({std::move(data), complete, error});
                        });
  }

  // Every connection of the test is gone by now; let the queue finish what they posted.
  void TearDown() override {
    queue_->sync([] {});
  }

  // Blocks until any recorded report has the given state. It returns false if the recorder's wait
  // gives up first.
  bool waitForState(ConnectionState state) {
    return states_.waitUntil([state](const auto& events) { return hasState(events, state); });
  }

  // One serial queue shared by all the connections of a test. The handlers run on it.
  dispatch::QueuePtr queue_ = dispatch::makeThreadQueue("orvanta.client");
  Recorder<StateEvent> states_;
  Recorder<ReceiveEvent> receives_;
};

TEST_F(TcpConnectionTest, ConnectsSendsAndReceivesThenSeesTheEndOfTheStream) {
  TcpListener listener;
  // The connection starts before the listener accepts. The pending connect waits in the listener's
  // backlog until accept().
  auto connection = startConnection(Endpoint::hostPort("127.0.0.1", listener.port()));
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(waitForState(ConnectionState::ready));
  auto states = states_.items();
  // preparing is reported before ready.
  EXPECT_EQ(states.front().state, ConnectionState::preparing);
  ASSERT_TRUE(connection->remoteEndpoint());
  EXPECT_EQ(connection->remoteEndpoint()->host, "127.0.0.1");
  EXPECT_EQ(connection->remoteEndpoint()->port, listener.port());

  // Two messages arrive whole and in order.
  Recorder<int> sent;
  connection->send({1, 2, 3}, [&](const std::optional<NetError>& e) { sent.push(e ? 1 : 0); });
  connection->send({4, 5}, [&](const std::optional<NetError>& e) { sent.push(e ? 1 : 0); });
  // The peer reads both messages as one 5-byte run, in the order of the send calls.
  EXPECT_EQ(TcpListener::readExactly(peer, 5), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  ASSERT_TRUE(sent.waitForCount(2));
  // 0 stands for a send completion with no error.
  EXPECT_EQ(sent.items(), (std::vector<int>{0, 0}));

  receiveInto(connection);
  ASSERT_TRUE(TcpListener::writeAll(peer, {9, 8, 7}));
  ASSERT_TRUE(receives_.waitForCount(1));
  EXPECT_EQ(receives_.items()[0].data, (std::vector<std::uint8_t>{9, 8, 7}));
  // Bytes arrived while the stream is still open, so complete stays false.
  EXPECT_FALSE(receives_.items()[0].complete);

  ::close(peer);
  // After the peer closes, a fresh receive ends the stream in order: empty data, complete, no
  // error.
  receiveInto(connection);
  ASSERT_TRUE(receives_.waitForCount(2));
  auto end = receives_.items()[1];
  EXPECT_TRUE(end.data.empty());
  EXPECT_TRUE(end.complete);
  EXPECT_FALSE(end.error);
  // Cancelling after the stream ended still leads to a cancelled report.
  connection->cancel();
  ASSERT_TRUE(waitForState(ConnectionState::cancelled));
}

TEST_F(TcpConnectionTest, OneReceiveNeverExceedsItsMaximum) {
  TcpListener listener;
  auto connection = startConnection(Endpoint::hostPort("127.0.0.1", listener.port()));
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  std::vector<std::uint8_t> bytes(300000);
  // The uint8_t values wrap at 256 (0..255, 0..), so a lost or reordered chunk shows in the
  // comparison.
  std::iota(bytes.begin(), bytes.end(), 0);
  ASSERT_TRUE(TcpListener::writeAll(peer, bytes));
  std::vector<std::uint8_t> got;
  // Only one receive is outstanding at a time. Each pass waits for the count to reach before + 1
  // before reading back().
  while (got.size() < bytes.size()) {
    std::size_t before = receives_.size();
    receiveInto(connection, 4096);
    ASSERT_TRUE(receives_.waitForCount(before + 1));
    auto item = receives_.items().back();
    ASSERT_FALSE(item.error);
    ASSERT_FALSE(item.data.empty());
    EXPECT_LE(item.data.size(), 4096u);
    got.insert(got.end(), item.data.begin(), item.data.end());
  }
  EXPECT_EQ(got, bytes);
  ::close(peer);
}

TEST_F(TcpConnectionTest, ALargeMessageGoesOutWholeWhileThePeerReadsSlowly) {
  TcpListener listener;
  auto connection = startConnection(Endpoint::hostPort("127.0.0.1", listener.port()));
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  // 8 MiB, more than the loopback buffers take in at once, so the send completes over several
  // writes while the peer reads.
  std::vector<std::uint8_t> message(8 * 1024 * 1024);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
  Recorder<bool> done;
  connection->send(message, [&](const std::optional<NetError>& e) { done.push(!e); });
  // This one byte with an empty completion must arrive after the whole large message, so queued
  // sends are neither reordered nor interleaved.
  connection->send({0xAB}, {});
  // Reads the large message plus the trailing byte, 8388609 bytes in all.
  auto got = TcpListener::readExactly(peer, message.size() + 1);
  ASSERT_EQ(got.size(), message.size() + 1);
  EXPECT_TRUE(std::equal(message.begin(), message.end(), got.begin()));
  EXPECT_EQ(got.back(), 0xAB);
  ASSERT_TRUE(done.waitForCount(1));
  EXPECT_TRUE(done.items()[0]);
  ::close(peer);
}

TEST_F(TcpConnectionTest, ARefusedPeerEndsInFailedWithTheSystemText) {
  // Nobody listens on this port, so the connect is refused and ready is never reached.
  auto connection = startConnection(Endpoint::hostPort("127.0.0.1", TcpListener::unusedPort()));
  ASSERT_TRUE(waitForState(ConnectionState::failed));
  auto last = states_.items().back();
  ASSERT_TRUE(last.error);
  EXPECT_EQ(last.error->code, ECONNREFUSED);
  EXPECT_EQ(last.error->text, "Connection refused");
  EXPECT_FALSE(hasState(states_.items(), ConnectionState::ready));
}

TEST_F(TcpConnectionTest, CancelEndsTheConnectionAndDropsWaitingReceives) {
  TcpListener listener;
  auto connection = startConnection(Endpoint::hostPort("127.0.0.1", listener.port()));
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(waitForState(ConnectionState::ready));
  receiveInto(connection);
  connection->cancel();
  // The second cancel adds nothing. The checks below find cancelled as the last state and no
  // receive reported.
  connection->cancel();
  ASSERT_TRUE(waitForState(ConnectionState::cancelled));
  // The peer sees the socket closed.
  EXPECT_TRUE(TcpListener::readExactly(peer, 1).empty());
  // Nothing more is reported, the dropped receive included.
  queue_->sync([] {});
  // The receive that was waiting when cancel came never completes.
  EXPECT_EQ(receives_.size(), 0u);
  EXPECT_EQ(states_.items().back().state, ConnectionState::cancelled);
  ::close(peer);
}

TEST_F(TcpConnectionTest, CancelledBeforeStartReportsCancelledOnly) {
  // This endpoint is never contacted, because cancel comes before start.
  auto connection = makeTcpConnection(Endpoint::hostPort("127.0.0.1", 9), nullptr);
  connection->setStateHandler([this](ConnectionState state, const std::optional<NetError>& e) {
    states_.push({state, e});
  });
  connection->cancel();
  connection->start(queue_);
  ASSERT_TRUE(waitForState(ConnectionState::cancelled));
  queue_->sync([] {});
  // Exactly one report: no preparing precedes cancelled.
  EXPECT_EQ(states_.size(), 1u);
}

TEST_F(TcpConnectionTest, APeerResetFailsAWaitingReceiveAndTheConnection) {
  TcpListener listener;
  auto connection = startConnection(Endpoint::hostPort("127.0.0.1", listener.port()));
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(waitForState(ConnectionState::ready));
  // With linger on and a zero timeout, close() resets the connection instead of ending it in
  // order.
  linger hard{1, 0};  // close with a reset
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(peer);
  // A receive issued after the reset completes with ECONNRESET, and the connection itself then
  // reports failed.
  receiveInto(connection);
  ASSERT_TRUE(receives_.waitForCount(1));
  auto item = receives_.items()[0];
  ASSERT_TRUE(item.error);
  EXPECT_EQ(item.error->code, ECONNRESET);
  ASSERT_TRUE(waitForState(ConnectionState::failed));
}

TEST_F(TcpConnectionTest, APeerThatStopsReadingEndsTheConnectionOnceTheSendBoundIsPassed) {
  TcpListener listener;
  auto connection = startConnection(Endpoint::hostPort("127.0.0.1", listener.port()));
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(waitForState(ConnectionState::ready));
  receiveInto(connection);
  // The peer never reads: the sockets' buffers fill (a few MiB on loopback), then the queue.
  // Far more than both together is offered.
  const std::vector<std::uint8_t> chunk(64 * 1024, 0x5A);
  // The loop offers up to 1024 × 64 KiB = 64 MiB and stops early once failed has been seen.
  for (int i = 0; i < 1024 && !hasState(states_.items(), ConnectionState::failed); ++i) {
    connection->send(chunk, {});
  }
  ASSERT_TRUE(waitForState(ConnectionState::failed));
  // The receive started before the sends is also failed, with the same error as the connection.
  ASSERT_TRUE(receives_.waitForCount(1));
  auto item = receives_.items()[0];
  ASSERT_TRUE(item.error);
  // Passing the send bound is reported as ENOBUFS with the text of sendQueueFull(), both on the
  // receive and on the connection.
  EXPECT_EQ(item.error->code, ENOBUFS);
  EXPECT_EQ(item.error->text, sendQueueFull().text);
  auto failed = states_.items().back();
  EXPECT_EQ(failed.state, ConnectionState::failed);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->text, sendQueueFull().text);
  // The peer reads what went out before the end, and then the end.
  std::vector<std::uint8_t> got = TcpListener::readExactly(peer, 64u * 1024 * 1024, 5000);
  EXPECT_LT(got.size(), 64u * 1024 * 1024);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](std::uint8_t b) { return b == 0x5A; }));
  ::close(peer);
}

TEST_F(TcpConnectionTest, ServiceEndpointsAreResolvedThroughTheResolver) {
  TcpListener listener;
  auto directory = FakeServiceDirectory::create();
  // The directory maps the service name to the listener's address, and its resolver answers from
  // that map.
  directory->add(BrowseResult{ServiceEndpoint{"Desk Phone", "_orvanta._tcp", "local"}, {}},
                 HostPortEndpoint{"127.0.0.1", listener.port()});
  auto connection =
      startConnection(Endpoint::service("Desk Phone", "_orvanta._tcp"), directory->resolver());
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(waitForState(ConnectionState::ready));
  EXPECT_EQ(connection->remoteEndpoint()->port, listener.port());
  ::close(peer);

  // A name the directory lacks makes the connection fail instead of staying in preparing.
  auto missing =
      makeTcpConnection(Endpoint::service("Nobody", "_orvanta._tcp"), directory->resolver());
  // A separate recorder keeps this connection's reports apart from states_, which belongs to the
  // first connection.
  Recorder<StateEvent> missingStates;
  missing->setStateHandler([&](ConnectionState s, const std::optional<NetError>& e) {
    missingStates.push({s, e});
  });
  missing->start(queue_);
  ASSERT_TRUE(missingStates.waitUntil(
      [](const auto& events) { return hasState(events, ConnectionState::failed); }));
}

TEST_F(TcpConnectionTest, DroppingAStartedConnectionClosesIt) {
  TcpListener listener;
  int peer = -1;
  {
    // This connection leaves scope with a receive pending and without cancel. The peer reading end
    // of stream afterwards shows that dropping it closed the socket.
    auto connection = startConnection(Endpoint::hostPort("127.0.0.1", listener.port()));
    receiveInto(connection);
    peer = listener.accept();
    ASSERT_TRUE(waitForState(ConnectionState::ready));
  }
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(TcpListener::readExactly(peer, 1).empty());
  ::close(peer);
}

TEST(EndpointTest, DescriptionsAreUniquePerEndpoint) {
  struct Case {
    Endpoint endpoint;
    std::string text;
  };
  // A dot or backslash inside a service name is escaped with a backslash, so "a.b" becomes
  // "a\.b._orvanta._tcp.local.". The domain defaults to "local.", and IPv6 hosts get brackets so
  // the port's colon stays apart from the address.
  const Case cases[] = {
      {Endpoint::service("Desk Phone", "_orvanta._tcp"), "Desk Phone._orvanta._tcp.local."},
      {Endpoint::service("a.b", "_orvanta._tcp"), "a\\.b._orvanta._tcp.local."},
      {Endpoint::service("a\\", "_orvanta._tcp", "example."), "a\\\\._orvanta._tcp.example."},
      {Endpoint::hostPort("10.77.0.1", 52966), "10.77.0.1:52966"},
      {Endpoint::hostPort("fe80::1%eth0", 52966), "[fe80::1%eth0]:52966"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.endpoint.description(), c.text);
}

// ---------------------------------------------------------------------------------------------
// The in-process directory

TEST(FakeServiceDirectoryTest, BrowsersSeeTheWholeSetOfTheirTypeOnEveryChange) {
  auto queue = dispatch::makeThreadQueue("orvanta.client");
  auto directory = FakeServiceDirectory::create();
  // This service is of another type. The browser never lists it, so its first result is empty.
  directory->add(BrowseResult{ServiceEndpoint{"Other", "_other._tcp", "local"}, {}}, {});
  auto browser = directory->browserFactory()("_orvanta._tcp");
  Recorder<std::vector<BrowseResult>> results;
  Recorder<std::string> states;
  browser->setStateHandler(
      [&](BrowserState s, const std::optional<NetError>& e) { states.push(describe(s, e)); });
  browser->setResultsHandler([&](const std::vector<BrowseResult>& all) { results.push(all); });
  browser->start(queue);
  // Starting a browser delivers the current set once, even when that set is empty.
  ASSERT_TRUE(results.waitForCount(1));
  EXPECT_TRUE(results.items()[0].empty());

  TxtRecord txt{{"name", "Kitchen"}};
  directory->add(BrowseResult{ServiceEndpoint{"A", "_orvanta._tcp", "local"}, txt}, {});
  directory->add(BrowseResult{ServiceEndpoint{"B", "_orvanta._tcp", "local"}, {}}, {});
  // Each add delivers the whole set again: start, A and B make three deliveries, and the last
  // holds two.
  ASSERT_TRUE(results.waitForCount(3));
  EXPECT_EQ(results.items()[2].size(), 2u);
  directory->remove(ServiceEndpoint{"A", "_orvanta._tcp", "local"});
  ASSERT_TRUE(results.waitForCount(4));
  ASSERT_EQ(results.items()[3].size(), 1u);
  EXPECT_EQ(results.items()[3][0].service.name, "B");

  // A directory error reaches the browser as a failed state, not as a results delivery.
  directory->setBrowserError(NetError{0, "no network"});
  ASSERT_TRUE(states.waitForCount(2));
  EXPECT_EQ(states.items()[0], "ready");
  EXPECT_EQ(states.items()[1], "failed(no network)");

  browser->cancel();
  ASSERT_TRUE(states.waitForCount(3));
  EXPECT_EQ(states.items()[2], "cancelled");
  directory->setBrowserError(std::nullopt);
  // After cancel, neither clearing the error nor adding C delivers anything: the count stays at 4
  // and no browser remains active.
  directory->add(BrowseResult{ServiceEndpoint{"C", "_orvanta._tcp", "local"}, {}}, {});
  queue->sync([] {});
  EXPECT_EQ(results.size(), 4u);
  EXPECT_EQ(directory->activeBrowsers(), 0u);
}

TEST(FakeServiceDirectoryTest, PublishersClaimFreeNamesAndWithdrawOnCancel) {
  auto queue = dispatch::makeThreadQueue("publisher");
  auto directory = FakeServiceDirectory::create();
  Recorder<std::string> names;
  auto first = directory->makePublisher();
  auto second = directory->makePublisher();
  // Both publishers ask for the same name. The second is given "Phone (2)" in place of the taken
  // one.
  for (auto& p : {first, second}) {
    p->setStateHandler([&](PublisherState s, const std::string& name, const auto&) {
      if (s == PublisherState::published) names.push(name);
    });
    p->start(queue, ServiceRegistration{"Phone", "_orvanta._tcp", 4000, {}});
  }
  ASSERT_TRUE(names.waitForCount(2));
  EXPECT_EQ(names.items(), (std::vector<std::string>{"Phone", "Phone (2)"}));

  Recorder<std::optional<HostPortEndpoint>> resolved;
  auto resolver = directory->resolver();
  resolver->resolve(ServiceEndpoint{"Phone (2)", "_orvanta._tcp", "local"},
                    [&](auto address, auto) { resolved.push(address); });
  // Cancelling withdraws "Phone", so the later lookup yields no address.
  first->cancel();
  resolver->resolve(ServiceEndpoint{"Phone", "_orvanta._tcp", "local"},
                    [&](auto address, auto) { resolved.push(address); });
  ASSERT_TRUE(resolved.waitForCount(2));
  EXPECT_EQ(resolved.items()[0], (HostPortEndpoint{"127.0.0.1", 4000}));
  EXPECT_FALSE(resolved.items()[1]);
}

}  // namespace
}  // namespace orvanta::net
