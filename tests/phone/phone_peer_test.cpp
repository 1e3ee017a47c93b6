// The orvanta-phone program seen from a plain socket on 127.0.0.1: what it streams (cut with the
// app's own frame decoder, the video decoded for real), how it carries out every command, the
// password exchange, and how it ends.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>

#include "link/payloads.h"
#include "link/stream_state.h"
#include "link/wire.h"
#include "phone/frame_stamp.h"
#include "test_support/h264_reader.h"
#include "test_support/phone_process.h"
#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::PhoneProcess;

// A single-threaded client: blocking reads with a deadline, cut into frames by FrameDecoder.
class RawClient {
 public:
  // Connects once, at construction, to the given port on 127.0.0.1. A refused connection is only
  // recorded in connected_, so each test checks connected() itself or finds out on its first read.
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }

  bool connected() const { return connected_; }

  // Encodes type and payload into one wire frame and sends it with MSG_NOSIGNAL, so a peer that
  // has already hung up gives a failed send instead of killing the test with SIGPIPE. The ASSERT
  // only returns from send; the caller goes on after a failure.
  void send(MessageType type, const Bytes& payload = {}) {
    auto bytes = Wire::encode(type, payload);
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Sends the bytes exactly as given, with no Wire framing, so the phone can be fed a stream it
  // cannot decode.
  void sendRaw(const Bytes& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // The next frame; nothing at the end of the stream or after `timeoutMs`.
  std::optional<Frame> next(int timeoutMs = 10000) {
    // Reads only while no decoded frame is queued. One recv can yield several frames, or none when
    // a frame is split across reads, so leftover frames wait in frames_ and partial bytes stay
    // inside decoder_ for the next call.
    while (frames_.empty()) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout or poll error returns nothing but leaves ended_ false. This is how endedByPeer
      // tells "the peer closed" apart from "nothing arrived in time".
      if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
      std::uint8_t buffer[262144];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero means the phone closed the connection and a negative value is a read error; both mark
      // the stream as ended.
      if (n <= 0) {
        ended_ = true;
        return std::nullopt;
      }
      auto result = decoder_.append({buffer, static_cast<std::size_t>(n)});
      // A protocol error fails the test, but any frames decoded in the same chunk are still
      // queued.
      EXPECT_FALSE(result.protocolError);
      for (auto& f : result.frames) frames_.push_back(std::move(f));
    }
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }

  // The next frame of `type`, passing over (and keeping in `skipped`) the others.
  std::optional<Frame> nextOf(MessageType type, int timeoutMs = 10000) {
    // Every frame of another type passed over here is appended to skipped, in arrival order, so
    // tests can later inspect the audio, levels or configurations that came in between.
    for (;;) {
      auto f = next(timeoutMs);
      if (!f) return std::nullopt;
      if (f->type == type) return f;
      skipped.push_back(std::move(*f));
    }
  }

  // Drains and discards frames until none comes. The result is true only when the phone closed the
  // socket, and false when the wait timed out with the connection still open.
  bool endedByPeer(int timeoutMs = 10000) {
    while (next(timeoutMs)) {
    }
    return ended_;
  }

  std::vector<Frame> skipped;

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  FrameDecoder decoder_;
  std::deque<Frame> frames_;
};

// Splits a configuration payload into parameter sets: one count byte, then for each set a two-byte
// big-endian length and that many bytes. For example {2, 0,3, a,b,c, 0,1, d} gives {a,b,c} and
// {d}.
std::vector<std::vector<std::uint8_t>> parameterSets(const Bytes& config) {
  std::vector<Bytes> sets;
  std::size_t at = 1;
  for (int i = 0; i < config[0]; ++i) {
    std::size_t len = (std::size_t{config[at]} << 8) | config[at + 1];
    sets.emplace_back(config.begin() + at + 2, config.begin() + at + 2 + len);
    at += 2 + len;
  }
  return sets;
}

// Reads the payload as text. If it does not decode, the test fails and a default StreamState is
// returned, so callers' checks run against defaults instead of crashing.
StreamState decodeState(const Frame& f) {
  auto state = StreamState::decode(
      std::string_view(reinterpret_cast<const char*>(f.payload.data()), f.payload.size()));
  EXPECT_TRUE(state);
  return state.value_or(StreamState{});
}

class PhonePeerTest : public ::testing::Test {
 protected:
  std::unique_ptr<PhoneProcess> startPhone(std::vector<std::string> args,
                                           const std::string& name = "phone") {
    // Each phone runs in its own subfolder of the test's temp dir, named by `name`, so tests that
    // start several phones keep their files apart.
    auto phone = std::make_unique<PhoneProcess>(dir_.path() / name, std::move(args));
    EXPECT_TRUE(phone->started());
    return phone;
  }

  test::TempDir dir_;
};

TEST_F(PhonePeerTest, ItStreamsStateConfigurationsAndStampedPicturesInOrder) {
  auto phone = startPhone({"--name", "Test Phone"});
  auto port = phone->port();
  ASSERT_TRUE(port);
  RawClient client(*port);
  ASSERT_TRUE(client.connected());

  // It starts on its own: state, then the two configurations, then media.
  auto first = client.next();
  // Nothing is sent before these first three frames: state, video configuration and audio
  // configuration come strictly in this order, ahead of any media.
  ASSERT_TRUE(first);
  ASSERT_EQ(first->type, MessageType::streamInfo);
  StreamState state = decodeState(*first);
  EXPECT_EQ(state.deviceName, "Test Phone");
  EXPECT_EQ(state.quality, 0);
  EXPECT_EQ(state.aspect, 2);
  auto config = client.next();
  ASSERT_TRUE(config);
  ASSERT_EQ(config->type, MessageType::videoConfig);
  auto audioConfig = client.next();
  ASSERT_TRUE(audioConfig);
  ASSERT_EQ(audioConfig->type, MessageType::audioConfig);
  EXPECT_EQ(audioConfig->payload, (Bytes{0x00, 0x00, 0xBB, 0x80, 1, 16, 0, 0}));

  // The decoder is primed with the parameter sets from the configuration, so every later access
  // unit must decode with nothing else supplied.
  test::H264Reader reader(parameterSets(config->payload));
  ASSERT_TRUE(reader.ok());
  std::optional<phone::FrameStamp> previous;
  for (int i = 0; i < 15; ++i) {
    // Audio frames arriving between the pictures are set aside in skipped and checked after this
    // loop.
    auto video = client.nextOf(MessageType::videoData);
    ASSERT_TRUE(video);
    auto split = splitVideoData(video->payload);
    ASSERT_TRUE(split);
    if (i == 0) {
      // Only the first access unit has to be a key frame, since decoding can start only there.
      EXPECT_TRUE(split->keyFrame);
    }
    auto pictures = reader.decode(Bytes(split->accessUnit.begin(), split->accessUnit.end()));
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, 640);
    EXPECT_EQ(pictures[0].height, 360);
    // The stamp is read back from the decoded luma plane of the 640x360 picture. Consecutive
    // pictures must carry frame numbers one apart and strictly increasing send times.
    auto stamp = phone::readStamp(pictures[0].luma.data(), 640, 640, 360);
    ASSERT_TRUE(stamp) << i;
    if (previous) {
      EXPECT_EQ(stamp->frameNumber, previous->frameNumber + 1);
      EXPECT_GT(stamp->sendTimeNanos, previous->sendTimeNanos);
    }
    previous = stamp;
  }
  // Audio in 20 ms chunks, each followed by its level.
  int chunks = 0;
  // Stops one short of the end so skipped[i + 1] always exists. An audio chunk that happens to be
  // the last skipped frame is therefore not counted.
  for (std::size_t i = 0; i + 1 < client.skipped.size(); ++i) {
    if (client.skipped[i].type != MessageType::audioData) continue;
    EXPECT_EQ(client.skipped[i].payload.size(), 960u * 2);
    EXPECT_EQ(client.skipped[i + 1].type, MessageType::audioLevel);
    EXPECT_EQ(AudioLevels::decode(client.skipped[i + 1].payload).bands.size(), 8u);
    ++chunks;
  }
  EXPECT_GT(chunks, 5);
}

TEST_F(PhonePeerTest, EveryCommandIsCarriedOutAndAnsweredWithItsState) {
  auto phone = startPhone({});
  auto port = phone->port();
  ASSERT_TRUE(port);
  RawClient client(*port);
  // Commands are sent only once media flows, so each one lands on a session that is already
  // streaming.
  ASSERT_TRUE(client.nextOf(MessageType::videoData));

  struct Case {
    MessageType type;
    Bytes payload;
    std::function<bool(const StreamState&)> holds;
  };
  // Each case pairs a command and its payload with a check on the StreamState the phone sends back
  // in answer.
  const Case cases[] = {
      {MessageType::cmdSwitchCamera, {}, [](auto& s) { return s.selectedDeviceID == "front"; }},
      {MessageType::cmdSelectDevice,
       {'b', 'a', 'c', 'k', '.', 'w', 'i', 'd', 'e'},
       [](auto& s) { return s.selectedDeviceID == "back.wide"; }},
      {MessageType::cmdSetFaceBlur,
       {1, 0},
       [](auto& s) { return s.faceBlurOn && s.blurStrength == "light"; }},
      {MessageType::cmdSetVoiceStyle, {2}, [](auto& s) { return s.voiceStyle == "deep"; }},
      {MessageType::cmdSetAvatar,
       {1, 0},
       [](auto& s) { return s.avatarOn && s.avatarCharacter == "male"; }},
      {MessageType::cmdSetAvatarCustomization,
       {'{', '"', 'a', '"', ':', '1', '}'},
       [](auto& s) { return s.avatarCustomization == R"({"a":1})"; }},
      {MessageType::cmdSetMirror, {1}, [](auto& s) { return s.mirrorOn; }},
      {MessageType::cmdSetMuted, {0}, [](auto& s) { return !s.muted; }},
  };
  for (const auto& c : cases) {
    // Tags any failure inside this iteration with the raw command code.
    SCOPED_TRACE(testing::Message() << "code " << int(rawValue(c.type)));
    client.send(c.type, c.payload);
    auto info = client.nextOf(MessageType::streamInfo);
    ASSERT_TRUE(info);
    EXPECT_TRUE(c.holds(decodeState(*info)));
    std::string hex;
    // The payload as lowercase hex, e.g. {1, 0} gives "0100", which is the form the phone's
    // command event is matched against.
    for (auto b : c.payload) hex += fmt::format("{:02x}", b);
    EXPECT_TRUE(phone->waitForEvent(
        {{"event", "command"}, {"code", rawValue(c.type)}, {"payload", hex}, {"accepted", true}}));
  }

  // A new quality or aspect: a new configuration first, then a key frame at the new size.
  struct Resize {
    MessageType type;
    std::uint8_t value;
    int width;
    int height;
  };
  // Quality 1 is expected to give 960x540, and aspect 3 the portrait 540x960.
  for (const Resize& r : {Resize{MessageType::cmdSetQuality, 1, 960, 540},
                          Resize{MessageType::cmdSetAspect, 3, 540, 960}}) {
    client.skipped.clear();
    client.send(r.type, {r.value});
    // The three nextOf calls enforce an order. If the state arrived before the new configuration,
    // it would be skipped while waiting and the state wait would then time out. The first picture
    // after the configuration must already be at the new size.
    auto config = client.nextOf(MessageType::videoConfig);
    ASSERT_TRUE(config);
    auto info = client.nextOf(MessageType::streamInfo);
    ASSERT_TRUE(info);
    auto video = client.nextOf(MessageType::videoData);
    ASSERT_TRUE(video);
    // The leading byte must be 1 for the key frame the comment above expects. The access unit is
    // then decoded from byte 1 on, without going through splitVideoData.
    EXPECT_EQ(video->payload[0], 1);
    test::H264Reader reader(parameterSets(config->payload));
    auto pictures = reader.decode(Bytes(video->payload.begin() + 1, video->payload.end()));
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, r.width);
    EXPECT_EQ(pictures[0].height, r.height);
    EXPECT_TRUE(phone::readStamp(pictures[0].luma.data(), r.width, r.width, r.height));
  }

  // Audio quality: a new configuration at the new rate, chunks to match. Muted: silence, level 0.
  client.send(MessageType::cmdSetAudioQuality, {0});
  auto audioConfig = client.nextOf(MessageType::audioConfig);
  ASSERT_TRUE(audioConfig);
  EXPECT_EQ(audioConfig->payload, (Bytes{0x00, 0x00, 0x1F, 0x40, 1, 16, 0, 0}));
  client.send(MessageType::cmdSetMuted, {1});
  // Earlier commands each produced a state, and some may still be unread, so states are skipped
  // until one shows muted.
  for (;;) {  // the answer to this command, not an earlier one
    auto info = client.nextOf(MessageType::streamInfo);
    ASSERT_TRUE(info);
    if (decodeState(*info).muted) break;
  }
  auto silent = client.nextOf(MessageType::audioData);
  ASSERT_TRUE(silent);
  // After the quality change, chunks are expected to be smaller and, once muted, all zero bytes.
  EXPECT_EQ(silent->payload.size(), 160u * 2);
  EXPECT_TRUE(std::all_of(silent->payload.begin(), silent->payload.end(),
                          [](std::uint8_t b) { return b == 0; }));
  auto level = client.nextOf(MessageType::audioLevel);
  ASSERT_TRUE(level);
  EXPECT_EQ(level->payload[0], 0);

  // What the computer never sends is logged and ignored.
  client.send(MessageType::cmdStop);
  EXPECT_TRUE(phone->waitForEvent({{"event", "command"}, {"type", "cmdStop"}, {"ignored", true}}));
}

TEST_F(PhonePeerTest, AudioComesInTheFormatAskedFor) {
  auto phone = startPhone(
      {"--audio-format", "f32planar", "--channels", "2", "--audio-quality", "1", "--tone", "1000"});
  auto port = phone->port();
  ASSERT_TRUE(port);
  RawClient client(*port);
  auto config = client.nextOf(MessageType::audioConfig);
  ASSERT_TRUE(config);
  // Unlike the default configuration, these bytes differ in the places that follow the requested
  // format, channel count and quality.
  EXPECT_EQ(config->payload, (Bytes{0x00, 0x00, 0x3E, 0x80, 2, 32, 1, 1}));
  auto chunk = client.nextOf(MessageType::audioData);
  ASSERT_TRUE(chunk);
  ASSERT_EQ(chunk->payload.size(), 320u * 2 * 4);
  // 1 kHz at 16 kHz: sample 4 is the crest, in both planes.
  for (int channel = 0; channel < 2; ++channel) {
    float crest;
    // The chunk is planar: each channel's 320 four-byte floats follow one another. Sample 4 of
    // channel 1 therefore starts at byte (320 + 4) * 4 = 1296.
    std::memcpy(&crest, &chunk->payload[(channel * 320 + 4) * 4], 4);
    EXPECT_NEAR(std::abs(crest), 0.5, 1e-3);
  }
}

TEST_F(PhonePeerTest, APasswordIsAskedForRetriedAndNeverWrittenDown) {
  const std::string secret = "correct horse 7";
  auto file = dir_.path() / "password";
  // The file ends with a newline, yet the bare secret is accepted further down, so the phone must
  // not take the newline as part of the password.
  std::ofstream(file) << secret << "\n";
  auto phone = startPhone({"--password-file", file.string(), "--auth", "manual"});
  auto port = phone->port();
  ASSERT_TRUE(port);
  RawClient client(*port);
  // In manual mode the first frame is an empty challenge, and nothing else streams.
  auto challenge = client.next();
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->type, MessageType::authChallenge);
  EXPECT_TRUE(challenge->payload.empty());
  // Nothing streams before the password.
  client.send(MessageType::cmdSetMuted, {1});
  client.send(MessageType::cmdAuthResponse, {'n', 'o', 'p', 'e'});
  auto verdict = client.next();
  ASSERT_TRUE(verdict);
  ASSERT_EQ(verdict->type, MessageType::authResult);
  EXPECT_FALSE(authAccepted(verdict->payload));
  client.send(MessageType::cmdAuthResponse, Bytes(secret.begin(), secret.end()));
  verdict = client.next();
  ASSERT_TRUE(verdict);
  ASSERT_EQ(verdict->type, MessageType::authResult);
  EXPECT_TRUE(authAccepted(verdict->payload));
  // Streaming begins only after the accepted verdict, starting with the state.
  auto info = client.next();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, MessageType::streamInfo);
  EXPECT_FALSE(decodeState(*info).muted);  // the early command was not carried out

  ASSERT_TRUE(phone->waitForEvent({{"type", "cmdAuthResponse"}, {"matched", true}}));
  EXPECT_TRUE(phone->waitForEvent({{"type", "cmdAuthResponse"}, {"matched", false}}));
  EXPECT_TRUE(phone->waitForEvent({{"type", "cmdSetMuted"}, {"ignored", true}}));
  // The phone is stopped before its output files are searched; the secret must appear in none of
  // them.
  phone->kill(SIGTERM);
  for (const char* name : {"events.jsonl", "stdout.txt", "stderr.txt"}) {
    std::ifstream in(phone->folder() / name);
    std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(text.find(secret), std::string::npos) << name;
  }
}

TEST_F(PhonePeerTest, InAutomaticModeTheChallengeCarriesThePassword) {
  auto phone = startPhone({"--password", "pw", "--auth", "auto"});
  auto port = phone->port();
  ASSERT_TRUE(port);
  RawClient client(*port);
  auto challenge = client.next();
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->type, MessageType::authChallenge);
  // In automatic mode the challenge payload is the password's own bytes, whereas manual mode sends
  // an empty challenge.
  EXPECT_EQ(challenge->payload, (Bytes{'p', 'w'}));
}

TEST_F(PhonePeerTest, ANewConnectionReplacesTheCurrentOne) {
  auto phone = startPhone({});
  auto port = phone->port();
  ASSERT_TRUE(port);
  RawClient first(*port);
  ASSERT_TRUE(first.nextOf(MessageType::videoData));
  // The second connection must receive media, while the first sees the phone close its socket.
  // Session 1 is the first connection.
  RawClient second(*port);
  ASSERT_TRUE(second.nextOf(MessageType::videoData));
  EXPECT_TRUE(first.endedByPeer());
  EXPECT_TRUE(phone->waitForEvent(
      {{"event", "disconnected"}, {"session", 1}, {"reason", "replaced by a new connection"}}));
}

TEST_F(PhonePeerTest, ABrokenStreamFromTheComputerEndsTheConnection) {
  auto phone = startPhone({});
  auto port = phone->port();
  ASSERT_TRUE(port);
  RawClient client(*port);
  ASSERT_TRUE(client.nextOf(MessageType::videoData));
  // Bytes that do not form a valid frame; the phone has to drop the connection and log a protocol
  // error.
  client.sendRaw({'G', 'A', 'R', 'B', 'A', 'G', 'E', '!', 0, 0, 0, 0, 0});
  EXPECT_TRUE(client.endedByPeer());
  EXPECT_TRUE(phone->waitForEvent({{"event", "disconnected"}, {"reason", "protocol error"}}));
}

// A phone that never says its state: the picture and the sound come as from any phone, and a
// command is carried out (a mute takes the level to 0) without an answer.
TEST_F(PhonePeerTest, TheNoStateFaultStreamsButNeverSendsTheState) {
  auto phone = startPhone({"--fault", "no-state"});
  auto port = phone->port();
  ASSERT_TRUE(port);
  RawClient client(*port);
  ASSERT_TRUE(client.nextOf(MessageType::videoData));
  client.send(MessageType::cmdSetMuted, {1});
  EXPECT_TRUE(phone->waitForEvent(
      {{"event", "command"}, {"code", rawValue(MessageType::cmdSetMuted)}, {"accepted", true}}));
  // Levels go on after the command; the first one of silence shows it was carried out.
  bool silent = false;
  // Levels from before the mute may be nonzero, so up to 500 levels are read, stopping at the
  // first one of silence.
  for (int i = 0; i < 500 && !silent; ++i) {
    auto level = client.nextOf(MessageType::audioLevel);
    ASSERT_TRUE(level);
    silent = AudioLevels::decode(level->payload).level == 0;
  }
  EXPECT_TRUE(silent);
  ASSERT_TRUE(client.nextOf(MessageType::videoData));
  // Counts the frames skipped so far by their raw type value. Configurations and audio must have
  // come, but no state.
  int seen[256] = {};
  for (const Frame& f : client.skipped) ++seen[rawValue(f.type)];
  EXPECT_EQ(seen[rawValue(MessageType::streamInfo)], 0);
  EXPECT_GT(seen[rawValue(MessageType::videoConfig)], 0);
  EXPECT_GT(seen[rawValue(MessageType::audioConfig)], 0);
  EXPECT_GT(seen[rawValue(MessageType::audioData)], 0);
}

TEST_F(PhonePeerTest, ItEndsOnItsOwnAndOnSigterm) {
  // With a duration set, the phone ends on its own with status 0. A quality of 9 makes it exit
  // with status 2.
  auto brief = startPhone({"--duration", "0.3"}, "brief");
  EXPECT_EQ(brief->wait(), 0);
  auto phone = startPhone({});
  ASSERT_TRUE(phone->port());
  EXPECT_EQ(phone->kill(SIGTERM), 0);
  EXPECT_TRUE(phone->waitForEvent({{"event", "end"}}));
  auto bad = startPhone({"--quality", "9"}, "bad");
  EXPECT_EQ(bad->wait(), 2);
}

}  // namespace
}  // namespace orvanta
