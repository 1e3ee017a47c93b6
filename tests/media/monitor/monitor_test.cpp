// Local monitoring on the in-process audio system: the read-back's refusals and failures, one
// callback after two starts, what the read-back delivers; and the player on a recording playback
// stream: its chain, its log lines, dropping and the coalesced restart.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "media/audio/virtual_mic_driver.h"
#include "media/monitor/audio_player.h"
#include "media/monitor/virtual_mic_monitor.h"
#include "platform/audio/sim_audio_system.h"
#include "test_support/manual_dispatcher.h"
#include "test_support/recording_playback_stream.h"

using namespace orvanta;
using audio::SimAudioSystem;
using Failure = VirtualMicMonitor::Failure;

namespace {

// Builds the driver's microphone as an input-only device whose channel count and layout the
// read-back cases vary; every other field keeps the spec's defaults, which the rateless case below
// overrides.
SimAudioSystem::DeviceSpec microphoneSpec(std::uint32_t channels = 2, bool nonInterleaved = false) {
  SimAudioSystem::DeviceSpec spec;
  spec.uid = std::string(VirtualMicDriver::kMicrophoneUID);
  spec.name = std::string(VirtualMicDriver::kMicrophoneName);
  spec.input = SimAudioSystem::StreamSpec{channels, nonInterleaved};
  return spec;
}

// An audio system, the router that finds the driver's devices, and a monitor.
struct MonitorRig {
  // Adds the writer, the microphone and a plain speakers output, then makes the speakers the
  // default so that a start is not refused as feedback. Tests that pass a spec only change the
  // microphone.
  void addDriver(SimAudioSystem::DeviceSpec mic = microphoneSpec()) {
    SimAudioSystem::DeviceSpec writer;
    writer.uid = std::string(VirtualMicDriver::kWriterUID);
    writer.name = "Orvanta Writer";
    writer.output = SimAudioSystem::StreamSpec{};
    writer_ = audio_->addDevice(writer);
    mic_ = audio_->addDevice(mic);
    SimAudioSystem::DeviceSpec speakers;
    speakers.uid = "speakers";
    speakers.name = "Speakers";
    speakers.output = SimAudioSystem::StreamSpec{};
    speakers_ = audio_->addDevice(speakers);
    audio_->setDefaultOutput(speakers_);
  }

  // Hands the monitor two sinks: every delivered buffer lands in delivered_, and every reason the
  // monitor stopped by itself lands in stoppedBy_, so tests can count both.
  std::optional<Failure> start() {
    return monitor_.start(
        [this](const std::shared_ptr<audio::PCMBuffer>& buffer) { delivered_.push_back(buffer); },
        [this](const Failure& reason) { stoppedBy_.push_back(reason); });
  }

  std::shared_ptr<SimAudioSystem> audio_ = std::make_shared<SimAudioSystem>();
  // Members are built in declaration order, so audio_ exists before the router takes it.
  VirtualMicRouter router_{
      VirtualMicRouter::Dependencies{audio_, nullptr, [](std::string_view) {}, nullptr}};
  // The main queue, where the sound server's news reaches the monitor.
  dispatch::ManualDispatcher dispatcher_;
  std::vector<std::string> lines_;
  // Declared after dispatcher_ and lines_, which its dependencies use. Being destroyed before them
  // means the monitor goes before the queue that carries the server's news to it.
  VirtualMicMonitor monitor_{VirtualMicMonitor::Dependencies{
      &router_, [this](std::string_view line) { lines_.emplace_back(line); },
      dispatcher_.mainQueue()}};
  std::vector<std::shared_ptr<audio::PCMBuffer>> delivered_;
  std::vector<Failure> stoppedBy_;  // what the monitor stopped by itself for
  audio::DeviceID writer_ = 0, mic_ = 0, speakers_ = 0;
};

// The rig is a protected base, so TEST_F bodies reach its members by name.
class MonitorTest : public ::testing::Test, protected MonitorRig {};

TEST(MonitorFailure, DescriptionsAreShownAsTheyStand) {
  EXPECT_EQ(Failure::startFailed(-50).description(), "启动设备回读失败（-50）");
  EXPECT_EQ(Failure::driverMissing().description(), "未找到 Orvanta 虚拟麦克风，请先安装音频组件");
  EXPECT_EQ(Failure::noInputFormat().description(), "读取虚拟麦克风格式失败，请卸载后重装音频组件");
  EXPECT_EQ(Failure::outputIsVirtual().description(),
            "当前输出设备就是虚拟麦克风，监听会形成回灌，请先切到扬声器或耳机");
}

// No device is added, so the driver check alone decides. The call log shows that the monitor asks
// nothing about formats or the default output before it refuses.
TEST_F(MonitorTest, WithoutTheDriverNothingElseIsAsked) {
  audio_->clearCallLog();
  EXPECT_EQ(start(), Failure::driverMissing());
  for (const std::string& call : audio_->callLog()) {
    EXPECT_EQ(call.find("streamFormat"), std::string::npos) << call;
    EXPECT_EQ(call.find("defaultOutputDevice"), std::string::npos) << call;
  }
  EXPECT_FALSE(monitor_.isRunning());
}

TEST_F(MonitorTest, AnUnreadableOrRatelessInputFormatIsRefused) {
  SimAudioSystem::DeviceSpec rateless = microphoneSpec();
  rateless.sampleRate = 0;
  addDriver(rateless);
  EXPECT_EQ(start(), Failure::noInputFormat());

  // The removed device's ID no longer names anything, so mic_ takes the new one before the failure
  // is aimed at it.
  audio_->removeDevice(mic_);
  mic_ = audio_->addDevice(microphoneSpec());
  audio_->injectFailure(SimAudioSystem::Call::streamFormat, audio::status::unspecified, mic_);
  EXPECT_EQ(start(), Failure::noInputFormat());
  // No I/O callback was ever created: the format is checked before any callback is registered.
  EXPECT_EQ(audio_->procCount(mic_), 0u);
}

TEST_F(MonitorTest, ADefaultOutputThatFeedsTheMicrophoneIsRefused) {
  addDriver();
  // The writer and the microphone itself both count as feeding the microphone, and neither start
  // leaves a callback behind.
  for (audio::DeviceID output : {mic_, writer_}) {
    audio_->setDefaultOutput(output);
    EXPECT_EQ(start(), Failure::outputIsVirtual()) << output;
    EXPECT_EQ(audio_->procCount(mic_), 0u);
  }
  // No default output at all, or one that cannot be read, is no feedback.
  audio_->setDefaultOutput(std::nullopt);
  // With no default output, the start goes ahead.
  EXPECT_EQ(start(), std::nullopt);
}

// The playback follows the default output: once that feeds the microphone, every call peer would
// hear their own voice again.
TEST_F(MonitorTest, ADefaultOutputThatComesToFeedTheMicrophoneStopsTheReadBack) {
  addDriver();
  // Each round starts again from the speakers. stoppedBy_ is cleared after that start, so only the
  // stop caused by this round's change is counted.
  for (audio::DeviceID output : {writer_, mic_}) {
    SCOPED_TRACE(output);
    audio_->setDefaultOutput(speakers_);
    ASSERT_EQ(start(), std::nullopt);
    stoppedBy_.clear();
    audio_->setDefaultOutput(output);
    // The change of output reaches the monitor through the main queue. Until the queue runs, the
    // read-back is still going.
    dispatcher_.runUntilIdle();
    EXPECT_FALSE(monitor_.isRunning());
    EXPECT_EQ(audio_->procCount(mic_), 0u) << "no callback left on the microphone";
    EXPECT_EQ(stoppedBy_, std::vector<Failure>{Failure::outputIsVirtual()})
        << "the same reason as a refused start";
    EXPECT_EQ(lines_.back(), "monitor: 设备回读已停止");
  }
}

// A headphones output gives the monitor a real output to switch to, so only a virtual one should
// stop it.
TEST_F(MonitorTest, OtherNewsOfTheOutputLeavesTheReadBackAlone) {
  addDriver();
  SimAudioSystem::DeviceSpec headphones;
  headphones.uid = "headphones";
  headphones.name = "Headphones";
  headphones.output = SimAudioSystem::StreamSpec{};
  const audio::DeviceID other = audio_->addDevice(headphones);
  ASSERT_EQ(start(), std::nullopt);
  // Another real output, then none at all (a read that fails is no feedback).
  audio_->setDefaultOutput(other);
  dispatcher_.runUntilIdle();
  audio_->setDefaultOutput(std::nullopt);
  dispatcher_.runUntilIdle();
  EXPECT_TRUE(monitor_.isRunning());
  EXPECT_TRUE(stoppedBy_.empty());

  // Stopped by hand, the monitor has nobody to tell and nothing to stop.
  monitor_.stop();
  // Once stopped by hand, a switch to the writer must add neither a reason nor a log line.
  const std::size_t logged = lines_.size();
  audio_->setDefaultOutput(writer_);
  dispatcher_.runUntilIdle();
  EXPECT_TRUE(stoppedBy_.empty());
  EXPECT_EQ(lines_.size(), logged);
}

TEST_F(MonitorTest, CallbackFailuresCarryTheirStatusAndLeaveNoCallback) {
  addDriver();
  // Each injected failure is meant to hit only one call; the plain start at the end succeeds after
  // both.
  audio_->injectFailure(SimAudioSystem::Call::createIOProc, audio::status::badDevice, mic_, 1);
  EXPECT_EQ(start(), Failure::startFailed(audio::status::badDevice));
  EXPECT_EQ(audio_->procCount(mic_), 0u);

  audio_->injectFailure(SimAudioSystem::Call::start, audio::status::notReady, mic_, 1);
  EXPECT_EQ(start(), Failure::startFailed(audio::status::notReady));
  EXPECT_EQ(audio_->procCount(mic_), 0u);
  EXPECT_FALSE(monitor_.isRunning());
  // Failed starts log nothing.
  EXPECT_TRUE(lines_.empty());

  EXPECT_EQ(start(), std::nullopt);
}

TEST_F(MonitorTest, TwoStartsLeaveOneRunningCallbackAndStopRemovesIt) {
  addDriver();
  ASSERT_EQ(start(), std::nullopt);
  ASSERT_EQ(start(), std::nullopt);
  // A second start leaves exactly one callback, not two. The log below shows that it stopped the
  // first read-back before starting again, and that the second stop added no line.
  EXPECT_EQ(audio_->procCount(mic_), 1u);
  EXPECT_EQ(audio_->runningProcCount(mic_), 1u);
  monitor_.stop();
  monitor_.stop();  // not running: nothing
  EXPECT_EQ(audio_->procCount(mic_), 0u);
  const std::string started =
      "monitor: 设备回读已启动 device=" + std::to_string(mic_) + " 格式=48000Hz/2ch";
  EXPECT_EQ(lines_, (std::vector<std::string>{started, "monitor: 设备回读已停止", started,
                                              "monitor: 设备回读已停止"}));
  // The format stays for the player after a stop.
  ASSERT_TRUE(monitor_.readbackFormat());
  // The read-back format survives a stop so the player can still be configured from it: two
  // channels, not interleaved.
  EXPECT_EQ(monitor_.readbackFormat()->channelCount(), 2u);
  EXPECT_FALSE(monitor_.readbackFormat()->isInterleaved());
}

TEST(MonitorReadBack, DeliversNonInterleavedBuffersOfTheDevicesFrames) {
  struct Case {
    const char* name;
    std::uint32_t deviceChannels;
    bool nonInterleaved;
    std::uint32_t formatChannels;
  };
  // A device that reports no channels is read as mono, and its one channel is copied into both
  // channels of the buffer.
  const Case cases[] = {{"stereo", 2, false, 2},
                        {"no channels reported: mono buffers, two channels out", 0, false, 2},
                        {"a buffer per channel", 2, true, 2},
                        {"three channels", 3, false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorRig rig;
    rig.addDriver(microphoneSpec(c.deviceChannels, c.nonInterleaved));
    ASSERT_EQ(rig.start(), std::nullopt);

    // 512 frames: one interleaved buffer of 512 x channels floats (4,096 bytes for stereo).
    const std::uint32_t inChannels = std::max(1u, c.deviceChannels);
    std::vector<float> input(512 * inChannels);
    // Ramp values make each sample tell where it came from, so a wrong channel or frame would show
    // up as a mismatch.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = float(i % 1000) / 1000.0f;
    rig.audio_->pushInput(rig.mic_, input);
    ASSERT_TRUE(rig.audio_->pump(rig.mic_, 512));
    ASSERT_EQ(rig.delivered_.size(), 1u);
    const auto& buffer = *rig.delivered_[0];
    EXPECT_EQ(buffer.frameLength(), 512u);
    ASSERT_EQ(buffer.format().channelCount(), c.formatChannels);
    EXPECT_FALSE(buffer.format().isInterleaved());
    EXPECT_EQ(buffer.format().sampleRate(), 48000);
    for (std::uint32_t ch = 0; ch < c.formatChannels; ++ch) {
      // Output channels beyond the input's read its last channel. With mono input (inChannels 1),
      // channel 1 reads from channel 0: min(1, 0) is 0.
      const std::uint32_t from = std::min(ch, inChannels - 1);
      // Every 37th frame is checked (0, 37, … 481), which covers the buffer without comparing all
      // 512.
      for (std::uint32_t j = 0; j < 512; j += 37) {
        EXPECT_EQ(buffer.floatChannelData()[ch][j], input[std::size_t(j) * inChannels + from])
            << "channel " << ch << " frame " << j;
      }
    }
    // One pumped cycle counts as one read-back block.
    EXPECT_EQ(rig.monitor_.readbackBlocks(), 1);
  }
}

TEST_F(MonitorTest, NoBufferReachesTheSinkAfterAStop) {
  addDriver();
  ASSERT_EQ(start(), std::nullopt);
  ASSERT_TRUE(audio_->pump(mic_, 256));
  monitor_.stop();
  // pump reports false because no callback is left to run, and nothing more is delivered.
  EXPECT_FALSE(audio_->pump(mic_, 256));
  EXPECT_EQ(delivered_.size(), 1u);
}

// dispatcher_, stream_ and lines_ are declared before player_ because its dependencies use all
// three. The stream outlives the player, so the test below can watch it after the player is gone.
class PlayerTest : public ::testing::Test {
 protected:
  static audio::AudioFormat format(double rate, std::uint32_t channels) {
    return *audio::AudioFormat::make(audio::CommonFormat::float32, rate, channels, false);
  }
  // Fills every channel of a 64-frame buffer with one value, so what the stream played can be
  // matched to what was scheduled.
  static std::shared_ptr<audio::PCMBuffer> buffer(const audio::AudioFormat& f, float value = 0.5f,
                                                  std::uint32_t frames = 64) {
    auto b = audio::PCMBuffer::make(f, frames);
    b->setFrameLength(frames);
    for (std::uint32_t ch = 0; ch < f.channelCount(); ++ch) {
      for (std::uint32_t j = 0; j < frames; ++j) b->floatChannelData()[ch][j] = value;
    }
    return b;
  }

  // Keeps only the log lines that begin with prefix, so one kind of line can be checked apart from
  // the chain lines.
  std::vector<std::string> monitorLines(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  dispatch::ManualDispatcher dispatcher_;
  std::shared_ptr<audio::RecordingPlaybackStream> stream_ =
      std::make_shared<audio::RecordingPlaybackStream>();
  std::vector<std::string> lines_;
  std::shared_ptr<AudioPlayer> player_ = AudioPlayer::make(
      {stream_, dispatcher_.mainQueue(), [this](std::string_view l) { lines_.emplace_back(l); }});
  const audio::AudioFormat stereo48_ = format(48000, 2);
};

TEST_F(PlayerTest, TheChainIsBuiltOnceAndRebuiltForANewFormat) {
  player_->configure(stereo48_);
  player_->configure(stereo48_);
  // The list holds the first configure's calls alone: two stopEngine calls, then connect. The same
  // format a second time makes no call and logs nothing.
  EXPECT_EQ(stream_->calls(),
            (std::vector<std::string>{"stopEngine", "stopEngine", "connect 48000/2"}));
  EXPECT_EQ(lines_, (std::vector<std::string>{"monitor: 播放链路 48000Hz/2ch"}));

  player_->setMonitoring(true);
  stream_->clearCalls();
  // A new format tears the stream down and connects it again. Because monitoring is on, the engine
  // is started and played right after.
  player_->configure(format(44100, 1));
  // Rebuilt, and playing again since monitoring is on.
  EXPECT_EQ(stream_->calls(), (std::vector<std::string>{"stopEngine", "stopEngine",
                                                        "connect 44100/1", "startEngine", "play"}));
  EXPECT_EQ(lines_.back(), "monitor: 播放链路 44100Hz/1ch");
}

TEST_F(PlayerTest, BuffersPlayOnlyWhileMonitoringAConfiguredChain) {
  player_->schedule(buffer(stereo48_));  // neither
  player_->setMonitoring(true);          // not configured: nothing starts
  player_->schedule(buffer(stereo48_));
  EXPECT_FALSE(stream_->isEngineRunning());
  player_->setMonitoring(false);
  player_->configure(stereo48_);
  player_->schedule(buffer(stereo48_));  // configured, not monitoring
  EXPECT_EQ(stream_->scheduledBuffers(), 0u);
  // A buffer dropped while not monitoring queues no restart.
  EXPECT_EQ(dispatcher_.pending(), 0u);  // dropped silently, no restart

  player_->setMonitoring(true);
  player_->schedule(buffer(stereo48_, 0.25f));
  EXPECT_EQ(stream_->scheduledBuffers(), 1u);
  // The stream receives the buffer's own samples.
  EXPECT_EQ(stream_->played().front(), 0.25f);
  EXPECT_EQ(player_->scheduledBlocks(), 1);

  player_->setMonitoring(false);
  EXPECT_FALSE(stream_->isEngineRunning());
  EXPECT_FALSE(stream_->isPlaying());
}

TEST_F(PlayerTest, EveryFiveHundredthBlockIsLogged) {
  player_->configure(stereo48_);
  player_->setMonitoring(true);
  const auto b = buffer(stereo48_);
  for (int i = 0; i < 1001; ++i) player_->schedule(b);
  // The first block is logged, then every 500th after it: 1, 501, 1001.
  EXPECT_EQ(monitorLines("monitor: 已播放"),
            (std::vector<std::string>{"monitor: 已播放 1 块", "monitor: 已播放 501 块",
                                      "monitor: 已播放 1001 块"}));
}

TEST_F(PlayerTest, AfterAStopTheNextBufferIsDroppedAndPlaybackRestarts) {
  player_->configure(stereo48_);
  player_->setMonitoring(true);
  player_->stop();
  // stop leaves monitoring on, so the next buffer, rather than the caller, brings playback back.
  EXPECT_TRUE(player_->monitoring());

  player_->schedule(buffer(stereo48_));
  // That buffer is dropped, and a restart is queued on the main queue.
  EXPECT_EQ(stream_->scheduledBuffers(), 0u);
  dispatcher_.runUntilIdle();
  EXPECT_TRUE(stream_->isEngineRunning());
  EXPECT_TRUE(stream_->isPlaying());
  player_->schedule(buffer(stereo48_));
  EXPECT_EQ(stream_->scheduledBuffers(), 1u);
}

TEST_F(PlayerTest, ALostOutputIsRestartedOnceNotOncePerBuffer) {
  player_->configure(stereo48_);
  player_->setMonitoring(true);
  stream_->simulateOutputLoss();
  stream_->clearCalls();
  const auto b = buffer(stereo48_);
  for (int i = 0; i < 100; ++i) player_->schedule(b);
  // A hundred buffers after the loss queue a single restart, not one per buffer.
  EXPECT_EQ(dispatcher_.pending(), 1u);
  dispatcher_.runUntilIdle();
  EXPECT_EQ(stream_->calls(), (std::vector<std::string>{"startEngine", "play"}));

  // While the engine cannot start, each turn of the main queue tries once more.
  stream_->simulateOutputLoss();
  // With the start failing, each turn of the queue tries once and logs one failure line. Two
  // batches and two turns give exactly two lines.
  stream_->failEngineStart("no output device");
  for (int i = 0; i < 50; ++i) player_->schedule(b);
  dispatcher_.runUntilIdle();
  for (int i = 0; i < 50; ++i) player_->schedule(b);
  dispatcher_.runUntilIdle();
  EXPECT_EQ(monitorLines("monitor: 播放引擎启动失败"),
            (std::vector<std::string>{"monitor: 播放引擎启动失败 no output device",
                                      "monitor: 播放引擎启动失败 no output device"}));

  stream_->failEngineStart(std::nullopt);
  player_->schedule(b);
  dispatcher_.runUntilIdle();
  EXPECT_TRUE(stream_->isEngineRunning());
}

TEST_F(PlayerTest, ARestartQueuedBeforeMonitoringWentOffDoesNotStartTheEngine) {
  player_->configure(stereo48_);
  player_->setMonitoring(true);
  stream_->simulateOutputLoss();
  player_->schedule(buffer(stereo48_));
  player_->setMonitoring(false);
  // The queued restart sees that monitoring is now off and leaves the engine stopped.
  dispatcher_.runUntilIdle();
  EXPECT_FALSE(stream_->isEngineRunning());
}

TEST_F(PlayerTest, NoRestartRunsOnceThePlayerIsGone) {
  player_->configure(stereo48_);
  player_->setMonitoring(true);
  stream_->simulateOutputLoss();
  player_->schedule(buffer(stereo48_));
  player_.reset();
  stream_->clearCalls();
  // With the player released, the restart it queued makes no call on the stream.
  dispatcher_.runUntilIdle();
  EXPECT_TRUE(stream_->calls().empty());
}

}  // namespace
