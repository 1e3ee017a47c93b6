// StreamClient against a real orvanta-phone process over sockets on 127.0.0.1, on the thread
// dispatcher: status sequence, frames in order, the password exchange, every command seen by
// the peer with its exact payload, a peer killed in the middle of a frame and restarted, peers
// that send garbage, a 4 GiB length or close at once, and hostile peers: JSON bombs, password
// challenges from a peer that never reads, and a flood of large frames against a slow main
// queue.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "link/stream_client.h"
#include "platform/net/tcp_connection.h"
#include "platform/thread_dispatcher.h"
#include "support/localization.h"
#include "test_support/english_strings.h"
#include "test_support/eventually.h"
#include "test_support/fake_service_directory.h"
#include "test_support/localization_peer.h"
#include "test_support/phone_process.h"
#include "test_support/recorder.h"
#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

using test::PhoneProcess;

struct Event {
  std::string kind;  // status, state, videoConfig, video, audioConfig, audio, level, challenge,
                     // result
  std::string text;
  bool flag = false;
  std::vector<std::uint8_t> head;  // the first bytes of a payload
  std::size_t size = 0;
};

using Events = std::vector<Event>;

std::ptrdiff_t indexOf(const Events& events, const std::function<bool(const Event&)>& match,
                       std::size_t from = 0) {
  for (std::size_t i = from; i < events.size(); ++i) {
    if (match(events[i])) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

auto kindIs(std::string kind) {
  return [kind](const Event& e) { return e.kind == kind; };
}
auto statusIs(std::string text) {
  return [text](const Event& e) { return e.kind == "status" && e.text == text; };
}

bool startsWithStartCode(const std::vector<std::uint8_t>& b) {
  return (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1) ||
         (b.size() >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 1);
}

void clearCallbacks(StreamClient& c) {
  c.onStatus = nullptr;
  c.onDevices = nullptr;
  c.onDeviceNames = nullptr;
  c.onVideoConfig = nullptr;
  c.onVideoFrame = nullptr;
  c.onAudioConfig = nullptr;
  c.onAudioFrame = nullptr;
  c.onState = nullptr;
  c.onLevel = nullptr;
  c.onDiagnostic = nullptr;
  c.onAuthChallenge = nullptr;
  c.onAuthResult = nullptr;
}

class StreamClientE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::useEnglishStrings(dir_.path());
    client_ = StreamClient::create(dispatcher_, net::tcpConnectionFactory(directory_->resolver()),
                                   directory_->browserFactory());
    onMain([this] {
      auto record = [this](Event e) { events_.push(std::move(e)); };
      auto head = [](const std::vector<std::uint8_t>& p) {
        return std::vector<std::uint8_t>(p.begin(), p.begin() + std::min<std::size_t>(8, p.size()));
      };
      client_->onStatus = [=](const UserText& status, bool connected) {
        record({"status", localized(status), connected, {}, 0});
      };
      client_->onState = [this, record](const StreamState& s) {
        {
          std::lock_guard lock(stateMutex_);
          lastState_ = s;
        }
        record({"state", s.deviceName, s.mirrorOn, {}, s.avatarCustomization.size()});
      };
      client_->onVideoConfig = [=](std::vector<std::uint8_t> p) {
        record({"videoConfig", "", false, head(p), p.size()});
      };
      client_->onVideoFrame = [=](std::vector<std::uint8_t> p, bool key) {
        record({"video", "", key, head(p), p.size()});
      };
      client_->onAudioConfig = [=](std::vector<std::uint8_t> p) {
        record({"audioConfig", "", false, p, p.size()});
      };
      client_->onAudioFrame = [=](std::vector<std::uint8_t> p) {
        record({"audio", "", false, {}, p.size()});
      };
      client_->onLevel = [=](float level, const std::vector<float>& bands) {
        record({"level", fmt::format("{:.3f}", level), false, {}, bands.size()});
      };
      client_->onAuthChallenge = [=] { record({"challenge", "", false, {}, 0}); };
      client_->onAuthResult = [=](bool ok) { record({"result", "", ok, {}, 0}); };
    });
  }

  void TearDown() override {
    // A handler on the client's queue may hold the client a moment longer and post one more
    // block: cut the callbacks first, then wait until the client is gone.
    std::weak_ptr<StreamClient> weak = client_;
    onMain([this] {
      clearCallbacks(*client_);
      client_.reset();
    });
    for (int i = 0; i < 5000 && !weak.expired(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    onMain([] {});
    test::LocalizationPeer::setShared(nullptr);
  }

  void onMain(const std::function<void()>& task) { dispatcher_.mainQueue()->sync(task); }

  std::unique_ptr<PhoneProcess> startPhone(std::vector<std::string> args,
                                           const std::string& name = "phone") {
    auto phone = std::make_unique<PhoneProcess>(dir_.path() / name, std::move(args));
    EXPECT_TRUE(phone->started());
    return phone;
  }

  void connectTo(std::uint16_t port) {
    onMain([&] { client_->connect("127.0.0.1", port); });
  }

  bool waitFor(const std::function<bool(const Event&)>& match, std::size_t from = 0,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return events_.waitUntil([&](const Events& e) { return indexOf(e, match, from) >= 0; },
                             timeout);
  }

  bool waitForCount(const std::function<bool(const Event&)>& match, std::size_t count,
                    std::size_t from = 0,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return events_.waitUntil(
        [&](const Events& events) {
          std::size_t n = 0;
          for (std::size_t i = from; i < events.size(); ++i) n += match(events[i]) ? 1 : 0;
          return n >= count;
        },
        timeout);
  }

  // The stream of one connection, from `from`: state, then the two configurations, then a key
  // frame first and Annex B access units after it.
  void expectFreshStream(const Events& events, std::size_t from, const std::string& phoneName) {
    std::vector<std::string> media;
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].kind != "status") media.push_back(events[i].kind);
    }
    ASSERT_GE(media.size(), 4u);
    EXPECT_EQ(media[0], "state");
    EXPECT_EQ(media[1], "videoConfig");
    EXPECT_EQ(media[2], "audioConfig");
    auto firstState = indexOf(events, kindIs("state"), from);
    ASSERT_GE(firstState, 0);
    EXPECT_EQ(events[firstState].text, phoneName);
    auto firstVideo = indexOf(events, kindIs("video"), from);
    ASSERT_GE(firstVideo, 0);
    EXPECT_TRUE(events[firstVideo].flag) << "the first frame is a key frame";
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].kind == "video") {
        EXPECT_TRUE(startsWithStartCode(events[i].head)) << i;
      }
      if (events[i].kind == "videoConfig") {
        EXPECT_EQ(events[i].head[0], 2);  // two parameter sets
      }
    }
  }

  test::TempDir dir_;
  dispatch::ThreadDispatcher dispatcher_;
  std::shared_ptr<net::FakeServiceDirectory> directory_ = net::FakeServiceDirectory::create();
  std::shared_ptr<StreamClient> client_;
  test::Recorder<Event> events_;
  std::mutex stateMutex_;
  StreamState lastState_;
};

TEST_F(StreamClientE2ETest, ConnectsAndReceivesTheStreamInOrder) {
  auto phone = startPhone({"--name", "Desk Phone"});
  auto port = phone->port();
  ASSERT_TRUE(port);
  connectTo(*port);
  ASSERT_TRUE(waitForCount(kindIs("video"), 20));
  ASSERT_TRUE(waitForCount(kindIs("level"), 5));
  auto events = events_.items();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "status");
  EXPECT_EQ(events[0].text, "Connecting…");
  auto ready = indexOf(events, statusIs("Connected"));
  ASSERT_GE(ready, 0);
  EXPECT_TRUE(events[ready].flag);
  EXPECT_EQ(indexOf(events, kindIs("state")), ready + 1);
  expectFreshStream(events, static_cast<std::size_t>(ready), "Desk Phone");
  auto audioConfig = indexOf(events, kindIs("audioConfig"));
  EXPECT_EQ(events[audioConfig].head, (std::vector<std::uint8_t>{0, 0, 0xBB, 0x80, 1, 16, 0, 0}));
  for (const auto& e : events) {
    if (e.kind == "audio") {
      EXPECT_EQ(e.size, 960u * 2);
    }
    if (e.kind == "level") {
      EXPECT_EQ(e.text, "0.502");
      EXPECT_EQ(e.size, 8u);
    }
  }
  EXPECT_TRUE(client_->isConnected());
  EXPECT_EQ(client_->lastResolvedEndpoint(), net::Endpoint::hostPort("127.0.0.1", *port));
}

TEST_F(StreamClientE2ETest, APhoneFoundByBrowsingIsConnectedThroughItsService) {
  auto phone = startPhone({"--name", "Desk Phone"});
  auto port = phone->port();
  ASSERT_TRUE(port);
  directory_->add({net::ServiceEndpoint{"phone-7", "_orvanta._tcp", "local"},
                   net::TxtRecord{{"name", "Desk Phone"}}},
                  net::HostPortEndpoint{"127.0.0.1", *port});
  test::Recorder<std::map<std::string, net::Endpoint>> found;
  std::map<std::string, std::string> names;
  onMain([&] {
    client_->onDeviceNames = [&](const auto& n) { names = n; };
    client_->onDevices = [&](const auto& d) { found.push(d); };
    client_->startBrowsing();
  });
  ASSERT_TRUE(found.waitForCount(1));
  auto devices = found.items()[0];
  ASSERT_EQ(devices.size(), 1u);
  onMain([&] {
    EXPECT_EQ(names.at(devices.begin()->first), "Desk Phone");
    client_->connect(devices.begin()->second);
  });
  ASSERT_TRUE(waitFor(kindIs("video")));
  EXPECT_EQ(client_->lastEndpoint(), net::Endpoint::service("phone-7", "_orvanta._tcp"));
  EXPECT_EQ(client_->lastResolvedEndpoint(), net::Endpoint::hostPort("127.0.0.1", *port));
  onMain([&] {
    client_->onDeviceNames = nullptr;
    client_->onDevices = nullptr;
  });
}

TEST_F(StreamClientE2ETest, EveryCommandReachesThePeerWithItsExactPayload) {
  auto phone = startPhone({});
  auto port = phone->port();
  ASSERT_TRUE(port);
  connectTo(*port);
  ASSERT_TRUE(waitFor(kindIs("video")));

  AvatarCustomization look = AvatarCustomization::defaults(AvatarCharacter::female);
  std::string lookJson = *look.encode();
  std::string lookHex;
  for (unsigned char c : lookJson) lookHex += fmt::format("{:02x}", c);
  struct Case {
    std::function<void(StreamClient&)> send;
    int code;
    std::string payload;
  };
  const Case cases[] = {
      {[](StreamClient& c) { c.sendCommand(MessageType::cmdSwitchCamera); }, 16, ""},
      {[](StreamClient& c) { c.sendSelectDevice("back.ultrawide"); }, 18,
       "6261636b2e756c74726177696465"},
      {[](StreamClient& c) { c.sendQuality(VideoQuality::s540); }, 19, "01"},
      {[](StreamClient& c) { c.sendAspect(StreamAspect::r1x1); }, 21, "04"},
      {[](StreamClient& c) { c.sendFaceBlur(true, BlurStrength::strong); }, 22, "0102"},
      {[](StreamClient& c) { c.sendVoiceStyle(VoiceStyle::alien); }, 23, "04"},
      {[](StreamClient& c) { c.sendAvatar(true, AvatarCharacter::female); }, 24, "0101"},
      {[](StreamClient& c) { c.sendMuted(true); }, 25, "01"},
      {[](StreamClient& c) { c.sendMirror(true); }, 26, "01"},
      {[look](StreamClient& c) { c.sendAvatarCustomization(look); }, 27, lookHex},
      {[](StreamClient& c) { c.sendAudioQuality(AudioQuality::volte32); }, 28, "02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code);
    onMain([&] { c.send(*client_); });
    auto seen = phone->waitForEvent(
        {{"event", "command"}, {"code", c.code}, {"payload", c.payload}, {"accepted", true}});
    EXPECT_TRUE(seen);
  }
  // The peer's answers bring its new state back.
  ASSERT_TRUE(events_.waitUntil([&](const Events&) {
    std::lock_guard lock(stateMutex_);
    return lastState_.audioQuality == 2;
  }));
  std::lock_guard lock(stateMutex_);
  EXPECT_EQ(lastState_.selectedDeviceID, "back.ultrawide");
  EXPECT_EQ(lastState_.quality, 1);
  EXPECT_EQ(lastState_.aspect, 4);
  EXPECT_TRUE(lastState_.faceBlurOn);
  EXPECT_EQ(lastState_.blurStrengthValue(), BlurStrength::strong);
  EXPECT_EQ(lastState_.voiceStyle, "alien");
  EXPECT_TRUE(lastState_.avatarOn);
  EXPECT_EQ(lastState_.avatarCharacter, "female");
  EXPECT_TRUE(lastState_.muted);
  EXPECT_TRUE(lastState_.mirrorOn);
  EXPECT_EQ(AvatarCustomization::decode(lastState_.avatarCustomization), look);
}

// ---- the password ------------------------------------------------------------------------------

class PasswordE2ETest : public StreamClientE2ETest {
 protected:
  std::string writePassword(const std::string& secret) {
    auto file = dir_.path() / "password";
    std::ofstream(file) << secret << "\n";
    return file.string();
  }
};

TEST_F(PasswordE2ETest, AChallengeCarryingThePasswordIsAnsweredWithoutTheUser) {
  auto phone = startPhone({"--password-file", writePassword("auto-secret"), "--auth", "auto"});
  auto port = phone->port();
  ASSERT_TRUE(port);
  connectTo(*port);
  ASSERT_TRUE(waitFor(kindIs("video")));
  auto events = events_.items();
  auto required = indexOf(events, statusIs("Password required"));
  ASSERT_GE(required, 0);
  auto result = indexOf(events, kindIs("result"), required);
  ASSERT_GE(result, 0);
  EXPECT_TRUE(events[result].flag);
  EXPECT_EQ(indexOf(events, kindIs("challenge")), -1);
  auto ready = indexOf(events, statusIs("Connected"), result);
  ASSERT_GE(ready, 0);
  expectFreshStream(events, static_cast<std::size_t>(ready), "Orvanta Phone");
  EXPECT_TRUE(phone->waitForEvent({{"type", "cmdAuthResponse"}, {"matched", true}}));
}

TEST_F(PasswordE2ETest, ThePromptedPasswordMayBeRetriedOnTheSameConnection) {
  auto phone = startPhone({"--password-file", writePassword("typed-secret"), "--auth", "manual"});
  auto port = phone->port();
  ASSERT_TRUE(port);
  connectTo(*port);
  ASSERT_TRUE(waitFor(kindIs("challenge")));
  onMain([&] { client_->sendAuthResponse("wrong"); });
  ASSERT_TRUE(waitFor(kindIs("result")));
  EXPECT_FALSE(events_.items()[indexOf(events_.items(), kindIs("result"))].flag);
  EXPECT_TRUE(client_->awaitingAuth());
  std::size_t mark = events_.size();
  onMain([&] { client_->sendAuthResponse("typed-secret"); });
  ASSERT_TRUE(waitFor(kindIs("video"), mark));
  auto events = events_.items();
  auto result = indexOf(events, kindIs("result"), mark);
  ASSERT_GE(result, 0);
  EXPECT_TRUE(events[result].flag);
  EXPECT_GE(indexOf(events, statusIs("Connected"), result), 0);
  EXPECT_FALSE(client_->awaitingAuth());
  EXPECT_TRUE(client_->isConnected());
  auto connections = 0;
  for (const auto& e : phone->events()) connections += e["event"] == "connected" ? 1 : 0;
  EXPECT_EQ(connections, 1);
}

// ---- a peer that dies in the middle of a frame -------------------------------------------------

TEST_F(StreamClientE2ETest, APeerKilledMidFrameIsReconnectedWithNothingOfTheOldStream) {
  auto first = startPhone({"--name", "First", "--fault", "stall-mid-frame"}, "first");
  auto port = first->port();
  ASSERT_TRUE(port);
  connectTo(*port);
  ASSERT_TRUE(first->waitForEvent({{"event", "stalled"}, {"flushed", true}}));
  ASSERT_TRUE(waitForCount(kindIs("video"), 10));
  EXPECT_EQ(first->kill(SIGKILL), -SIGKILL);

  ASSERT_TRUE(waitFor([](const Event& e) {
    return e.kind == "status" && e.text.rfind("Connection interrupted: ", 0) == 0;
  }));
  // While nothing listens the reconnects are refused, one second apart.
  ASSERT_TRUE(waitFor(statusIs("Connection failed: Connection refused")));
  std::size_t mark = events_.size();
  auto second = startPhone({"--name", "Second", "--port", std::to_string(*port)}, "second");
  ASSERT_EQ(second->port(), port);
  ASSERT_TRUE(waitForCount(kindIs("video"), 5, mark));
  auto events = events_.items();
  auto ready = indexOf(events, statusIs("Connected"), mark);
  ASSERT_GE(ready, 0);
  // Nothing but statuses came between the interruption and the new phone's state.
  for (std::size_t i = mark; i < static_cast<std::size_t>(ready); ++i) {
    EXPECT_EQ(events[i].kind, "status") << i;
  }
  expectFreshStream(events, static_cast<std::size_t>(ready), "Second");
}

// ---- peers that break the protocol ------------------------------------------------------------

struct FaultCase {
  const char* fault;
  const char* interrupted;
};

class FaultyPeerTest : public StreamClientE2ETest,
                       public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultyPeerTest, TheConnectionIsInterruptedAndTheNextOneServed) {
  auto phone = startPhone({"--fault", GetParam().fault});
  auto port = phone->port();
  ASSERT_TRUE(port);
  connectTo(*port);
  ASSERT_TRUE(waitFor(statusIs(GetParam().interrupted)));
  // Nothing of the broken stream reached a callback.
  auto events = events_.items();
  auto interrupted = indexOf(events, statusIs(GetParam().interrupted));
  for (std::ptrdiff_t i = 0; i < interrupted; ++i) EXPECT_EQ(events[i].kind, "status") << i;
  // The reconnect a second later gets the stream.
  std::size_t mark = events_.size();
  ASSERT_TRUE(waitForCount(kindIs("video"), 3, mark));
  events = events_.items();
  auto ready = indexOf(events, statusIs("Connected"), mark);
  ASSERT_GE(ready, 0);
  expectFreshStream(events, static_cast<std::size_t>(ready), "Orvanta Phone");
  EXPECT_TRUE(phone->waitForEvent({{"event", "connected"}, {"session", 2}}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultyPeerTest,
    ::testing::Values(
        FaultCase{"garbage", "Connection interrupted: Connection closed by the phone"},
        FaultCase{"close", "Connection interrupted: Connection closed by the phone"},
        FaultCase{"huge-length", "Connection interrupted: Protocol error: frame too large"}),
    [](const auto& info) {
      std::string name = info.param.fault;
      std::erase(name, '-');
      return name;
    });

// ---- hostile peers -----------------------------------------------------------------------------

TEST_F(StreamClientE2ETest, JsonBombsAreDroppedAndTheStreamGoesOn) {
  auto phone = startPhone({"--fault", "json-bomb"});
  auto port = phone->port();
  ASSERT_TRUE(port);
  connectTo(*port);
  // Each round: 16 MiB of "[", 200,000 "[", a state whose look is 100,000 "[", the true state.
  // A slow machine reads the 16 MiB slowly, and the phone holds its pictures back meanwhile:
  // the waits are long.
  const auto patience = std::chrono::seconds(60);
  auto bombLook = [](const Event& e) { return e.kind == "state" && e.text == "json-bomb look"; };
  ASSERT_TRUE(waitForCount(bombLook, 2, 0, patience));
  std::size_t mark = events_.size();
  ASSERT_TRUE(waitFor(statusIs("Connected")));
  ASSERT_TRUE(waitForCount(kindIs("video"), 3, mark, patience));
  ASSERT_TRUE(waitFor([](const Event& e) { return e.kind == "state" && e.text == "Orvanta Phone"; },
                      mark, patience));
  auto events = events_.items();
  for (const auto& e : events) {
    if (bombLook(e)) {
      EXPECT_EQ(e.size, 0u) << "the look beyond the limits counts as none";
    }
  }
  EXPECT_GE(client_->statistics().droppedJsonTexts, 6u);
  EXPECT_TRUE(client_->isConnected());
  EXPECT_EQ(indexOf(events,
                    [](const Event& e) {
                      return e.kind == "status" && e.text.rfind("Connection interrupted", 0) == 0;
                    }),
            -1);
}

TEST_F(StreamClientE2ETest, APeerThatFloodsChallengesAndNeverReadsIsInterruptedThenServed) {
  auto phone = startPhone({"--fault", "challenge-flood", "--fault-bytes", "4096"});
  auto port = phone->port();
  ASSERT_TRUE(port);
  connectTo(*port);
  // Every challenge is answered, and the answers pile up until the send bound ends it: a few
  // thousand challenges, which a busy machine may take long for.
  auto sendQueueFull = statusIs("Connection interrupted: Send queue full: the peer is not reading");
  ASSERT_TRUE(waitFor(sendQueueFull, 0, std::chrono::seconds(60)));
  // The reconnect may be under way already.
  const auto mark = static_cast<std::size_t>(indexOf(events_.items(), sendQueueFull)) + 1;
  ASSERT_TRUE(waitForCount(kindIs("video"), 3, mark, std::chrono::seconds(60)));
  auto events = events_.items();
  auto ready = indexOf(events, statusIs("Connected"), mark);
  ASSERT_GE(ready, 0);
  expectFreshStream(events, static_cast<std::size_t>(ready), "Orvanta Phone");
  EXPECT_TRUE(phone->waitForEvent({{"event", "connected"}, {"session", 2}}));
}

TEST_F(StreamClientE2ETest, ChallengesTooLongForAPasswordAreNeverAnswered) {
  // 16 MiB challenges from a peer that never reads: an answer would be as long, and the next
  // one could not go out beside it.
  auto phone = startPhone({"--fault", "challenge-flood"});
  auto port = phone->port();
  ASSERT_TRUE(port);
  connectTo(*port);
  ASSERT_TRUE(waitForCount(kindIs("challenge"), 3, 0, std::chrono::seconds(60)));
  EXPECT_GE(client_->statistics().refusedChallenges, 3u);
  EXPECT_EQ(indexOf(events_.items(),
                    [](const Event& e) {
                      return e.kind == "status" && e.text.rfind("Connection interrupted", 0) == 0;
                    }),
            -1);
  EXPECT_TRUE(client_->awaitingAuth());
}

TEST_F(StreamClientE2ETest, AFloodOfLargeFramesKeepsTheBacklogBoundedAndTheMainQueueAnswering) {
  // 1 MiB frames as fast as the socket takes them (every tenth a key frame), and a main queue
  // that spends 5 ms on every video frame it gets. Which side is faster depends on the
  // machine, so the main queue first waits, on the first frame, until the backlog has reached
  // its bound.
  struct Shown {
    std::uint32_t number;
    bool key;
  };
  test::Recorder<Shown> shown;
  std::size_t largestBacklog = 0;  // main queue only
  bool boundReached = false;       // main queue only
  onMain([&] {
    client_->onVideoFrame = [&](std::vector<std::uint8_t> unit, bool key) {
      if (!boundReached) {
        boundReached = test::eventually([&] { return client_->statistics().receivePauses > 0; },
                                        std::chrono::seconds(30));
      }
      largestBacklog = std::max(largestBacklog, client_->statistics().bytesAwaitingMain);
      std::uint32_t number = unit.size() < 4
                                 ? 0
                                 : (std::uint32_t{unit[0]} << 24) | (std::uint32_t{unit[1]} << 16) |
                                       (std::uint32_t{unit[2]} << 8) | unit[3];
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      shown.push({number, key});
    };
  });
  auto phone = startPhone({"--fault", "frame-flood"});
  auto port = phone->port();
  ASSERT_TRUE(port);
  connectTo(*port);
  ASSERT_TRUE(shown.waitForCount(30, std::chrono::seconds(60)));
  // The main queue answers in the middle of the flood.
  test::Recorder<int> probe;
  dispatcher_.mainQueue()->async([&] { probe.push(1); });
  EXPECT_TRUE(probe.waitForCount(1, std::chrono::seconds(20)));
  onMain([&] {
    client_->onVideoFrame = nullptr;
    client_->disconnect();
    EXPECT_TRUE(boundReached);
  });
  // What waited while the first frame was handled was stale.
  EXPECT_GT(client_->statistics().droppedVideoFrames, 0u);
  // The bound, plus what one receive brings in: the rest of one frame and the start of the next.
  EXPECT_LE(largestBacklog, StreamClient::maxBytesAwaitingMain + 1024 * 1024 +
                                StreamClient::receiveMaximum + 64 * 1024);
  // Frames come in order, and after a gap (frames dropped) the next one shown is a key frame.
  auto frames = shown.items();
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GT(frames[i].number, frames[i - 1].number) << i;
    if (frames[i].number != frames[i - 1].number + 1) {
      EXPECT_TRUE(frames[i].key) << "frame " << frames[i].number << " after a gap";
    }
  }
  EXPECT_TRUE(frames.front().key);
}

TEST_F(StreamClientE2ETest, DisconnectEndsTheLinkAtThePeer) {
  auto phone = startPhone({});
  auto port = phone->port();
  ASSERT_TRUE(port);
  connectTo(*port);
  ASSERT_TRUE(waitFor(kindIs("video")));
  std::size_t mark = events_.size();
  onMain([&] { client_->disconnect(); });
  ASSERT_TRUE(waitFor(statusIs("Disconnected"), mark));
  // Closed, or reset when the client's side still held unread stream bytes.
  EXPECT_TRUE(phone->waitForEvent({{"event", "disconnected"}, {"session", 1}}));
  EXPECT_FALSE(client_->isConnected());
  EXPECT_FALSE(client_->wantsConnection());
}

}  // namespace
}  // namespace orvanta
