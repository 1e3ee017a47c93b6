// Monitoring on a real sound server that this binary starts (PulseAudio or pipewire-pulse): the
// demo tone fed through the router into the virtual microphone is read back by the monitor and
// played by the player on the default output, where a recorder hears it; the feedback check, on
// the default output the server announced or not; the playback stream's failures and its bounded
// ring; a lost output device and the player's restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "media/audio/virtual_mic_driver.h"
#include "media/audio/virtual_mic_router.h"
#include "media/demo/demo_tone.h"
#include "media/monitor/audio_player.h"
#include "media/monitor/virtual_mic_monitor.h"
#include "platform/audio/pulse_audio_system.h"
#include "platform/playback/playback_stream.h"
#include "test_support/audio_signal.h"
#include "test_support/eventually.h"
#include "test_support/manual_dispatcher.h"
#include "test_support/pulse_system_test.h"
#include "test_support/quiet_defaults_proxy.h"
#include "test_support/temp_dir.h"

using namespace orvanta;
using namespace std::chrono_literals;

namespace {

using test::server;

constexpr std::string_view kSpeakers = "test.speakers";
constexpr std::string_view kHeadphones = "test.headphones";
// Where the demo tone (a sustain of 0.171) starts and ends: its first and last samples louder
// than this.
constexpr float kQuiet = 0.05f;
// Silence, as a lost buffer leaves it: the chain fills what it lacks with zeros. The tone itself
// is never this quiet for more than a few samples (at its zero crossings, and where one note
// ramps down and the next up): shorter runs than kToneQuiet are the tone's own.
constexpr float kSilence = 0.001f;
constexpr std::size_t kToneQuiet = 48;  // 1 ms
// How much more silence the speakers may have than the microphone in six seconds: 10 ms, one
// late cycle of a busy machine's sound server (PipeWire's are 5 ms). A monitor that loses
// buffers loses one every few cycles, and far more than this.
constexpr std::size_t kSilenceMargin = 480;

class MonitorPulseTest : public test::PulseSystemTest {
 protected:
  void SetUp() override {
    PulseSystemTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(VirtualMicDriver(audio).install()) << server().output();
    router_ = std::make_unique<VirtualMicRouter>(
        VirtualMicRouter::Dependencies{audio, nullptr, [](std::string_view) {}, nullptr});
    monitor_ = std::make_unique<VirtualMicMonitor>(VirtualMicMonitor::Dependencies{
        router_.get(), [](std::string_view) {}, dispatcher_.mainQueue()});
  }

  void TearDown() override {
    // The monitor follows the server's news onto the dispatcher's main queue: it goes first.
    monitor_.reset();
    if (router_) router_->setRouting(false, std::nullopt);
  }

  // A null sink standing in for a pair of speakers, made the default output.
  audio::DeviceID addOutput(std::string_view name, bool makeDefault = true) {
    std::uint32_t index = 0;
    EXPECT_EQ(
        audio->loadModule(
            "module-null-sink",
            "sink_name=" + std::string(name) + " format=float32le rate=48000 channels=2", index),
        audio::status::ok);
    modules_[std::string(name)] = index;
    std::optional<audio::DeviceID> device;
    EXPECT_TRUE(test::eventually([&] { return (device = audio->deviceForUID(name)).has_value(); }));
    if (makeDefault) setDefaultOutput(name);
    return device.value_or(audio::kNoDevice);
  }
  // The user picks `name` as the output; this connection learns it, whether or not the server
  // tells it (pipewire-pulse does not always).
  void setDefaultOutput(std::string_view name) {
    ASSERT_EQ(server().pactl({"set-default-sink", std::string(name)}).exitCode, 0);
    const auto device = audio->deviceForUID(name);
    EXPECT_TRUE(test::eventually([&] { return audio->defaultOutputDevice() == device; }))
        << "the default output did not become " << name << " here (the server says "
        << server().defaultSink() << ")";
  }
  void removeOutput(std::string_view name) { audio->unloadModule(modules_[std::string(name)]); }

  std::shared_ptr<AudioPlayer> makePlayer() {
    audio::PulsePlaybackOptions options;
    options.server = server().server();
    auto stream = audio::makePulsePlaybackStream(options);
    EXPECT_NE(stream, nullptr);
    return AudioPlayer::make(
        {stream, dispatcher_.mainQueue(), [this](std::string_view l) { lines_.emplace_back(l); }});
  }

  // Monitoring as the app switches it on: the read-back feeds the player.
  void startMonitoring(const std::shared_ptr<AudioPlayer>& player) {
    const auto failure = monitor_->start(
        [player](const std::shared_ptr<audio::PCMBuffer>& buffer) { player->schedule(buffer); });
    ASSERT_FALSE(failure) << failure->description();
    player->configure(*monitor_->readbackFormat());
    player->setMonitoring(true);
  }

  // Plays the demo tone (the synthesised arpeggio) into the router in real time for `seconds`,
  // running the main queue (the player's restarts) as it goes.
  void playTone(double seconds) {
    test::TempDir empty;
    DemoTone::Options options;
    options.bundle = std::make_shared<Bundle>(empty.path() / "Orvanta.app");
    options.log = [](std::string_view) {};
    auto tone = DemoTone::make(dispatcher_, options);
    tone->start([this](const std::vector<std::uint8_t>& chunk, float) {
      router_->feed(chunk, VirtualMicRouter::routingFormat());
    });
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < int(seconds * 10); ++i) {
      std::this_thread::sleep_until(begin + i * 100ms);
      dispatcher_.advance(dispatch::seconds(0.1));
    }
    tone->stop();
  }

  // What a listener hears of six seconds of the tone on the speakers (its left channel from
  // its first sound to its last), beside what the microphone carried of it.
  struct Listening {
    double seconds = 0;                    // from the first sound to the last
    test::QuietRuns speakers, microphone;  // the silences inside

    // All of the tone but what went in before the chain had started (a few hundred
    // milliseconds at most), with no more silence than the microphone carried (what the router
    // wrote is not the monitor's to mend): no lost or late buffer anywhere.
    bool whole() const {
      return seconds > 5.5 && speakers.longest <= microphone.longest + kSilenceMargin &&
             speakers.total <= microphone.total + kSilenceMargin;
    }
    std::string describe() const {
      std::ostringstream s;
      s << "the speakers heard " << seconds << " s of the tone with " << ms(speakers.total)
        << " ms of silence in it, the longest " << ms(speakers.longest)
        << " ms; the microphone carried " << ms(microphone.total) << " ms, the longest "
        << ms(microphone.longest) << " ms";
      return s.str();
    }
    static double ms(std::size_t frames) { return double(frames) / 48; }
  };
  static Listening listen(const std::vector<float>& speakers,
                          const std::vector<float>& microphone) {
    Listening l;
    const std::vector<float> left = test::channelOf(speakers, 2, 0);
    const auto heard = test::loudPart(left, kQuiet, 0);
    l.seconds = double(heard.size()) / 48000;
    l.speakers = test::quietRuns(heard, kSilence, kToneQuiet);
    const std::vector<float> micLeft = test::channelOf(microphone, 2, 0);
    l.microphone = test::quietRuns(test::loudPart(micLeft, kQuiet, 0), kSilence, kToneQuiet);
    return l;
  }
  // Whether the recording has been quiet for half a second after its last sound.
  static bool endedAMomentAgo(const std::vector<float>& interleaved) {
    const std::vector<float> left = test::channelOf(interleaved, 2, 0);
    const auto loud = test::loudPart(left, kQuiet, 0);
    return !loud.empty() &&
           std::size_t(left.data() + left.size() - (loud.data() + loud.size())) > 48000 / 2;
  }

  // The arpeggio's notes heard in a recording: for each 0.1 s window of its loud part, the note
  // the window's pitch is within 1 % of, if any.
  static std::set<int> notesHeard(const std::vector<float>& interleaved) {
    const std::vector<float> left = test::channelOf(interleaved, 2, 0);
    const auto loud = test::loudPart(left, 0.05f, 480);
    std::set<int> notes;
    for (std::size_t at = 0; at + 4800 <= loud.size(); at += 4800) {
      const double f = test::frequencyOf(loud.subspan(at, 4800), 48000);
      for (int n = 0; n < 4; ++n) {
        if (std::abs(f - DemoTone::frequencies[std::size_t(n)]) <
            DemoTone::frequencies[std::size_t(n)] * 0.01) {
          notes.insert(n);
        }
      }
    }
    return notes;
  }

  std::unique_ptr<VirtualMicRouter> router_;
  std::unique_ptr<VirtualMicMonitor> monitor_;
  dispatch::ManualDispatcher dispatcher_;
  std::vector<std::string> lines_;
  std::map<std::string, std::uint32_t> modules_;
};

TEST_F(MonitorPulseTest, TheDemoToneInTheMicrophoneIsHeardOnTheSpeakersWithoutDropouts) {
  addOutput(kSpeakers);
  router_->setRouting(true, VirtualMicRouter::routingFormat());
  ASSERT_TRUE(router_->routing());
  auto player = makePlayer();
  startMonitoring(player);
  ASSERT_TRUE(monitor_->isRunning());

  // Six seconds of the tone (twice round the arpeggio) must come out of the speakers whole: from
  // the first sound on, nothing missing that the microphone carried. A busy machine can starve
  // the sound server and break a round up for any program that plays (and the playback stream
  // finds its latency in its first seconds); then the tone is played again, as long as the
  // patience lasts, until one round comes through whole.
  std::vector<float> heard;
  Listening last;
  const auto deadline = std::chrono::steady_clock::now() + 3 * test::kPatience;
  do {
    test::PulseRecorder speakers(server().server(), std::string(kSpeakers) + ".monitor", 48000, 2);
    test::PulseRecorder microphone(server().server(), std::string(VirtualMicDriver::kMicrophoneUID),
                                   48000, 2);
    ASSERT_TRUE(speakers.ok()) << speakers.error();
    ASSERT_TRUE(microphone.ok()) << microphone.error();
    playTone(6.0);
    // The tone has come out to its end once the speakers have been quiet for a moment after its
    // last sound: wait for that, however long a busy machine takes.
    EXPECT_TRUE(test::eventually([&] { return endedAMomentAgo(speakers.samples()); },
                                 test::kPatience, 100ms));
    speakers.stop();
    microphone.stop();
    heard = speakers.samples();
    last = listen(heard, microphone.samples());
  } while (!last.whole() && std::chrono::steady_clock::now() < deadline);

  EXPECT_TRUE(last.whole()) << last.describe();
  EXPECT_GT(player->scheduledBlocks(), 0);
  // The arpeggio's sustain at unity gain: a peak of 0.18 x 0.95.
  const std::vector<float> left = test::channelOf(heard, 2, 0);
  const auto loud = test::loudPart(left, kQuiet, 0);
  ASSERT_FALSE(loud.empty());
  EXPECT_NEAR(*std::max_element(loud.begin(), loud.end()), 0.171, 0.02);
  EXPECT_EQ(notesHeard(heard).size(), 4u);
  EXPECT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.front(), "monitor: 播放链路 48000Hz/2ch");
}

TEST_F(MonitorPulseTest, MonitoringIsRefusedWhileTheWriterIsTheDefaultOutput) {
  // The driver keeps its writer off the default output, but the user can still pick it.
  setDefaultOutput(VirtualMicDriver::kWriterUID);
  auto player = makePlayer();
  const auto failure = monitor_->start([](const std::shared_ptr<audio::PCMBuffer>&) {});
  EXPECT_EQ(failure, VirtualMicMonitor::Failure::outputIsVirtual());
  EXPECT_FALSE(monitor_->isRunning());
}

TEST_F(MonitorPulseTest, PickingTheWriterAsTheOutputWhileMonitoringStopsTheReadBack) {
  addOutput(kSpeakers);
  router_->setRouting(true, VirtualMicRouter::routingFormat());
  ASSERT_TRUE(router_->routing());
  auto player = makePlayer();
  std::vector<VirtualMicMonitor::Failure> stoppedBy;
  const auto failure = monitor_->start(
      [player](const std::shared_ptr<audio::PCMBuffer>& buffer) { player->schedule(buffer); },
      [&](const VirtualMicMonitor::Failure& reason) { stoppedBy.push_back(reason); });
  ASSERT_FALSE(failure) << failure->description();
  player->configure(*monitor_->readbackFormat());
  player->setMonitoring(true);
  playTone(0.3);

  // The user picks the writer; the server's news of it reaches the main queue.
  ASSERT_EQ(
      server().pactl({"set-default-sink", std::string(VirtualMicDriver::kWriterUID)}).exitCode, 0);
  EXPECT_TRUE(test::eventually([&] {
    dispatcher_.runUntilIdle();
    return !monitor_->isRunning();
  })) << "monitoring went on into the writer";
  EXPECT_EQ(stoppedBy,
            std::vector<VirtualMicMonitor::Failure>{VirtualMicMonitor::Failure::outputIsVirtual()});
  player->setMonitoring(false);
}

TEST_F(MonitorPulseTest, ALostOutputIsReplacedByTheNewDefault) {
  addOutput(kHeadphones, false);
  addOutput(kSpeakers);
  router_->setRouting(true, VirtualMicRouter::routingFormat());
  ASSERT_TRUE(router_->routing());
  auto player = makePlayer();
  startMonitoring(player);

  test::PulseRecorder headphones(server().server(), std::string(kHeadphones) + ".monitor", 48000,
                                 2);
  ASSERT_TRUE(headphones.ok()) << headphones.error();
  playTone(0.5);
  // The speakers go away; the headphones are the default output now.
  setDefaultOutput(kHeadphones);
  removeOutput(kSpeakers);
  playTone(3.0);
  EXPECT_TRUE(test::eventually([&] { return notesHeard(headphones.samples()).size() >= 2u; },
                               test::kPatience, 100ms));
  headphones.stop();
  EXPECT_GE(notesHeard(headphones.samples()).size(), 2u);
}

TEST_F(MonitorPulseTest, MonitoringComesBackAfterTheServerRestarts) {
  addOutput(kSpeakers);
  router_->setRouting(true, VirtualMicRouter::routingFormat());
  ASSERT_TRUE(router_->routing());
  auto player = makePlayer();
  startMonitoring(player);
  playTone(0.5);

  server().kill();
  ASSERT_TRUE(test::eventually([&] { return !router_->micDeviceID(); }));
  EXPECT_TRUE(monitor_->isRunning());
  ASSERT_TRUE(server().restart()) << server().output();
  // The driver and the speakers (all loaded through the backend) are back; the user's choice of
  // output is restored, as the desktop's sound server does.
  ASSERT_TRUE(test::eventually(
      [&] { return router_->micDeviceID() && audio->deviceForUID(kSpeakers); }, 30s))
      << server().output();
  setDefaultOutput(kSpeakers);

  // Nobody touched the router, the monitor or the player: the tone is heard on the speakers.
  test::PulseRecorder speakers(server().server(), std::string(kSpeakers) + ".monitor", 48000, 2);
  ASSERT_TRUE(speakers.ok()) << speakers.error();
  const std::int64_t scheduled = player->scheduledBlocks();
  for (int round = 0; round < 10 && notesHeard(speakers.samples()).size() < 4; ++round) {
    playTone(3.0);
  }
  speakers.stop();
  EXPECT_EQ(notesHeard(speakers.samples()).size(), 4u);
  EXPECT_GT(player->scheduledBlocks(), scheduled);
  player->setMonitoring(false);
}

TEST_F(MonitorPulseTest, MonitoringFollowsADefaultOutputTheServerNeverAnnounced) {
  addOutput(kSpeakers);
  // A connection that the server never tells of the user's choices, as pipewire-pulse now and
  // then does not: the monitor must learn them all the same.
  test::QuietDefaultsProxy quiet(server().server());
  ASSERT_TRUE(quiet.ok());
  audio::PulseAudioOptions options;
  options.server = quiet.server();
  auto unannounced = audio::PulseAudioSystem::create(options);
  ASSERT_NE(unannounced, nullptr);
  ASSERT_TRUE(unannounced->waitUntilReady(test::kPatience));
  VirtualMicRouter router({unannounced, nullptr, [](std::string_view) {}, nullptr});
  VirtualMicMonitor monitor({&router, [](std::string_view) {}, nullptr});
  const auto start = [&] {
    const auto failure = monitor.start([](const std::shared_ptr<audio::PCMBuffer>&) {});
    monitor.stop();
    return failure;
  };
  const auto isDefault = [&](std::string_view name) {
    return [&unannounced, name] {
      const auto output = unannounced->defaultOutputDevice();
      return output && output == unannounced->deviceForUID(name);
    };
  };
  ASSERT_TRUE(test::eventually(isDefault(kSpeakers)));
  EXPECT_EQ(start(), std::nullopt);

  // The user picks the writer, then the speakers again.
  ASSERT_EQ(
      server().pactl({"set-default-sink", std::string(VirtualMicDriver::kWriterUID)}).exitCode, 0);
  EXPECT_TRUE(test::eventually(isDefault(VirtualMicDriver::kWriterUID)))
      << "the choice of the writer did not reach the monitor";
  EXPECT_EQ(start(), VirtualMicMonitor::Failure::outputIsVirtual());
  ASSERT_EQ(server().pactl({"set-default-sink", std::string(kSpeakers)}).exitCode, 0);
  EXPECT_TRUE(test::eventually(isDefault(kSpeakers)))
      << "the choice of the speakers did not reach the monitor";
  EXPECT_EQ(start(), std::nullopt);
  EXPECT_GT(quiet.kept(), 0) << "the server's news of its defaults were not kept back";
}

TEST(PulsePlayback, AnUnreachableServerFailsTheEngineStartInTime) {
  audio::PulsePlaybackOptions options;
  options.server = "unix:/nonexistent/orvanta/pa.sock";
  options.timeout = 2s;
  auto stream = audio::makePulsePlaybackStream(options);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(
      stream->connect(*audio::AudioFormat::make(audio::CommonFormat::float32, 48000, 2, false)));
  std::string error;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(stream->startEngine(error));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(stream->isEngineRunning());
}

TEST(PulsePlayback, FormatsTheOutputCannotTakeAreRefused) {
  auto stream = audio::makePulsePlaybackStream({server().server()});
  ASSERT_NE(stream, nullptr);
  using audio::AudioFormat;
  using audio::CommonFormat;
  EXPECT_FALSE(stream->connect(*AudioFormat::make(CommonFormat::float32, 48000, 9, false)));
  EXPECT_FALSE(stream->connect(*AudioFormat::make(CommonFormat::int16, 48000, 2, true)));
  EXPECT_FALSE(stream->connect(*AudioFormat::make(CommonFormat::float32, 44100.5, 2, false)));
  EXPECT_FALSE(stream->isConnected());
  EXPECT_TRUE(stream->connect(*AudioFormat::make(CommonFormat::float32, 44100, 1, false)));
}

TEST_F(MonitorPulseTest, TheRingDropsWhatDoesNotFit) {
  addOutput(kSpeakers);
  audio::PulsePlaybackOptions options;
  options.server = server().server();
  auto stream = audio::makePulsePlaybackStream(options);
  const auto format = *audio::AudioFormat::make(audio::CommonFormat::float32, 48000, 2, false);
  ASSERT_TRUE(stream->connect(format));
  auto buffer = audio::PCMBuffer::make(format, 4800);
  buffer->setFrameLength(4800);
  EXPECT_FALSE(stream->schedule(*buffer));  // the engine is not running
  std::string error;
  ASSERT_TRUE(stream->startEngine(error)) << error;
  stream->play();
  int accepted = 0, dropped = 0;
  for (int i = 0; i < 12; ++i) (stream->schedule(*buffer) ? accepted : dropped) += 1;
  // Half a second of ring: about five buffers of 0.1 s fit, the rest is dropped.
  EXPECT_GE(accepted, 4);
  EXPECT_GE(dropped, 4);
  stream->stopEngine();
  EXPECT_FALSE(stream->schedule(*buffer));
}

}  // namespace
