// StreamClient on the manual dispatcher with scripted connections and the in-process DNS-SD
// directory: status texts, reconnection timing and state rules, connection generations, the
// receive loop, dispatch, the password exchange, the exact bytes of every command, and the
// bounds that keep a hostile phone from growing the client or stalling its main queue.
#include "link/stream_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "link/json_limits.h"
#include "platform/dispatch_check.h"
#include "support/diag_log.h"
#include "support/localization.h"
#include "test_support/english_strings.h"
#include "test_support/fake_connection.h"
#include "test_support/fake_service_directory.h"
#include "test_support/localization_peer.h"
#include "test_support/manual_dispatcher.h"
#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

using dispatch::seconds;
using net::ConnectionState;
using test::FakeConnection;

// One status report as the test records it: the localized text and the connected flag. The
// defaulted equality lets whole report lists be compared with EXPECT_EQ.
struct Status {
  std::string text;
  bool connected;
  bool operator==(const Status&) const = default;
};

// Lets gtest print a Status readably when an expectation on statuses fails.
std::ostream& operator<<(std::ostream& out, const Status& s) {
  return out << "(" << s.text << ", " << (s.connected ? "connected" : "not connected") << ")";
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Builds one complete wire frame with Wire::encode. Tests concatenate these into a stream, or cut
// them, to act as the phone.
std::vector<std::uint8_t> frame(MessageType type, std::vector<std::uint8_t> payload = {}) {
  return Wire::encode(type, payload);
}

// A videoData frame of `size` payload bytes: the key-frame byte, then `number` as four
// big-endian bytes, then filler.
std::vector<std::uint8_t> videoFrame(bool key, std::uint32_t number, std::size_t size = 64) {
  // The payload is at least five bytes, so the flag byte and the four number bytes always fit even
  // when `size` is smaller. The rest is filled with 0xEE.
  std::vector<std::uint8_t> payload(std::max<std::size_t>(size, 5), 0xEE);
  payload[0] = key ? 1 : 0;
  payload[1] = static_cast<std::uint8_t>(number >> 24);
  payload[2] = static_cast<std::uint8_t>(number >> 16);
  payload[3] = static_cast<std::uint8_t>(number >> 8);
  payload[4] = static_cast<std::uint8_t>(number);
  return frame(MessageType::videoData, std::move(payload));
}

// The number videoFrame wrote at the front of an access unit.
std::uint32_t numberOf(const std::vector<std::uint8_t>& unit) {
  // The client hands on a unit without videoFrame's leading flag byte, so the number sits in the
  // unit's first four bytes. A unit shorter than four bytes yields 0xFFFFFFFF, which no test frame
  // uses as its number.
  return unit.size() < 4 ? 0xFFFFFFFFu
                         : (std::uint32_t{unit[0]} << 24) | (std::uint32_t{unit[1]} << 16) |
                               (std::uint32_t{unit[2]} << 8) | std::uint32_t{unit[3]};
}

// `depth` arrays, one inside the other.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A main queue that the test can hold, like a main thread that is busy elsewhere: while held,
// its tasks wait in order and the client's own queue goes on; released, they run in order on
// the manual dispatcher's main queue. Timers are not held.
class HeldMainQueue final : public dispatch::Queue {
 public:
  // Wraps the manual dispatcher's main queue. Only `async` can be held; `asyncAfter`, `sync` and
  // `schedule` always pass straight through.
  explicit HeldMainQueue(dispatch::QueuePtr main) : main_(std::move(main)) {}

  const std::string& label() const override { return main_->label(); }
  // While held, each task is parked in arrival order. Otherwise it goes straight to the real main
  // queue and runs on the next runUntilIdle.
  void async(dispatch::Task task) override {
    if (held_) {
      waiting_.push_back(std::move(task));
    } else {
      main_->async(std::move(task));
    }
  }
  void asyncAfter(dispatch::Duration delay, dispatch::Task task) override {
    main_->asyncAfter(delay, std::move(task));
  }
  void sync(dispatch::Task task) override { main_->sync(std::move(task)); }
  bool isCurrent() const override { return main_->isCurrent(); }
  std::shared_ptr<dispatch::Timer> schedule(dispatch::Duration delay,
                                            std::optional<dispatch::Duration> repeat,
                                            dispatch::Task handler) override {
    return main_->schedule(delay, repeat, std::move(handler));
  }

  void hold() { held_ = true; }
  // Reposts the parked tasks in their order, ahead of anything posted afterwards. They run at the
  // next `run()`, not here.
  void release() {
    held_ = false;
    for (auto& task : waiting_) main_->async(std::move(task));
    waiting_.clear();
  }

 private:
  dispatch::QueuePtr main_;
  bool held_ = false;
  std::vector<dispatch::Task> waiting_;
};

// Hands the client a main queue that can be held. Every queue the client makes for itself comes
// from the manual dispatcher and is never held, so receiving goes on while the main queue is
// stalled.
class HeldMainDispatcher final : public dispatch::Dispatcher {
 public:
  explicit HeldMainDispatcher(dispatch::ManualDispatcher& inner)
      : inner_(inner), main_(std::make_shared<HeldMainQueue>(inner.mainQueue())) {}

  dispatch::QueuePtr makeQueue(std::string label) override {
    return inner_.makeQueue(std::move(label));
  }
  dispatch::QueuePtr mainQueue() override { return main_; }
  const dispatch::Clock& clock() const override { return inner_.clock(); }
  HeldMainQueue& main() { return *main_; }

 private:
  dispatch::ManualDispatcher& inner_;
  std::shared_ptr<HeldMainQueue> main_;
};

// Builds a client on the manual dispatcher with fake connections and an in-process directory.
// Every callback is recorded as a string in `events_`, in call order, so tests can compare whole
// sequences at once.
class StreamClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loads the English string table from the temporary directory, so every status text compares
    // against plain English.
    test::useEnglishStrings(dir_.path());
    makeClient(dispatcher_);
  }

  // Can be called again to swap in a client built on another dispatcher, as BacklogTest does. The
  // earlier client is released when `client_` is reassigned.
  void makeClient(dispatch::Dispatcher& dispatcher) {
    client_ =
        StreamClient::create(dispatcher, connections_.factory(), directory_->browserFactory());
    // Each status goes both into `statuses_`, for text and flag checks, and into `events_`, for
    // its order among the media callbacks.
    client_->onStatus = [this](const UserText& status, bool connected) {
      const std::string text = localized(status);
      statuses_.push_back({text, connected});
      events_.push_back("status:" + text);
    };
    client_->onVideoConfig = [this](std::vector<std::uint8_t> p) {
      events_.push_back("videoConfig:" + std::string(p.begin(), p.end()));
    };
    client_->onVideoFrame = [this](std::vector<std::uint8_t> p, bool key) {
      events_.push_back(std::string(key ? "key:" : "frame:") + std::string(p.begin(), p.end()));
    };
    client_->onAudioConfig = [this](std::vector<std::uint8_t> p) {
      events_.push_back("audioConfig:" + std::string(p.begin(), p.end()));
    };
    client_->onAudioFrame = [this](std::vector<std::uint8_t> p) {
      events_.push_back("audio:" + std::string(p.begin(), p.end()));
    };
    client_->onState = [this](const StreamState& s) { events_.push_back("state:" + s.deviceName); };
    // Scales the level back to a byte and rounds it. For example, a level of 128/255 gives
    // "level:128", followed by the number of bands.
    client_->onLevel = [this](float level, const std::vector<float>& bands) {
      events_.push_back("level:" + std::to_string(static_cast<int>(level * 255 + 0.5f)) + "/" +
                        std::to_string(bands.size()));
    };
    client_->onAuthChallenge = [this] { events_.push_back("challenge"); };
    client_->onAuthResult = [this](bool ok) {
      events_.push_back(ok ? "auth:accepted" : "auth:rejected");
    };
  }

  // Releases the client before the shared localization is cleared, so no late status can reach a
  // missing string table.
  void TearDown() override {
    client_.reset();
    test::LocalizationPeer::setShared(nullptr);
  }

  void run() { dispatcher_.runUntilIdle(); }

  // Delivers `stream` as the connection would: in receives of at most the asked maximum, each
  // only once the client has asked. False when the client stopped asking before the end.
  bool feed(FakeConnection& c, const std::vector<std::uint8_t>& stream) {
    // Delivers each chunk only when a receive is outstanding, and runs the dispatcher after every
    // chunk so the client can ask again. For example, a 40-byte stream with a 16-byte maximum goes
    // as 16, 16 and 8 bytes. If the client stops asking midway, the rest is never delivered and
    // the result is false.
    std::size_t offset = 0;
    while (offset < stream.size()) {
      if (c.pendingReceives() == 0) return false;
      const std::size_t n = std::min(c.lastMaximum, stream.size() - offset);
      c.deliver({stream.begin() + static_cast<std::ptrdiff_t>(offset),
                 stream.begin() + static_cast<std::ptrdiff_t>(offset + n)});
      offset += n;
      run();
    }
    return true;
  }

  // Reads the whole diagnostics file at the path CameraLog reports, as one string.
  std::string diagLog() {
    std::ifstream in(CameraLog::diagLogURL());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Writes an empty flag file at the resolved path. Tests that read the diagnostics log create it
  // first.
  void switchDiagnosticsOn() {
    auto flag = environment()->paths.resolve("/tmp/orvanta-log-on");
    std::filesystem::create_directories(flag.parent_path());
    std::ofstream(flag) << "";
  }
  // The diag.log lines that contain `text`.
  std::vector<std::string> logLines(std::string_view text) {
    std::vector<std::string> lines;
    std::istringstream in(diagLog());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  // Connects by host and brings the connection to ready.
  FakeConnection& connectReady(std::string host = "10.77.0.9", std::uint16_t port = 4000) {
    // Connecting posts work, so the fake connection exists only after `run()`. It is marked ready
    // with the same host and port, which the client keeps as the resolved endpoint.
    client_->connect(host, port);
    run();
    auto& c = connections_.last();
    c.ready(net::HostPortEndpoint{host, port});
    run();
    return c;
  }

  test::TempDir dir_;
  dispatch::ManualDispatcher dispatcher_;
  test::FakeConnections connections_;
  std::shared_ptr<net::FakeServiceDirectory> directory_ = net::FakeServiceDirectory::create();
  std::shared_ptr<StreamClient> client_;
  std::vector<Status> statuses_;
  std::vector<std::string> events_;
};

// ---- connection states and their status texts ------------------------------------------------

TEST_F(StreamClientTest, ConnectionStatesBecomeLocalizedStatusTexts) {
  // Without a port, the client connects to port 52966. It starts the connection and asks for
  // exactly one receive of receiveMaximum bytes right away.
  client_->connect("10.77.0.9");
  ASSERT_EQ(connections_.made.size(), 1u);
  auto& c = connections_.last();
  EXPECT_EQ(c.endpoint(), net::Endpoint::hostPort("10.77.0.9", 52966));
  EXPECT_TRUE(c.started());
  EXPECT_EQ(c.pendingReceives(), 1u);
  EXPECT_EQ(c.lastMaximum, StreamClient::receiveMaximum);

  // Both `preparing` and `waiting` (even with an error) report "Connecting…" without connected.
  // Only `ready` reports connected, and the remote set just before it becomes the last resolved
  // endpoint.
  c.emit(ConnectionState::preparing);
  c.emit(ConnectionState::waiting, net::NetError{0, "no route"});
  c.remote = net::HostPortEndpoint{"10.77.0.9", 52966};
  c.emit(ConnectionState::ready);
  run();
  EXPECT_EQ(statuses_, (std::vector<Status>{
                           {"Connecting…", false}, {"Connecting…", false}, {"Connected", true}}));
  EXPECT_TRUE(client_->isConnected());
  EXPECT_EQ(client_->lastResolvedEndpoint(), net::Endpoint::hostPort("10.77.0.9", 52966));
}

TEST_F(StreamClientTest, ATypedAddressIsRejectedWhenEmptyOrWithoutPort) {
  // An empty host and a zero port are both refused before any connection is made. Nothing is left
  // wanting a connection, so no retry follows.
  for (auto [host, port] : {std::pair<std::string, std::uint16_t>{"", 52966}, {"10.77.0.9", 0}}) {
    statuses_.clear();
    client_->connect(host, port);
    run();
    EXPECT_EQ(statuses_, (std::vector<Status>{{"Invalid address", false}}));
    EXPECT_FALSE(client_->wantsConnection());
    EXPECT_TRUE(connections_.made.empty());
  }
}

// ---- reconnection on the virtual clock --------------------------------------------------------

TEST_F(StreamClientTest, AFailingConnectionIsRetriedEverySecondForEver) {
  client_->connect("10.77.0.9");
  run();
  // Each round fails the newest connection, then checks that no new one appears at 0.999 s and
  // that exactly one appears at 1.000 s. After five failures there are six connections, all to the
  // same host and port.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    ASSERT_EQ(connections_.made.size(), static_cast<std::size_t>(attempt));
    connections_.last().fail("Connection refused");
    run();
    EXPECT_EQ(statuses_.back(), (Status{"Connection failed: Connection refused", false}));
    EXPECT_TRUE(client_->reconnectScheduled());
    dispatcher_.advance(seconds(0.999));
    EXPECT_EQ(connections_.made.size(), static_cast<std::size_t>(attempt)) << "too early";
    dispatcher_.advance(seconds(0.001));
    EXPECT_FALSE(client_->reconnectScheduled());
  }
  ASSERT_EQ(connections_.made.size(), 6u);
  for (const auto& c : connections_.made) {
    EXPECT_EQ(c->endpoint(), net::Endpoint::hostPort("10.77.0.9", 52966));
  }
}

TEST_F(StreamClientTest, AFailureBeforeReadyIsAFailedConnectionAndAfterItAnInterruption) {
  client_->connect("10.77.0.9");
  run();
  connections_.last().fail("Connection refused");
  run();
  EXPECT_EQ(statuses_.back(), (Status{"Connection failed: Connection refused", false}));
  // A working connection may fail while no receive waits to carry the error (the client is
  // between two receives, or has stopped reading for the main queue to catch up).
  connectReady().fail("Connection reset by peer");
  run();
  EXPECT_EQ(statuses_.back(), (Status{"Connection interrupted: Connection reset by peer", false}));
  EXPECT_TRUE(client_->reconnectScheduled());
}

// The retry goes to the host and port the service resolved to, not back through discovery. The
// endpoint the user chose is still reported as the service.
TEST_F(StreamClientTest, ADroppedServiceIsReconnectedAtItsResolvedAddress) {
  net::Endpoint phone = net::Endpoint::service("Desk", "_orvanta._tcp");
  client_->connect(phone);
  run();
  connections_.last().ready(net::HostPortEndpoint{"10.77.0.1", 40001});
  run();
  connections_.last().deliverEnd();
  run();
  EXPECT_EQ(statuses_.back(),
            (Status{"Connection interrupted: Connection closed by the phone", false}));
  dispatcher_.advance(seconds(1));
  ASSERT_EQ(connections_.made.size(), 2u);
  EXPECT_EQ(connections_.last().endpoint(), net::Endpoint::hostPort("10.77.0.1", 40001));
  EXPECT_EQ(client_->lastEndpoint(), phone);
}

// The connection to the first phone was replaced, so the retry after the second phone's failure
// targets the second one. That gives three connections: first, second, retry.
TEST_F(StreamClientTest, ASecondPhoneIsRetriedNotTheOneBefore) {
  connectReady("10.77.0.1", 4000);
  client_->connect(net::Endpoint::service("Second", "_orvanta._tcp"));
  run();
  connections_.last().fail("Connection refused");
  run();
  dispatcher_.advance(seconds(1));
  ASSERT_EQ(connections_.made.size(), 3u);
  EXPECT_EQ(connections_.last().endpoint(), net::Endpoint::service("Second", "_orvanta._tcp"));
}

// Disconnect during the one-second wait cancels the retry even five seconds later. It also reports
// "Disconnected" exactly once.
TEST_F(StreamClientTest, DisconnectDuringTheWaitCallsTheReconnectOff) {
  connectReady().deliverError("Connection reset by peer");
  run();
  EXPECT_EQ(statuses_.back(), (Status{"Connection interrupted: Connection reset by peer", false}));
  statuses_.clear();
  client_->disconnect();
  dispatcher_.advance(seconds(5));
  EXPECT_EQ(connections_.made.size(), 1u);
  EXPECT_FALSE(client_->wantsConnection());
  EXPECT_EQ(statuses_, (std::vector<Status>{{"Disconnected", false}}));
}

TEST_F(StreamClientTest, StopDuringTheWaitThenANewConnectThatFailsSchedulesAFreshReconnect) {
  connectReady().fail("Connection reset by peer");
  run();
  // The first failure schedules a retry at t = 1.0. Stop at t = 0.5 cancels it, and the new
  // connection fails at t = 0.5. Advancing 0.6 passes t = 1.0 with no new connection; advancing
  // 0.4 more reaches t = 1.5, one second after the new failure.
  dispatcher_.advance(seconds(0.5));
  client_->stop();
  run();
  EXPECT_EQ(statuses_.back(), (Status{"Disconnected", false}));
  client_->connect("10.77.0.2");
  run();
  connections_.last().fail("Connection refused");
  run();
  ASSERT_EQ(connections_.made.size(), 2u);
  // The reconnect of before must not fire at its old time...
  dispatcher_.advance(seconds(0.6));
  EXPECT_EQ(connections_.made.size(), 2u);
  // ...the new one fires one second after the new failure.
  dispatcher_.advance(seconds(0.4));
  ASSERT_EQ(connections_.made.size(), 3u);
  EXPECT_EQ(connections_.last().endpoint(), net::Endpoint::hostPort("10.77.0.2", 52966));
  dispatcher_.advance(seconds(3));
  EXPECT_EQ(connections_.made.size(), 3u);
}

// With nothing wanted, reconnectNow makes no connection. With a live one, it cancels the old
// connection and opens a new one to the same host and port. After disconnect it again does
// nothing.
TEST_F(StreamClientTest, ReconnectNowRestartsOnlyAWantedConnection) {
  client_->reconnectNow();
  EXPECT_TRUE(connections_.made.empty());
  connectReady("10.77.0.5", 7000);
  client_->reconnectNow();
  run();
  ASSERT_EQ(connections_.made.size(), 2u);
  EXPECT_TRUE(connections_.made[0]->cancelled);
  EXPECT_EQ(connections_.last().endpoint(), net::Endpoint::hostPort("10.77.0.5", 7000));
  client_->disconnect();
  client_->reconnectNow();
  EXPECT_EQ(connections_.made.size(), 2u);
}

// The watchdog restarts a link while a reconnect is still waiting: the fresh connection stays,
// and only its own failure schedules the next reconnect.
TEST_F(StreamClientTest, ReconnectNowCallsOffTheReconnectStillWaiting) {
  // The failure schedules a retry one second later; reconnectNow comes half-way through that wait.
  connectReady("10.77.0.5", 7000).fail("Connection reset by peer");
  run();
  ASSERT_TRUE(client_->reconnectScheduled());
  dispatcher_.advance(seconds(0.5));
  client_->reconnectNow();
  run();
  ASSERT_EQ(connections_.made.size(), 2u);
  EXPECT_FALSE(client_->reconnectScheduled());
  auto& fresh = connections_.last();
  fresh.ready(net::HostPortEndpoint{"10.77.0.5", 7000});
  run();
  // The old reconnect was due here.
  dispatcher_.advance(seconds(0.5));
  dispatcher_.advance(seconds(5));
  EXPECT_EQ(connections_.made.size(), 2u);
  EXPECT_FALSE(fresh.cancelled);
  EXPECT_TRUE(client_->isConnected());

  fresh.fail("Connection reset by peer");
  run();
  dispatcher_.advance(seconds(0.999));
  EXPECT_EQ(connections_.made.size(), 2u) << "too early";
  dispatcher_.advance(seconds(0.001));
  ASSERT_EQ(connections_.made.size(), 3u);
  EXPECT_EQ(connections_.last().endpoint(), net::Endpoint::hostPort("10.77.0.5", 7000));
}

// ---- generations: the replaced connection cannot touch the live one ---------------------------

TEST_F(StreamClientTest, EventsOfAReplacedConnectionAreIgnored) {
  // `first` is replaced while ready, so its late failure, cancellation and data below are all
  // expected to leave the live connection, the statuses and the retry timer alone.
  auto& first = connectReady("10.77.0.1", 4000);
  client_->connect("10.77.0.2", 4000);  // replaces the first; its "cancelled" arrives late
  run();
  auto& second = connections_.last();
  second.ready(net::HostPortEndpoint{"10.77.0.2", 4000});
  run();
  statuses_.clear();
  first.emit(ConnectionState::failed, net::NetError{0, "late"});
  first.emit(ConnectionState::cancelled);
  events_.clear();
  first.deliver(frame(MessageType::videoConfig, bytes("old")));
  run();
  EXPECT_TRUE(events_.empty());
  // Data from a replaced connection is not only dropped: the client never asks that connection for
  // another receive.
  EXPECT_EQ(first.pendingReceives(), 0u);  // not asked again
  EXPECT_TRUE(statuses_.empty());
  EXPECT_TRUE(client_->isConnected());
  EXPECT_FALSE(client_->reconnectScheduled());
  EXPECT_TRUE(first.cancelled);
}

// With no connection, disconnect reports nothing. After a ready connection it reports one
// "Disconnected" and leaves no connection behind.
TEST_F(StreamClientTest, DisconnectReportsOnceAndOnlyWhenThereWasAConnection) {
  client_->disconnect();
  run();
  EXPECT_TRUE(statuses_.empty());
  connectReady();
  statuses_.clear();
  client_->disconnect();
  run();
  EXPECT_EQ(statuses_, (std::vector<Status>{{"Disconnected", false}}));
  EXPECT_FALSE(client_->isConnected());
  EXPECT_FALSE(client_->hasConnection());
}

// ---- the receive loop --------------------------------------------------------------------------

TEST_F(StreamClientTest, BytesOfACutFrameNeverReachTheNextConnection) {
  auto& first = connectReady();
  auto cut = frame(MessageType::videoConfig, bytes("0123456789"));
  // Dropping the last four bytes leaves a frame whose header promises ten payload bytes but
  // carries six. The end of the stream follows, so the partial frame has to be thrown away with
  // its connection.
  cut.resize(cut.size() - 4);
  ASSERT_TRUE(first.deliver(cut));
  run();
  ASSERT_TRUE(first.deliverEnd());
  run();
  dispatcher_.advance(seconds(1));
  auto& second = connections_.last();
  ASSERT_NE(&first, &second);
  second.ready();
  run();
  auto whole = frame(MessageType::audioConfig, bytes("fresh"));
  ASSERT_TRUE(second.deliver(whole));
  run();
  // Exactly one audioConfig and no videoConfig show that the new connection's parse started from
  // an empty buffer.
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "audioConfig:fresh"), 1);
  for (const auto& e : events_) EXPECT_EQ(e.rfind("videoConfig", 0), std::string::npos) << e;
}

TEST_F(StreamClientTest, AnOversizedFrameEndsTheConnectionAsInterrupted) {
  auto& c = connectReady();
  // A hand-built header whose four length bytes are all 0xFF. Sent after a valid frame in the same
  // receive, the earlier frame is still dispatched before the oversized header ends the
  // connection.
  std::vector<std::uint8_t> huge = {'P', 'V', 'X', 'Q', 1, 3, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2};
  auto before = frame(MessageType::audioConfig, bytes("before"));
  before.insert(before.end(), huge.begin(), huge.end());
  ASSERT_TRUE(c.deliver(before));
  run();
  EXPECT_NE(std::find(events_.begin(), events_.end(), "audioConfig:before"), events_.end());
  EXPECT_EQ(statuses_.back(),
            (Status{"Connection interrupted: Protocol error: frame too large", false}));
  EXPECT_TRUE(c.cancelled);
  EXPECT_EQ(c.pendingReceives(), 0u);
  dispatcher_.advance(seconds(1));
  EXPECT_EQ(connections_.made.size(), 2u);
}

// At the end of the stream the client stops reading and cancels the connection. Only the
// "interrupted" status is reported.
TEST_F(StreamClientTest, TheEndOfTheStreamStopsReceivingOnThatConnection) {
  auto& c = connectReady();
  ASSERT_TRUE(c.deliverEnd());
  run();
  EXPECT_EQ(c.pendingReceives(), 0u);
  EXPECT_FALSE(client_->isConnected());
  EXPECT_TRUE(c.cancelled);
  // Its cancellation report does not add a "Disconnected" after "interrupted".
  EXPECT_EQ(statuses_.back().text, "Connection interrupted: Connection closed by the phone");
}

// ---- dispatch ----------------------------------------------------------------------------------

TEST_F(StreamClientTest, EveryMessageReachesItsCallbackInStreamOrder) {
  // Mixes frames the client hands on with frames it ignores: hello, a streamInfo that is not JSON,
  // a video frame of only its flag byte, a command from the phone, and a frame whose type byte
  // matches no message. None of the ignored ones may disturb the parse of the frames after them.
  auto& c = connectReady();
  events_.clear();
  std::vector<std::uint8_t> stream;
  auto add = [&](MessageType type, std::vector<std::uint8_t> payload) {
    auto f = frame(type, std::move(payload));
    stream.insert(stream.end(), f.begin(), f.end());
  };
  add(MessageType::hello, bytes("hi"));
  add(MessageType::streamInfo, bytes(R"({"deviceName":"Pixel"})"));
  add(MessageType::streamInfo, bytes("not json"));
  add(MessageType::videoConfig, bytes("sps+pps"));
  // The first payload byte marks the frame: 0x01 gives "key", while 0x02 and 0x00 give a plain
  // frame. The flag byte is removed before the unit is handed on.
  add(MessageType::videoData, bytes("\x01"
                                    "A"));
  add(MessageType::videoData, bytes("\x01"));
  add(MessageType::videoData, bytes("\x02"
                                    "B"));
  add(MessageType::videoData, {0x00, 'C'});
  add(MessageType::audioConfig, bytes("cfg"));
  add(MessageType::audioData, bytes("pcm"));
  // The first byte is the level: 0x80 becomes 128/255, which prints as 128. The second byte counts
  // the bands (three), and the three band bytes follow, which gives "level:128/3".
  add(MessageType::audioLevel, {0x80, 0x03, 0x00, 0xFF, 0x33});
  add(MessageType::cmdSetMuted, {1});
  stream.insert(stream.end(), {'P', 'V', 'X', 'Q', 1, 10, 0, 0, 0, 0, 0, 1, 'x'});  // no type
  add(MessageType::audioData, bytes("last"));
  // In three receives cut at arbitrary places.
  std::size_t a = 7;
  std::size_t b = stream.size() / 2;
  ASSERT_TRUE(c.deliver({stream.begin(), stream.begin() + a}));
  run();
  ASSERT_TRUE(c.deliver({stream.begin() + a, stream.begin() + b}));
  run();
  ASSERT_TRUE(c.deliver({stream.begin() + b, stream.end()}));
  run();
  EXPECT_EQ(events_, (std::vector<std::string>{"state:Pixel", "videoConfig:sps+pps", "key:A",
                                               "frame:B", "frame:C", "audioConfig:cfg", "audio:pcm",
                                               "level:128/3", "audio:last"}));
}

// ---- JSON from the phone -----------------------------------------------------------------------

TEST_F(StreamClientTest, JsonBeyondTheLimitsIsDroppedWithOneLinePerInterval) {
  switchDiagnosticsOn();
  auto& c = connectReady();
  events_.clear();
  // The object adds one level around `maxDepth` nested arrays, so the whole text is one level too
  // deep. `big` is padded with spaces to one byte over maxBytes, so only its size is wrong.
  const std::string deep = R"({"deviceName":"deep","x":)" + nested(JsonLimits::maxDepth) + "}";
  std::string big = R"({"deviceName":"big"})";
  big.resize(JsonLimits::maxBytes + 1, ' ');
  std::vector<std::uint8_t> stream;
  for (const std::string& json : {deep, big}) {
    auto f = frame(MessageType::streamInfo, bytes(json));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  auto fine = frame(MessageType::streamInfo, bytes(R"({"deviceName":"fine"})"));
  stream.insert(stream.end(), fine.begin(), fine.end());
  ASSERT_TRUE(feed(c, stream));
  EXPECT_EQ(events_, (std::vector<std::string>{"state:fine"}));
  auto lines = logLines("超出 JSON 限制");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("streamInfo 超出 JSON 限制（depth，"), std::string::npos) << lines[0];

  // One line per ten seconds at most, saying how many it stands for.
  static_assert(StreamClient::diagnosticLineIntervalSeconds == 10.0);
  // At 9.999 s another drop is counted but writes no line. At 10.000 s the next drop writes one,
  // and its count covers the two drops in between plus itself, which is 3. Its size is maxBytes +
  // 1, 262145.
  dispatcher_.advance(std::chrono::milliseconds(9999));
  ASSERT_TRUE(feed(c, frame(MessageType::streamInfo, bytes(deep))));
  EXPECT_EQ(logLines("超出 JSON 限制").size(), 1u);
  dispatcher_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(feed(c, frame(MessageType::streamInfo, bytes(big))));
  lines = logLines("超出 JSON 限制");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("streamInfo 超出 JSON 限制（size，262145 字节"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find("（上一条之后共 3 次）"), std::string::npos) << lines[1];
  // Every over-limit text counts, logged or not: two in the first stream and one after each
  // advance, which makes four.
  EXPECT_EQ(client_->statistics().droppedJsonTexts, 4u);
  EXPECT_EQ(events_, (std::vector<std::string>{"state:fine"}));
}

// A state that does not decode is dropped whole: the window keeps showing the last one, and the
// log says why, one line per interval as for every drop the phone can repeat.
TEST_F(StreamClientTest, AStateThatDoesNotDecodeIsDroppedWithOneLinePerInterval) {
  switchDiagnosticsOn();
  auto& c = connectReady();
  events_.clear();
  // A name cut inside its last character (the first two bytes of the three of "中").
  const std::vector<std::uint8_t> cut = {'{', '"', 'd', 'e', 'v', 'i', 'c',  'e',  'N', 'a',
                                         'm', 'e', '"', ':', '"', 'P', 0xE4, 0xB8, '"', '}'};
  // The cut name is logged as invalid UTF-8 with its 20-byte size. No onState is called.
  ASSERT_TRUE(feed(c, frame(MessageType::streamInfo, cut)));
  EXPECT_TRUE(events_.empty());
  auto lines = logLines("streamInfo 不是");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("streamInfo 不是有效的 UTF-8（20 字节），已丢弃"), std::string::npos)
      << lines[0];

  static_assert(StreamClient::diagnosticLineIntervalSeconds == 10.0);
  dispatcher_.advance(std::chrono::milliseconds(9999));
  ASSERT_TRUE(feed(c, frame(MessageType::streamInfo, cut)));
  EXPECT_EQ(logLines("streamInfo 不是").size(), 1u);
  dispatcher_.advance(std::chrono::milliseconds(1));
  // Valid UTF-8 that is JSON but not an object is dropped the same way. Its line reports the 5
  // bytes and a count of 2: the cut text dropped quietly at 9.999 s plus itself.
  ASSERT_TRUE(feed(c, frame(MessageType::streamInfo, bytes("[1,2]"))));
  lines = logLines("streamInfo 不是");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("streamInfo 不是 JSON 对象（5 字节），已丢弃（上一条之后共 2 次）"),
            std::string::npos)
      << lines[1];

  ASSERT_TRUE(feed(c, frame(MessageType::streamInfo, bytes(R"({"deviceName":"P中"})"))));
  EXPECT_EQ(events_, (std::vector<std::string>{"state:P中"}));
}

// An avatar look that breaks the JSON limits is cleared to an empty string. The rest of the state,
// such as the device name, still reaches onState.
TEST_F(StreamClientTest, AnAvatarLookBeyondTheLimitsCountsAsNone) {
  switchDiagnosticsOn();
  std::vector<StreamState> states;
  client_->onState = [&](const StreamState& state) { states.push_back(state); };
  auto& c = connectReady();
  const std::string look = *AvatarCustomization::defaults(AvatarCharacter::female).encode();
  // `nested(maxDepth + 1)` is 2 × (maxDepth + 1) characters. The log line expects 130 bytes, which
  // matches maxDepth being 64.
  for (const std::string& text : {look, nested(JsonLimits::maxDepth + 1)}) {
    StreamState sent;
    sent.deviceName = "Desk";
    sent.avatarCustomization = text;
    ASSERT_TRUE(feed(c, frame(MessageType::streamInfo, bytes(sent.encode()))));
  }
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].avatarCustomization, look);
  EXPECT_EQ(states[1].deviceName, "Desk");
  EXPECT_EQ(states[1].avatarCustomization, "");
  EXPECT_EQ(logLines("avatarCustomization 超出 JSON 限制（depth，130 字节").size(), 1u);
}

// ---- the password exchange ---------------------------------------------------------------------

class PasswordTest : public StreamClientTest {};

TEST_F(PasswordTest, AChallengeCarryingThePasswordIsAnsweredAtOnceAndNeverLogged) {
  switchDiagnosticsOn();
  auto& c = connectReady();
  events_.clear();
  c.sent.clear();
  // The password sent by the phone is echoed back at once as cmdAuthResponse. The client reports
  // "Password required", is not connected, and does not yet call onAuthChallenge.
  ASSERT_TRUE(c.deliver(frame(MessageType::authChallenge, bytes("s3cret-Pa55"))));
  run();
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(c.sent[0], frame(MessageType::cmdAuthResponse, bytes("s3cret-Pa55")));
  EXPECT_EQ(events_, (std::vector<std::string>{"status:Password required"}));
  EXPECT_FALSE(client_->isConnected());
  EXPECT_TRUE(client_->awaitingAuth());

  // Rejected: the user is asked after all, then hears the verdict.
  ASSERT_TRUE(c.deliver(frame(MessageType::authResult, {0x00})));
  run();
  EXPECT_EQ(events_,
            (std::vector<std::string>{"status:Password required", "challenge", "auth:rejected"}));
  std::string log = diagLog();
  EXPECT_NE(log.find("收到带密码的鉴权挑战，自动回传"), std::string::npos);
  EXPECT_NE(log.find("自动回传的密码被拒，改为手动输入"), std::string::npos);
  EXPECT_EQ(log.find("s3cret-Pa55"), std::string::npos);

  // A typed password on the same connection is accepted.
  events_.clear();
  // The verdict starts with 0x01, so it is an acceptance even with a trailing byte. Acceptance
  // reports the verdict, then "Connected" with connected set.
  client_->sendAuthResponse("typed");
  ASSERT_TRUE(c.deliver(frame(MessageType::authResult, {0x01, 0x00})));
  run();
  EXPECT_EQ(c.sent.back(), frame(MessageType::cmdAuthResponse, bytes("typed")));
  EXPECT_EQ(events_, (std::vector<std::string>{"auth:accepted", "status:Connected"}));
  EXPECT_EQ(statuses_.back(), (Status{"Connected", true}));
  EXPECT_TRUE(client_->isConnected());
  EXPECT_FALSE(client_->awaitingAuth());
}

// A phone may send challenges as fast as it likes; each is answered, but they write one line
// per interval, so they cannot push every other diagnostic out of the log.
TEST_F(PasswordTest, AnsweredChallengesWriteOneLinePerInterval) {
  switchDiagnosticsOn();
  auto& c = connectReady();
  c.sent.clear();
  const auto challenge = frame(MessageType::authChallenge, bytes("pw"));
  // The hundred challenges all come within the same instant of the virtual clock. Each one gets
  // its answer, but only the first writes a line.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(feed(c, challenge));
  EXPECT_EQ(c.sent.size(), 100u) << "every challenge is answered";
  EXPECT_EQ(logLines("收到带密码的鉴权挑战，自动回传").size(), 1u);

  static_assert(StreamClient::diagnosticLineIntervalSeconds == 10.0);
  dispatcher_.advance(std::chrono::milliseconds(9999));
  ASSERT_TRUE(feed(c, challenge));
  EXPECT_EQ(logLines("收到带密码的鉴权挑战，自动回传").size(), 1u);
  dispatcher_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(feed(c, challenge));
  const auto lines = logLines("收到带密码的鉴权挑战，自动回传");
  ASSERT_EQ(lines.size(), 2u);
  // Counts the 99 quiet challenges of the loop, the one at 9.999 s and this one, which is 101. The
  // answers total 100 + 1 + 1 = 102.
  EXPECT_NE(lines[1].find("自动回传（上一条之后共 101 次）"), std::string::npos) << lines[1];
  EXPECT_EQ(c.sent.size(), 102u);
}

// An empty password and the invalid UTF-8 pair 0xC3 0x28 both fall back to asking the user, and
// nothing is sent.
TEST_F(PasswordTest, AChallengeWithoutAUsablePasswordAsksTheUser) {
  for (auto payload : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0xC3, 0x28}}) {
    auto& c = connectReady();
    events_.clear();
    c.sent.clear();
    ASSERT_TRUE(c.deliver(frame(MessageType::authChallenge, payload)));
    run();
    EXPECT_TRUE(c.sent.empty());
    EXPECT_EQ(events_, (std::vector<std::string>{"status:Password required", "challenge"}));
    // A rejected typed password only reports the verdict; an empty verdict is a rejection.
    events_.clear();
    // An empty verdict counts as a rejection. The client keeps waiting for a password on the same
    // connection.
    ASSERT_TRUE(c.deliver(frame(MessageType::authResult, {})));
    run();
    EXPECT_EQ(events_, (std::vector<std::string>{"auth:rejected"}));
    EXPECT_TRUE(client_->awaitingAuth());
  }
}

// Stop clears the pending challenge and the wish to connect, so two seconds later no new
// connection has been made.
TEST_F(PasswordTest, StopClearsTheOutstandingChallenge) {
  auto& c = connectReady();
  ASSERT_TRUE(c.deliver(frame(MessageType::authChallenge, {})));
  run();
  ASSERT_TRUE(client_->awaitingAuth());
  client_->stop();
  run();
  EXPECT_FALSE(client_->awaitingAuth());
  EXPECT_FALSE(client_->wantsConnection());
  EXPECT_EQ(statuses_.back(), (Status{"Disconnected", false}));
  dispatcher_.advance(seconds(2));
  EXPECT_EQ(connections_.made.size(), 1u);
}

// Sizes of exactly the limit, one over it, and 16 MiB. Only the first is echoed back. The other
// two ask the user instead and count as refused.
TEST_F(PasswordTest, OnlyAChallengeUpToTheLimitIsAnsweredAutomatically) {
  switchDiagnosticsOn();
  const std::size_t limit = StreamClient::maxChallengeBytes;
  for (std::size_t size : {limit, limit + 1, std::size_t{16} * 1024 * 1024}) {
    SCOPED_TRACE(size);
    auto& c = connectReady();
    events_.clear();
    c.sent.clear();
    const std::vector<std::uint8_t> password(size, 'p');
    ASSERT_TRUE(feed(c, frame(MessageType::authChallenge, password)));
    if (size <= limit) {
      ASSERT_EQ(c.sent.size(), 1u);
      EXPECT_EQ(c.sent[0], frame(MessageType::cmdAuthResponse, password));
      EXPECT_EQ(events_, (std::vector<std::string>{"status:Password required"}));
    } else {
      EXPECT_TRUE(c.sent.empty());
      EXPECT_EQ(events_, (std::vector<std::string>{"status:Password required", "challenge"}));
    }
  }
  // The two refusals fall within one log interval, so one line stands for both. It reports the
  // 4097-byte size against the 4096 limit.
  EXPECT_EQ(client_->statistics().refusedChallenges, 2u);
  // One line for both: the second came within the interval.
  EXPECT_EQ(logLines("鉴权挑战过长").size(), 1u);
  EXPECT_EQ(logLines("鉴权挑战过长（4097 字节，上限 4096），不自动回传，改为手动输入").size(), 1u);
}

TEST_F(PasswordTest, APhoneThatStopsReadingEndsAsInterruptedAndIsReconnected) {
  auto& c = connectReady();
  c.peerStopsReading();
  // Every challenge carries a password, and every answer waits for the phone to read it.
  const auto challenge = frame(MessageType::authChallenge, std::vector<std::uint8_t>(4096, 'p'));
  // Each answer is one frame header plus the 4096 echoed bytes.
  const std::size_t answer = Wire::headerSize + 4096;
  std::size_t delivered = 0;
  while (!c.failedBySend && delivered < 2000) {
    ASSERT_TRUE(c.deliver(challenge));
    run();
    ++delivered;
  }
  ASSERT_TRUE(c.failedBySend);
  // The first answer is being written; the bound holds the ones behind it; one more ends it.
  EXPECT_EQ(delivered, 1 + net::Connection::maxPendingSendBytes / answer + 1);
  EXPECT_EQ(statuses_.back(),
            (Status{"Connection interrupted: Send queue full: the peer is not reading", false}));
  EXPECT_TRUE(client_->reconnectScheduled());
  dispatcher_.advance(seconds(1));
  ASSERT_EQ(connections_.made.size(), 2u);
  EXPECT_EQ(connections_.last().pendingReceives(), 1u);
}

// ---- senders -----------------------------------------------------------------------------------

TEST_F(StreamClientTest, SendersWithoutAConnectionSendNothing) {
  // Senders called before any connect neither create a connection nor fail.
  client_->sendMuted(true);
  client_->sendCommand(MessageType::cmdSwitchCamera);
  run();
  EXPECT_TRUE(connections_.made.empty());
}

TEST_F(StreamClientTest, EverySenderWritesItsExactFrame) {
  auto& c = connectReady();
  AvatarCustomization look = AvatarCustomization::defaults(AvatarCharacter::female);
  struct Case {
    std::function<void(StreamClient&)> send;
    std::vector<std::uint8_t> expected;
  };
  // Builds the expected bytes: "PVXQ", 0x01, the message code, two zero bytes, then a four-byte
  // length of which only the last byte is set. Every payload here is under 256 bytes.
  auto hdr = [](std::uint8_t code, std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> out = {'P',  'V',  'X',  'Q',
                                     0x01, code, 0x00, 0x00,
                                     0x00, 0x00, 0x00, static_cast<std::uint8_t>(payload.size())};
    for (std::uint8_t b : payload) out.push_back(b);
    return out;
  };
  std::string lookJson =
      R"({"hairStyle":"long","hairColor":"chestnut","browStyle":"arc","eyeColor":"black",)"
      R"("noseStyle":"petite","mouthStyle":"smile","skinColor":"fair","backgroundColor":"dusk"})";
  // Each enum is sent as its one-byte value. Face blur and avatar take two bytes, the flag first.
  // Text and the avatar look go as raw UTF-8, and sendCommand carries no payload.
  const Case cases[] = {
      {[](StreamClient& s) { s.sendCommand(MessageType::cmdSwitchCamera); }, hdr(0x10, {})},
      {[](StreamClient& s) { s.sendAuthResponse("pw"); }, hdr(0x20, {'p', 'w'})},
      {[](StreamClient& s) { s.sendSelectDevice("front"); }, hdr(0x12, bytes("front"))},
      {[](StreamClient& s) { s.sendQuality(VideoQuality::s1080); }, hdr(0x13, {3})},
      {[](StreamClient& s) { s.sendAspect(StreamAspect::r9x16); }, hdr(0x15, {3})},
      {[](StreamClient& s) { s.sendAudioQuality(AudioQuality::voip16); }, hdr(0x1C, {1})},
      {[](StreamClient& s) { s.sendFaceBlur(true, BlurStrength::strong); }, hdr(0x16, {1, 2})},
      {[](StreamClient& s) { s.sendFaceBlur(false, BlurStrength::light); }, hdr(0x16, {0, 0})},
      {[](StreamClient& s) { s.sendVoiceStyle(VoiceStyle::alien); }, hdr(0x17, {4})},
      {[](StreamClient& s) { s.sendAvatar(true, AvatarCharacter::female); }, hdr(0x18, {1, 1})},
      {[look](StreamClient& s) { s.sendAvatarCustomization(look); }, hdr(0x1B, bytes(lookJson))},
      {[](StreamClient& s) { s.sendMirror(true); }, hdr(0x1A, {1})},
      {[](StreamClient& s) { s.sendMuted(false); }, hdr(0x19, {0})},
  };
  for (const auto& tc : cases) {
    c.sent.clear();
    tc.send(*client_);
    ASSERT_EQ(c.sent.size(), 1u);
    EXPECT_EQ(c.sent[0], tc.expected);
  }
}

// ---- discovery ---------------------------------------------------------------------------------

TEST_F(StreamClientTest, BrowsingListsEveryPhoneUnderItsKeyWithItsDisplayName) {
  // Records the order of the two callbacks, the latest names and devices, and every browser
  // diagnostic line.
  std::vector<std::string> order;
  std::map<std::string, std::string> names;
  std::map<std::string, net::Endpoint> devices;
  std::vector<std::string> diagnostics;
  client_->onDeviceNames = [&](const auto& n) {
    order.push_back("names");
    names = n;
  };
  client_->onDevices = [&](const auto& d) {
    order.push_back("devices");
    devices = d;
  };
  client_->onDiagnostic = [&](const std::string& line) { diagnostics.push_back(line); };
  auto add = [&](std::string service, std::optional<net::TxtRecord> txt) {
    directory_->add({net::ServiceEndpoint{service, "_orvanta._tcp", "local"}, std::move(txt)}, {});
  };
  // Two phones share a display name but keep separate keys. A missing TXT record, an empty name
  // and a name without a value each fall back to the service's own name.
  add("phone-a", net::TxtRecord{{"name", "Kitchen"}});
  add("phone-b", net::TxtRecord{{"name", "Kitchen"}});
  add("phone-c", std::nullopt);
  add("phone-d", net::TxtRecord{{"name", ""}});
  add("phone-e", net::TxtRecord{{"name", std::nullopt}});
  // A service of another type, which must not show up in either map.
  directory_->add({net::ServiceEndpoint{"printer", "_ipp._tcp", "local"}, {}}, {});
  client_->startBrowsing();
  run();
  EXPECT_EQ(diagnostics, (std::vector<std::string>{"browser 状态 ready"}));
  ASSERT_EQ(order, (std::vector<std::string>{"names", "devices"}));
  EXPECT_EQ(names,
            (std::map<std::string, std::string>{{"phone-a._orvanta._tcp.local.", "Kitchen"},
                                                {"phone-b._orvanta._tcp.local.", "Kitchen"},
                                                {"phone-c._orvanta._tcp.local.", "phone-c"},
                                                {"phone-d._orvanta._tcp.local.", "phone-d"},
                                                {"phone-e._orvanta._tcp.local.", "phone-e"}}));
  ASSERT_EQ(devices.count("phone-a._orvanta._tcp.local."), 1u);
  EXPECT_EQ(devices.at("phone-a._orvanta._tcp.local."),
            net::Endpoint::service("phone-a", "_orvanta._tcp", "local"));

  // A failure is only a diagnostic; restarting replaces the browser.
  directory_->setBrowserError(net::NetError{0, "daemon gone"});
  run();
  EXPECT_EQ(diagnostics.back(), "browser 状态 failed(daemon gone)");
  client_->startBrowsing();
  run();
  EXPECT_EQ(directory_->activeBrowsers(), 1u);
  EXPECT_TRUE(statuses_.empty());
}

// ---- queue confinement -------------------------------------------------------------------------

TEST_F(StreamClientTest, WorkOffItsQueueStopsWhereQueueChecksAreBuiltIn) {
  // Without built-in queue checks, work off the client's queues cannot be caught, so the test is
  // skipped.
  if (!ORVANTA_QUEUE_CHECKS_ENABLED) GTEST_SKIP() << "queue checks are compiled out";
  // The threadsafe style re-runs the test in the child process, so the death checks start from a
  // fresh fixture.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto elsewhere = dispatcher_.makeQueue("orvanta.elsewhere");
  // Each public call made from a queue other than "main" must abort. The message names the method
  // and the queue it must run on.
  const std::pair<std::string, std::function<void(StreamClient&)>> operations[] = {
      {"connect", [](StreamClient& s) { s.connect("10.77.0.9"); }},
      {"disconnect", [](StreamClient& s) { s.disconnect(); }},
      {"sendMuted", [](StreamClient& s) { s.sendMuted(true); }},
      {"startBrowsing", [](StreamClient& s) { s.startBrowsing(); }},
  };
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.first);
    EXPECT_DEATH(
        {
          elsewhere->async([&] { operation.second(*client_); });
          run();
        },
        "StreamClient::" + operation.first + ".* must run on queue \"main\"");
  }
  // A connection that reports on the main queue instead of the client's own.
  EXPECT_DEATH(
      {
        client_->connect("10.77.0.9");
        auto& c = connections_.last();
        c.start(dispatcher_.mainQueue());
        c.deliver(bytes("PVXQ"));
        run();
      },
      "StreamClient::handleReceive.* must run on queue \"orvanta\\.client\"");
}

// ---- the backlog for the main queue -------------------------------------------------------------

class BacklogTest : public StreamClientTest {
 protected:
  // Rebuilds the client on the dispatcher with a holdable main queue. The base SetUp's client is
  // released when `client_` is replaced.
  void SetUp() override {
    StreamClientTest::SetUp();
    makeClient(held_);
    // Video events name the frame by its number.
    client_->onVideoFrame = [this](std::vector<std::uint8_t> unit, bool key) {
      events_.push_back(std::string(key ? "key:" : "frame:") + std::to_string(numberOf(unit)));
    };
  }

  // Feeds video frames of `size` numbered from `first` (every one in `keys` a key frame) while
  // the client asks for bytes; the number of frames it took whole.
  std::uint32_t feedVideo(FakeConnection& c, std::uint32_t first, std::size_t size,
                          std::set<std::uint32_t> keys, std::uint32_t most = 1000) {
    // Stops at the first frame the client did not take whole, or after `most` frames. The count
    // covers only frames delivered in full.
    std::uint32_t n = first;
    while (n < first + most && feed(c, videoFrame(keys.count(n) > 0, n, size))) ++n;
    return n - first;
  }

  HeldMainDispatcher held_{dispatcher_};
};

// The frame size the backlog tests use to reach the bound in whole steps.
constexpr std::size_t kMiB = 1024 * 1024;

TEST_F(BacklogTest, AtTheBoundTheSocketIsLeftUnreadUntilTheMainQueueCatchesUp) {
  auto& c = connectReady();
  events_.clear();
  held_.main().hold();
  // Frames of 1 MiB pile up for the main queue until they reach the bound; the receive that
  // brings the last one in is the last one asked for.
  const std::uint32_t taken = feedVideo(c, 0, kMiB, {0});
  // Frames of 1 MiB are taken until the bytes waiting for the main queue reach the bound. The last
  // frame taken may pass it by less than one frame, as the two checks below allow.
  EXPECT_EQ(taken, StreamClient::maxBytesAwaitingMain / kMiB);
  EXPECT_EQ(c.pendingReceives(), 0u);
  auto stats = client_->statistics();
  // Counts what is waiting for the main queue, not what has been received. A single pause shows
  // reading stopped once and was not started again.
  EXPECT_GE(stats.bytesAwaitingMain, StreamClient::maxBytesAwaitingMain);
  EXPECT_LT(stats.bytesAwaitingMain, StreamClient::maxBytesAwaitingMain + kMiB);
  EXPECT_EQ(stats.receivePauses, 1u);
  // However long the main queue takes.
  dispatcher_.advance(seconds(60));
  EXPECT_EQ(c.pendingReceives(), 0u);
  EXPECT_TRUE(events_.empty());

  held_.main().release();
  run();
  EXPECT_EQ(c.pendingReceives(), 1u);
  EXPECT_EQ(client_->statistics().bytesAwaitingMain, 0u);
  EXPECT_TRUE(client_->isConnected());
}

TEST_F(BacklogTest, VideoThatWaitedThroughTheBoundIsDroppedUpToTheNextKeyFrame) {
  switchDiagnosticsOn();
  auto& c = connectReady();
  events_.clear();
  held_.main().hold();
  // A key frame, six more and some audio wait; the eighth frame reaches the bound.
  ASSERT_EQ(feedVideo(c, 0, kMiB, {0}, 3), 3u);
  ASSERT_TRUE(feed(c, frame(MessageType::audioData, bytes("pcm"))));
  ASSERT_TRUE(feed(c, frame(MessageType::videoConfig, bytes("sps+pps"))));
  ASSERT_EQ(feedVideo(c, 3, kMiB, {}), 5u);
  ASSERT_EQ(c.pendingReceives(), 0u);
  held_.main().release();
  run();
  // Frames 0 to 6 are stale; 7 came with the bound and is fresh, but depends on them. Nothing
  // but video is dropped.
  EXPECT_EQ(events_, (std::vector<std::string>{"audio:pcm", "videoConfig:sps+pps"}));
  // Frames 0 to 7 are dropped; the audio and the video config get through.
  EXPECT_EQ(client_->statistics().droppedVideoFrames, 8u);
  // Up to the next key frame.
  events_.clear();
  // Frame 8 is a plain frame, so it is dropped too, which makes nine. Key frame 9 resumes the
  // video, and frame 10 follows it.
  ASSERT_EQ(feedVideo(c, 8, 100, {9}, 3), 3u);
  EXPECT_EQ(events_, (std::vector<std::string>{"key:9", "frame:10"}));
  EXPECT_EQ(client_->statistics().droppedVideoFrames, 9u);
  // One line, for the first of them.
  auto lines = logLines("丢弃过时视频");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("主队列积压，丢弃过时视频 1 帧（累计 1 帧），等待下一关键帧"),
            std::string::npos)
      << lines[0];
}

TEST_F(BacklogTest, AKeyFrameThatCameWithTheBoundIsShown) {
  auto& c = connectReady();
  events_.clear();
  held_.main().hold();
  // Frame 7 is a key frame and came with the bound. It is kept and shown while frames 0 to 6 are
  // dropped, and frame 8 is shown after it.
  ASSERT_EQ(feedVideo(c, 0, kMiB, {0, 7}), 8u);
  held_.main().release();
  run();
  ASSERT_EQ(feedVideo(c, 8, 100, {}, 1), 1u);
  EXPECT_EQ(events_, (std::vector<std::string>{"key:7", "frame:8"}));
}

TEST_F(BacklogTest, OneFrameLargerThanTheBoundStillGoesThrough) {
  auto& c = connectReady();
  events_.clear();
  held_.main().hold();
  // One frame a mebibyte over the bound is taken whole, then reading pauses. After release it is
  // shown, and nothing is counted as dropped.
  ASSERT_EQ(feedVideo(c, 0, StreamClient::maxBytesAwaitingMain + kMiB, {0}), 1u);
  EXPECT_EQ(c.pendingReceives(), 0u);
  held_.main().release();
  run();
  EXPECT_EQ(events_, (std::vector<std::string>{"key:0"}));
  EXPECT_EQ(c.pendingReceives(), 1u);
  EXPECT_EQ(client_->statistics().droppedVideoFrames, 0u);
}

TEST_F(BacklogTest, AFloodOfEmptyFramesIsBoundedToo) {
  auto& c = connectReady();
  events_.clear();
  held_.main().hold();
  // Each frame carries nothing, yet each costs the client a record.
  std::vector<std::uint8_t> receive;
  const auto empty = frame(MessageType::audioData);
  // Fills one receive with as many header-only audioData frames as fit in receiveMaximum. The byte
  // count stays small while the number of frames waiting for the main queue grows fast.
  while (receive.size() + empty.size() <= StreamClient::receiveMaximum) {
    receive.insert(receive.end(), empty.begin(), empty.end());
  }
  std::size_t receives = 0;
  while (receives < 1000 && c.pendingReceives() > 0) {
    ASSERT_TRUE(feed(c, receive));
    ++receives;
  }
  EXPECT_EQ(c.pendingReceives(), 0u);
  // Reading must pause after a few receives even though almost no payload is waiting. That shows
  // the bound also counts frames, not only their bytes.
  EXPECT_LT(receives, 20u);
  held_.main().release();
  run();
  // After release each empty frame reaches onAudioFrame once: the number of receives times the
  // frames in each receive.
  EXPECT_EQ(events_.size(), receives * (receive.size() / empty.size()));
  EXPECT_EQ(c.pendingReceives(), 1u);
}

TEST_F(BacklogTest, AConnectionThatFailsWhileReceivingIsPausedEndsAsInterrupted) {
  // While paused, and once the main queue has caught up but before receiving resumes, no
  // receive waits to carry the error.
  for (bool caughtUp : {false, true}) {
    SCOPED_TRACE(caughtUp ? "about to resume" : "paused");
    auto& c = connectReady();
    held_.main().hold();
    feedVideo(c, 0, kMiB, {0});
    ASSERT_EQ(c.pendingReceives(), 0u);
    // In the caught-up case, the queued work has run but receiving has not restarted when the
    // failure arrives.
    if (caughtUp) held_.main().release();
    c.fail("Connection reset by peer");
    run();
    held_.main().release();
    run();
    EXPECT_EQ(statuses_.back(),
              (Status{"Connection interrupted: Connection reset by peer", false}));
    EXPECT_EQ(c.pendingReceives(), 0u);
  }
  const std::size_t made = connections_.made.size();
  dispatcher_.advance(seconds(1));
  ASSERT_EQ(connections_.made.size(), made + 1);
  // The new connection reads at once, and its video is its own.
  auto& next = connections_.last();
  next.ready();
  run();
  EXPECT_EQ(next.pendingReceives(), 1u);
  events_.clear();
  ASSERT_EQ(feedVideo(next, 100, 100, {}, 1), 1u);
  EXPECT_EQ(events_, (std::vector<std::string>{"frame:100"}));
}

// The challenge and the audio are parsed and posted for the held main queue, then the user
// switches phones before either has run.
TEST_F(BacklogTest, AChallengeOfAPhoneThatIsGoneIsNeverAnsweredToTheNextOne) {
  auto& first = connectReady("10.77.0.1", 4000);
  held_.main().hold();
  ASSERT_TRUE(feed(first, frame(MessageType::authChallenge, bytes("first-secret"))));
  ASSERT_TRUE(feed(first, frame(MessageType::audioData, bytes("pcm"))));
  // The user picks another phone before the main queue got to the challenge.
  client_->connect("10.77.0.2", 4000);
  run();
  auto& second = connections_.last();
  ASSERT_NE(&first, &second);
  second.ready();
  run();
  events_.clear();
  held_.main().release();
  run();
  // The challenge belonged to the replaced connection. It is answered on neither connection and
  // leaves no pending password request.
  EXPECT_TRUE(second.sent.empty());
  EXPECT_TRUE(first.sent.empty());
  EXPECT_FALSE(client_->awaitingAuth());
  EXPECT_TRUE(client_->isConnected());
  // Its media is still handed on, as every frame posted before the switch.
  EXPECT_EQ(events_,
            (std::vector<std::string>{"audio:pcm", "status:Connecting…", "status:Connected"}));
}

TEST(Utf8Test, OnlyWellFormedTextCounts) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool valid;
  };
  // Valid one-, three- and four-byte sequences, then a truncated lead byte, an overlong encoding,
  // an encoded surrogate, a code point above the Unicode maximum, and a byte that never appears in
  // UTF-8.
  const Case cases[] = {
      {{'a', 'b'}, true},
      {{0xE5, 0xAF, 0x86}, true},         // 密
      {{0xF0, 0x9F, 0x94, 0x91}, true},   // a key emoji
      {{0xC3}, false},                    // cut short
      {{0xC0, 0xAF}, false},              // overlong
      {{0xED, 0xA0, 0x80}, false},        // a surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
      {{0xFF}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
}

}  // namespace
}  // namespace orvanta
