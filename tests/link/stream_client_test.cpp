// StreamClient on the manual dispatcher with scripted connections and the in-process DNS-SD
// directory: status texts, reconnection timing and state rules, connection generations, the
// receive loop, dispatch, the password exchange and the exact bytes of every command.
#include "link/stream_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/dispatch_check.h"
#include "platform/manual_dispatcher.h"
#include "platform/net/fake_service_directory.h"
#include "support/diag_log.h"
#include "test_support/english_strings.h"
#include "test_support/fake_connection.h"
#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

using dispatch::seconds;
using net::ConnectionState;
using test::FakeConnection;

struct Status {
  std::string text;
  bool connected;
  bool operator==(const Status&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Status& s) {
  return out << "(" << s.text << ", " << (s.connected ? "connected" : "not connected") << ")";
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> frame(MessageType type, std::vector<std::uint8_t> payload = {}) {
  return Wire::encode(type, payload);
}

class StreamClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::useEnglishStrings(dir_.path());
    client_ =
        StreamClient::create(dispatcher_, connections_.factory(), directory_->browserFactory());
    client_->onStatus = [this](const std::string& text, bool connected) {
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
    client_->onLevel = [this](float level, const std::vector<float>& bands) {
      events_.push_back("level:" + std::to_string(static_cast<int>(level * 255 + 0.5f)) + "/" +
                        std::to_string(bands.size()));
    };
    client_->onAuthChallenge = [this] { events_.push_back("challenge"); };
    client_->onAuthResult = [this](bool ok) {
      events_.push_back(ok ? "auth:accepted" : "auth:rejected");
    };
  }

  void TearDown() override {
    client_.reset();
    LocalizationManager::setShared(nullptr);
  }

  void run() { dispatcher_.runUntilIdle(); }

  // Connects by host and brings the connection to ready.
  FakeConnection& connectReady(std::string host = "10.77.0.9", std::uint16_t port = 4000) {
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
  client_->connect("10.77.0.9");
  ASSERT_EQ(connections_.made.size(), 1u);
  auto& c = connections_.last();
  EXPECT_EQ(c.endpoint(), net::Endpoint::hostPort("10.77.0.9", 52966));
  EXPECT_TRUE(c.started());
  EXPECT_EQ(c.pendingReceives(), 1u);
  EXPECT_EQ(c.lastMaximum, StreamClient::receiveMaximum);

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

// ---- generations: the replaced connection cannot touch the live one ---------------------------

TEST_F(StreamClientTest, EventsOfAReplacedConnectionAreIgnored) {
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
  EXPECT_EQ(first.pendingReceives(), 0u);  // not asked again
  EXPECT_TRUE(statuses_.empty());
  EXPECT_TRUE(client_->isConnected());
  EXPECT_FALSE(client_->reconnectScheduled());
  EXPECT_TRUE(first.cancelled);
}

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
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "audioConfig:fresh"), 1);
  for (const auto& e : events_) EXPECT_EQ(e.rfind("videoConfig", 0), std::string::npos) << e;
}

TEST_F(StreamClientTest, AnOversizedFrameEndsTheConnectionAsInterrupted) {
  auto& c = connectReady();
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
  add(MessageType::videoData, bytes("\x01"
                                    "A"));
  add(MessageType::videoData, bytes("\x01"));
  add(MessageType::videoData, bytes("\x02"
                                    "B"));
  add(MessageType::videoData, {0x00, 'C'});
  add(MessageType::audioConfig, bytes("cfg"));
  add(MessageType::audioData, bytes("pcm"));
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

// ---- the password exchange ---------------------------------------------------------------------

class PasswordTest : public StreamClientTest {
 protected:
  std::string diagLog() {
    std::ifstream in(CameraLog::diagLogURL());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void switchDiagnosticsOn() {
    auto flag = environment()->paths.resolve("/tmp/orvanta-log-on");
    std::filesystem::create_directories(flag.parent_path());
    std::ofstream(flag) << "";
  }
};

TEST_F(PasswordTest, AChallengeCarryingThePasswordIsAnsweredAtOnceAndNeverLogged) {
  switchDiagnosticsOn();
  auto& c = connectReady();
  events_.clear();
  c.sent.clear();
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
  client_->sendAuthResponse("typed");
  ASSERT_TRUE(c.deliver(frame(MessageType::authResult, {0x01, 0x00})));
  run();
  EXPECT_EQ(c.sent.back(), frame(MessageType::cmdAuthResponse, bytes("typed")));
  EXPECT_EQ(events_, (std::vector<std::string>{"auth:accepted", "status:Connected"}));
  EXPECT_EQ(statuses_.back(), (Status{"Connected", true}));
  EXPECT_TRUE(client_->isConnected());
  EXPECT_FALSE(client_->awaitingAuth());
}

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
    ASSERT_TRUE(c.deliver(frame(MessageType::authResult, {})));
    run();
    EXPECT_EQ(events_, (std::vector<std::string>{"auth:rejected"}));
    EXPECT_TRUE(client_->awaitingAuth());
  }
}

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

// ---- senders -----------------------------------------------------------------------------------

TEST_F(StreamClientTest, SendersWithoutAConnectionSendNothing) {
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
  add("phone-a", net::TxtRecord{{"name", "Kitchen"}});
  add("phone-b", net::TxtRecord{{"name", "Kitchen"}});
  add("phone-c", std::nullopt);
  add("phone-d", net::TxtRecord{{"name", ""}});
  add("phone-e", net::TxtRecord{{"name", std::nullopt}});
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
  if (!ORVANTA_QUEUE_CHECKS_ENABLED) GTEST_SKIP() << "queue checks are compiled out";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto elsewhere = dispatcher_.makeQueue("orvanta.elsewhere");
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

TEST(Utf8Test, OnlyWellFormedTextCounts) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool valid;
  };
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
