// The virtual microphone router over the in-process audio system.
#include "media/audio/virtual_mic_router.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include "media/audio/virtual_mic_driver.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/dispatch_check.h"
#include "test_support/audio_signal.h"
#include "test_support/forwarding_audio_system.h"
#include "test_support/manual_dispatcher.h"
#include "test_support/pcm_chunk.h"
#include "test_support/virtual_mic_router_peer.h"

namespace orvanta {
namespace {

using audio::AudioFormat;
using audio::CommonFormat;
using audio::DeviceID;
using audio::SimAudioSystem;
using Call = SimAudioSystem::Call;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Tests the router against the in-process audio system, which stands in for the sound server.
// RouterTest builds a writer device, a microphone looped back from that writer, and a built-in
// microphone that is the default input. The router is built lazily, so each test can change the
// simulation first. Nothing runs the render callback on its own: tests call `sim->pump` to run it
// for a number of frames, then read what reached the microphone with `takeInput`. Results are
// checked through the peer's view of the router's internals, the log lines and the simulation's
// call log. RouterRestartTest wraps the simulation in RestartingAudio to send news of a new
// server, and runs the queued work with the manual dispatcher.
AudioFormat format(CommonFormat type, double rate, std::uint32_t channels, bool interleaved) {
  // Unwraps the optional from `make` with no check, so every call here passes a type, rate and
  // channel count that the cases expect to be valid.
  return *AudioFormat::make(type, rate, channels, interleaved);
}

SimAudioSystem::StreamSpec stream(std::uint32_t channels = 2) {
  // Only the channel count is set; the cases use 0, 1, 2, 8 and 10 to see how the router sizes its
  // ring and target format.
  SimAudioSystem::StreamSpec s;
  s.channels = channels;
  return s;
}

SimAudioSystem::DeviceSpec device(std::string_view uid, std::string_view name,
                                  std::optional<SimAudioSystem::StreamSpec> output,
                                  std::optional<SimAudioSystem::StreamSpec> input) {
  // A missing `output` or `input` leaves the device with no stream in that direction.
  // WriterWithoutOutputFallsBackToTheMicrophone relies on this to make a writer that the router
  // cannot write to.
  SimAudioSystem::DeviceSpec spec;
  spec.uid = uid;
  spec.name = name;
  spec.output = output;
  spec.input = input;
  return spec;
}

SimAudioSystem::DeviceSpec writerDevice(
    std::optional<SimAudioSystem::StreamSpec> output = stream()) {
  // The writer is found by its uid. Passing `std::nullopt` gives a writer with no output stream.
  return device(VirtualMicDriver::kWriterUID, "Orvanta Writer", output, std::nullopt);
}

VirtualMicRouter::Dependencies dependencies(
    std::shared_ptr<audio::AudioSystem> audio, std::function<void(std::string_view)> log,
    std::function<void(std::chrono::microseconds)> pause = {},
    std::shared_ptr<dispatch::Dispatcher> dispatcher = {}) {
  // Leaving `pause` and `dispatcher` empty is the default. Tests that pass a pause note "pause
  // Nus" into the simulation's call log, so the pause shows up in order with the audio calls
  // around it.
  VirtualMicRouter::Dependencies d;
  d.audio = std::move(audio);
  d.log = std::move(log);
  d.pause = std::move(pause);
  d.dispatcher = std::move(dispatcher);
  return d;
}

// Bytes of interleaved or planar samples, as a chunk arrives.
template <class T>
std::vector<std::uint8_t> bytesOf(const std::vector<T>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(T));
  // Copies the samples in native byte order, which is how the router's formats read them.
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// The routing format's chunk: `frames` frames of `value` on the left and -value on the right.
std::vector<std::uint8_t> routingChunk(std::size_t frames, float value) {
  // Planar layout: the first `frames` floats are the left channel and the rest are the right. With
  // frames = 3 and value 0.5 this gives [0.5, 0.5, 0.5, -0.5, -0.5, -0.5], which is 24 bytes.
  std::vector<float> planar(2 * frames);
  std::fill(planar.begin(), planar.begin() + std::ptrdiff_t(frames), value);
  std::fill(planar.begin() + std::ptrdiff_t(frames), planar.end(), -value);
  return bytesOf(planar);
}

class RouterTest : public testing::Test {
 protected:
  void SetUp() override {
    // In a fresh simulation the writer is added first, so it gets ID 1. The "format unreadable"
    // case's expected log line names device 1.
    writer = sim->addDevice(writerDevice());
    microphone = sim->addDevice(device(VirtualMicDriver::kMicrophoneUID,
                                       VirtualMicDriver::kMicrophoneName, std::nullopt, stream()));
    builtin = sim->addDevice(
        device("builtin.microphone", "Built-in Microphone", std::nullopt, stream(1)));
    // Whatever the writer plays shows up as the microphone's input. That is how
    // `takeInput(microphone)` reads back what the callback wrote.
    sim->setLoopback(writer, microphone);
    // The built-in microphone is the default input. Starting must save it and stopping must give
    // it back.
    sim->setDefaultInput(builtin);
  }

  VirtualMicRouter& router() {
    // Built on first use, so a test can remove devices or inject failures before the router looks
    // at the simulation. The pause lambda records each pause in the call log.
    if (!router_) {
      router_ = std::make_unique<VirtualMicRouter>(dependencies(
          sim, [this](std::string_view line) { lines.emplace_back(line); },
          [this](std::chrono::microseconds d) { sim->note(fmt::format("pause {}us", d.count())); },
          dispatcher));
    }
    return *router_;
  }

  // A new peer on each call, so every read shows the router's current state.
  test::VirtualMicRouterPeer peer() { return test::VirtualMicRouterPeer(router()); }

  // The log lines that contain `text`.
  std::vector<std::string> linesWith(std::string_view text) const {
    std::vector<std::string> found;
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // The entries of the call log that start with `prefix`.
  std::vector<std::string> callsTo(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const auto& entry : sim->callLog()) {
      // `rfind(prefix, 0) == 0` is a starts-with test.
      if (entry.rfind(prefix, 0) == 0) found.push_back(entry);
    }
    return found;
  }

  std::shared_ptr<SimAudioSystem> sim = std::make_shared<SimAudioSystem>();
  std::shared_ptr<dispatch::ManualDispatcher> dispatcher =
      std::make_shared<dispatch::ManualDispatcher>();
  std::vector<std::string> lines;
  // These stay 0 until SetUp adds the devices.
  DeviceID writer = 0;
  DeviceID microphone = 0;
  DeviceID builtin = 0;

 private:
  // Private, so tests reach the router only through `router()` and always get the lazily built
  // instance.
  std::unique_ptr<VirtualMicRouter> router_;
};

// --- Starting ---

TEST_F(RouterTest, StartRunsTheCallbackOnTheWriterAndTakesOverTheDefaultInput) {
  ASSERT_TRUE(router().start(VirtualMicRouter::routingFormat()));
  EXPECT_EQ(peer().deviceID(), writer);
  EXPECT_EQ(sim->runningProcCount(writer), 1u);
  // The writer's simulated stream is 48 kHz stereo. The target is that rate in non-interleaved
  // float, the same as routingFormat.
  EXPECT_EQ(peer().targetFormat(), format(CommonFormat::float32, 48'000, 2, false));
  EXPECT_EQ(sim->defaultInputDevice(), microphone);
  EXPECT_TRUE(peer().defaultInputReplaced());
  EXPECT_EQ(peer().savedDefaultInput(), builtin);
  EXPECT_THAT(lines,
              Contains(fmt::format(
                  "virtualmic: 系统默认输入已切换到本设备（原设备={}），断开后自动恢复", builtin)));
  // The "started" line is the last thing start logs, after the line about taking over the default
  // input.
  EXPECT_EQ(lines.back(),
            fmt::format("virtualmic: IOProc 直写已启动 device={} 设备格式=48000.0Hz/2ch", writer));
}

TEST(RouterStart, SampleRateRequests) {
  struct Case {
    const char* name;
    double rate;
    bool refuse;
    std::vector<std::string> rateCalls;  // from the first change on
    std::string logged;                  // "" for none
    double targetRate;
  };
  // Both the 48,000.5 Hz and 48,002 Hz cases are passed, so the router's tolerance lies between
  // 0.5 Hz and 2 Hz. A switch is followed by a 60 ms pause before the rate is read back. After a
  // refusal, the device's own rate becomes the target.
  const Case cases[] = {
      {"44.1 kHz is switched, pausing before the rate is read back",
       44'100,
       false,
       {"setNominalSampleRate 1 48000", "pause 60000us", "nominalSampleRate 1"},
       "virtualmic: 设备采样率 44100 → 48000",
       48'000},
      {"48,000.5 Hz is left alone", 48'000.5, false, {}, "", 48'000.5},
      {"48,002 Hz is switched",
       48'002,
       false,
       {"setNominalSampleRate 1 48000", "pause 60000us", "nominalSampleRate 1"},
       "virtualmic: 设备采样率 48002 → 48000",
       48'000},
      {"a refusal is logged and the device's rate used",
       44'100,
       true,
       {"setNominalSampleRate 1 48000"},
       fmt::format("virtualmic: 切换设备采样率 48000 失败 status={}", audio::status::unsupported),
       44'100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = std::make_shared<SimAudioSystem>();
    auto spec = writerDevice();
    spec.sampleRate = c.rate;
    // Device ID 1 is what the expected call-log entries name.
    ASSERT_EQ(sim->addDevice(spec), 1u);
    if (c.refuse) sim->injectFailure(Call::setNominalSampleRate, audio::status::unsupported);
    std::vector<std::string> log;
    VirtualMicRouter router(dependencies(
        sim, [&](std::string_view l) { log.emplace_back(l); },
        [&](auto d) { sim->note(fmt::format("pause {}us", d.count())); }));
    // No format is requested, so the target depends only on the device.
    ASSERT_TRUE(router.start(std::nullopt));

    // Collects entries from the first rate change onward. Reads of the nominal rate made before
    // any switch are left out, so cases with no switch expect an empty list.
    std::vector<std::string> rateCalls;
    for (const auto& entry : sim->callLog()) {
      const bool rateCall = entry.rfind("setNominalSampleRate", 0) == 0 ||
                            entry.rfind("pause", 0) == 0 ||
                            entry.rfind("nominalSampleRate", 0) == 0;
      if (rateCall && (!rateCalls.empty() || entry.rfind("setNominalSampleRate", 0) == 0)) {
        rateCalls.push_back(entry);
      }
    }
    EXPECT_EQ(rateCalls, c.rateCalls);
    // Any log line containing the word that all rate lines share. With no expected line, there
    // must be none at all.
    const bool anyRateLine = std::any_of(log.begin(), log.end(), [](const std::string& l) {
      return l.find("采样率") != std::string::npos;
    });
    if (c.logged.empty()) {
      EXPECT_FALSE(anyRateLine);
    } else {
      EXPECT_THAT(log, Contains(c.logged));
    }
    EXPECT_EQ(test::VirtualMicRouterPeer(router).targetFormat()->sampleRate(), c.targetRate);
  }
}

TEST(RouterStart, BufferSizeRequests) {
  struct Case {
    const char* name;
    std::uint32_t frames;
    bool readFails;
    bool setFails;
    std::uint32_t after;
    std::string logged;
  };
  // The buffer is raised to 1,024 frames when smaller and never lowered. An unreadable size is
  // logged as 0. After a refusal the device keeps 512.
  const Case cases[] = {
      {"512 becomes 1,024", 512, false, false, 1'024, "virtualmic: 设备缓冲 512 → 1024 帧"},
      {"4,096 stays", 4'096, false, false, 4'096, ""},
      {"1,024 stays", 1'024, false, false, 1'024, ""},
      {"unreadable is set", 256, true, false, 1'024, "virtualmic: 设备缓冲 0 → 1024 帧"},
      {"a refusal is logged", 512, false, true, 512,
       fmt::format("virtualmic: 设置缓冲 1024 帧失败 status={}", audio::status::illegalValue)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim2 = std::make_shared<SimAudioSystem>();
    auto spec = writerDevice();
    spec.bufferFrames = c.frames;
    const DeviceID w = sim2->addDevice(spec);
    // Makes the read of the buffer size fail. With `readFails` the router sees no size and sets
    // 1,024.
    if (c.readFails) sim2->injectFailure(Call::bufferFrameSize);
    if (c.setFails) sim2->injectFailure(Call::setBufferFrameSize, audio::status::illegalValue);
    std::vector<std::string> log;
    VirtualMicRouter r(dependencies(sim2, [&](std::string_view l) { log.emplace_back(l); }));
    ASSERT_TRUE(r.start(std::nullopt));
    EXPECT_EQ(sim2->bufferFramesOf(w), c.after);
    const bool anyBufferLine = std::any_of(log.begin(), log.end(), [](const std::string& l) {
      // Lines that also name IOProc are excluded, so only lines about buffer sizing count.
      return l.find("缓冲") != std::string::npos && l.find("IOProc") == std::string::npos;
    });
    if (c.logged.empty()) {
      EXPECT_FALSE(anyBufferLine);
    } else {
      EXPECT_THAT(log, Contains(c.logged));
    }
  }
}

TEST(RouterStart, DeviceChannelCounts) {
  struct Case {
    const char* name;
    std::uint32_t channels;
    std::uint32_t targetChannels;  // 0: start fails
    std::string logged;
  };
  // A device reporting 0 channels is treated as stereo. 1 and 8 channels are kept. 10 channels get
  // no ring, and start then fails with nothing left behind.
  const Case cases[] = {
      {"0 channels count as stereo", 0, 2, ""},
      {"mono", 1, 1, ""},
      {"8 channels", 8, 8, ""},
      {"10 channels make no ring", 10, 0, "virtualmic: 环形缓冲创建失败 sr=48000.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim2 = std::make_shared<SimAudioSystem>();
    const DeviceID w = sim2->addDevice(writerDevice(stream(c.channels)));
    std::vector<std::string> log;
    VirtualMicRouter r(dependencies(sim2, [&](std::string_view l) { log.emplace_back(l); }));
    const bool started = r.start(std::nullopt);
    if (c.targetChannels == 0) {
      EXPECT_FALSE(started);
      EXPECT_THAT(log, Contains(c.logged));
      EXPECT_EQ(sim2->procCount(w), 0u);
      EXPECT_EQ(test::VirtualMicRouterPeer(r).targetFormat(), std::nullopt);
      continue;
    }
    ASSERT_TRUE(started);
    EXPECT_EQ(test::VirtualMicRouterPeer(r).targetFormat()->channelCount(), c.targetChannels);
    // A successful start always begins with an empty ring.
    EXPECT_EQ(test::VirtualMicRouterPeer(r).framesHeld(), 0);
  }
}

TEST(RouterStart, DeviceReportingNoChannelsStillPlays) {
  // Its callback gets one-channel buffers: the ring's first channel goes there.
  auto sim = std::make_shared<SimAudioSystem>();
  const DeviceID w = sim->addDevice(writerDevice(stream(0)));
  // The writer reports 0 channels, so the target is stereo, but the simulated callback hands over
  // one-channel buffers.
  VirtualMicRouter r(dependencies(sim, [](auto) {}));
  r.setRouting(true, VirtualMicRouter::routingFormat());
  ASSERT_TRUE(r.routing());
  r.feed(routingChunk(100, 0.5f), VirtualMicRouter::routingFormat());
  ASSERT_TRUE(sim->pump(w, 100));
  const auto played = sim->takePlayed(w);
  // 100 frames pumped from a one-channel buffer give 100 samples, each taken from the ring's left
  // channel (0.5).
  ASSERT_EQ(played.size(), 100u);
  EXPECT_EQ(played[99], 0.5f);
}

TEST_F(RouterTest, WriterWithoutOutputFallsBackToTheMicrophone) {
  sim->removeDevice(writer);
  sim->removeDevice(microphone);
  // With no output stream, the writer cannot carry the callback.
  writer = sim->addDevice(writerDevice(std::nullopt));  // no stream
  // A one-device driver that loops its output to its input; found by name only.
  microphone =
      sim->addDevice(device("other.uid", VirtualMicDriver::kMicrophoneName, stream(), stream()));
  // A device looped to itself plays the part of a one-device driver.
  sim->setLoopback(microphone, microphone);
  ASSERT_TRUE(router().start(VirtualMicRouter::routingFormat()));
  EXPECT_EQ(peer().deviceID(), microphone);

  router().setRouting(true, VirtualMicRouter::routingFormat());
  router().feed(routingChunk(512, 0.25f), VirtualMicRouter::routingFormat());
  ASSERT_TRUE(sim->pump(microphone, 512));
  const auto looped = sim->takeInput(microphone);
  // 512 frames of interleaved stereo give 1,024 samples. Index 0 is left (0.25) and index 1 is
  // right (-0.25).
  ASSERT_EQ(looped.size(), 1'024u);
  EXPECT_EQ(looped[0], 0.25f);
  EXPECT_EQ(looped[1], -0.25f);
}

TEST_F(RouterTest, StartFailsWithoutADeviceToWriteTo) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string logged;
  };
  // The "no output streams" case fails the stream-count query, so no device qualifies as a writer
  // and the log is the same as with no driver. In every case, start leaves no target format, no
  // device, no callback and an unchanged default input.
  const Case cases[] = {
      {"no driver",
       [this] {
         sim->removeDevice(writer);
         sim->removeDevice(microphone);
       },
       "virtualmic: 未找到虚拟麦克风写入设备，路由启动失败"},
      {"no output streams anywhere", [this] { sim->injectFailure(Call::streamCount); },
       "virtualmic: 未找到虚拟麦克风写入设备，路由启动失败"},
      {"format unreadable", [this] { sim->injectFailure(Call::streamFormat); },
       "virtualmic: 取设备 1 输出格式失败"},
      {"callback refused",
       [this] { sim->injectFailure(Call::createIOProc, audio::status::unspecified); },
       fmt::format("virtualmic: CreateIOProcID 失败 status={}", audio::status::unspecified)},
      {"device start refused", [this] { sim->injectFailure(Call::start, audio::status::notReady); },
       fmt::format("virtualmic: AudioDeviceStart 失败 status={}", audio::status::notReady)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh simulation for each case, with SetUp run again, so failures injected by one case do
    // not reach the next.
    sim = std::make_shared<SimAudioSystem>();
    lines.clear();
    SetUp();
    c.arrange();
    VirtualMicRouter r(dependencies(sim, [this](std::string_view l) { lines.emplace_back(l); }));
    EXPECT_FALSE(r.start(VirtualMicRouter::routingFormat()));
    EXPECT_THAT(lines, Contains(c.logged));
    EXPECT_EQ(test::VirtualMicRouterPeer(r).targetFormat(), std::nullopt);
    EXPECT_EQ(test::VirtualMicRouterPeer(r).deviceID(), std::nullopt);
    EXPECT_EQ(sim->procCount(writer), 0u);
    EXPECT_FALSE(test::VirtualMicRouterPeer(r).defaultInputReplaced());
    EXPECT_EQ(sim->defaultInputDevice(), builtin);
  }
}

TEST_F(RouterTest, StartWhileRoutingReplacesTheCallback) {
  ASSERT_TRUE(router().start(std::nullopt));
  router().setRouting(true, std::nullopt);
  router().feed(routingChunk(100, 0.5f), VirtualMicRouter::routingFormat());
  ASSERT_EQ(peer().framesHeld(), 100);
  // Clearing the log drops the first start's entries, so the stop and create found below belong to
  // the second start only.
  sim->clearCallLog();
  ASSERT_TRUE(router().start(std::nullopt));
  EXPECT_EQ(sim->procCount(writer), 1u);
  EXPECT_EQ(peer().framesHeld(), 0);  // a new ring
  const auto calls = sim->callLog();
  // The old callback must be stopped before the new one is created. The order of the two entries
  // in the call log shows this.
  const auto stopAt = std::find(calls.begin(), calls.end(), fmt::format("stop {}", writer));
  const auto createAt =
      std::find(calls.begin(), calls.end(), fmt::format("createIOProc {}", writer));
  ASSERT_NE(stopAt, calls.end());
  EXPECT_LT(stopAt, createAt);
}

// --- Stopping and the default input ---

TEST_F(RouterTest, StopGivesTheDefaultInputBack) {
  router().setRouting(true, VirtualMicRouter::routingFormat());
  ASSERT_TRUE(router().routing());
  router().setRouting(false, std::nullopt);
  EXPECT_EQ(sim->procCount(writer), 0u);
  EXPECT_EQ(sim->defaultInputDevice(), builtin);
  // Stopping also forgets the saved input, so a later start saves afresh.
  EXPECT_FALSE(peer().defaultInputReplaced());
  EXPECT_EQ(peer().savedDefaultInput(), std::nullopt);
  EXPECT_EQ(lines.back(), fmt::format("virtualmic: 系统默认输入已恢复原设备 {}", builtin));
  EXPECT_EQ(peer().targetFormat(), std::nullopt);
}

TEST_F(RouterTest, DefaultInputAlreadyTheMicrophoneIsLeftAlone) {
  sim->setDefaultInput(microphone);
  router().setRouting(true, VirtualMicRouter::routingFormat());
  EXPECT_THAT(lines, Contains("virtualmic: 系统默认输入已是本设备，无需切换"));
  EXPECT_FALSE(peer().defaultInputReplaced());
  router().setRouting(false, std::nullopt);
  // No call to set the default input is made, either when starting or when stopping.
  EXPECT_TRUE(callsTo("setDefaultInputDevice").empty());
  EXPECT_EQ(sim->defaultInputDevice(), microphone);
}

TEST_F(RouterTest, RefusedDefaultInputChangeIsLoggedAndNothingRestored) {
  sim->injectFailure(Call::setDefaultInputDevice, audio::status::unspecified);
  router().setRouting(true, VirtualMicRouter::routingFormat());
  EXPECT_TRUE(router().routing());
  EXPECT_THAT(lines,
              Contains(fmt::format("virtualmic: 设置系统默认输入失败 OSStatus={}（沙盒内属正常）",
                                   audio::status::unspecified)));
  EXPECT_FALSE(peer().defaultInputReplaced());
  // The failure is cleared so that a set call during stop would succeed and appear in the log. The
  // empty log then shows that none was tried.
  sim->clearFailures();
  sim->clearCallLog();
  router().setRouting(false, std::nullopt);
  EXPECT_TRUE(callsTo("setDefaultInputDevice").empty());
  EXPECT_EQ(sim->defaultInputDevice(), builtin);
}

TEST_F(RouterTest, NoEarlierDefaultInputMeansNothingToRestore) {
  // With no default input to save, the router logs none, and stopping has nothing to put back.
  sim->setDefaultInput(std::nullopt);
  router().setRouting(true, VirtualMicRouter::routingFormat());
  EXPECT_THAT(lines,
              Contains("virtualmic: 系统默认输入已切换到本设备（原设备=无），断开后自动恢复"));
  sim->clearCallLog();
  router().setRouting(false, std::nullopt);
  EXPECT_TRUE(callsTo("setDefaultInputDevice").empty());
  EXPECT_FALSE(peer().defaultInputReplaced());
}

TEST_F(RouterTest, ShutdownStopsTheCallbackAndGivesTheDefaultInputBack) {
  router().autoEnable(VirtualMicRouter::routingFormat());
  ASSERT_TRUE(router().routing());
  router().shutdown();
  EXPECT_FALSE(router().routing());
  EXPECT_EQ(sim->procCount(writer), 0u);
  EXPECT_EQ(sim->defaultInputDevice(), builtin);
}

// --- After the sound server restarts ---

// The in-process devices behind a sound server that the test restarts: the connection count
// grows and the router hears the news, as it does from a real server (on the main queue).
class RestartingAudio final : public test::ForwardingAudioSystem {
 public:
  explicit RestartingAudio(std::shared_ptr<SimAudioSystem> sim)
      : ForwardingAudioSystem(std::move(sim)) {}

  // A new server: its devices are the simulated ones as they stand.
  void restart() {
    // The count rises before the observers run, so each observer called after a restart sees the
    // new connection count.
    ++connections_;
    announce();
  }
  // News from the server: a device came or went, or a default changed.
  void announce() {
    // Observers are called on the caller's thread. The fixture follows every call with
    // `runUntilIdle`, so any work the router queued runs too.
    for (const auto& [id, observer] : observers_) observer();
  }

  std::uint64_t connectionCount() const override { return connections_; }
  audio::ServerObserverId addServerObserver(std::function<void()> observer) override {
    // IDs start at 1 and only increase, so a removed observer's ID is never reused.
    observers_.emplace(nextObserver_, std::move(observer));
    return nextObserver_++;
  }
  void removeServerObserver(audio::ServerObserverId id) override { observers_.erase(id); }

 private:
  // The first connection.
  std::uint64_t connections_ = 1;
  std::map<audio::ServerObserverId, std::function<void()>> observers_;
  audio::ServerObserverId nextObserver_ = 1;
};

class RouterRestartTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    // A second real microphone that the user or the new server can choose.
    otherMicrophone =
        sim->addDevice(device("usb.microphone", "USB Microphone", std::nullopt, stream(1)));
    // This fixture's own router, built over `server` so that news reaches it. These tests never
    // call `router()` or `peer()`, which would build a second router directly on `sim`.
    router_ = std::make_unique<VirtualMicRouter>(dependencies(
        server, [this](std::string_view line) { lines.emplace_back(line); }, {}, dispatcher));
    // The automatic start has already taken the default input, so each test begins with routing on
    // and the microphone as the default.
    router_->autoEnable(VirtualMicRouter::routingFormat());
    ASSERT_TRUE(router_->routing());
    ASSERT_EQ(sim->defaultInputDevice(), microphone);
  }

  // The server restarts with `choice` as its own default input, and the news reaches the router.
  void restartWith(std::optional<DeviceID> choice) {
    // Sets the new server's own choice of default input before the news, as a restarted server
    // would have it.
    sim->setDefaultInput(choice);
    server->restart();
    // Runs the router's queued reaction so the test can check the outcome right away.
    dispatcher->runUntilIdle();
  }
  // Someone changes the default input (the user, or a session manager) and the news arrives.
  void changeDefaultTo(std::optional<DeviceID> choice) {
    sim->setDefaultInput(choice);
    server->announce();
    dispatcher->runUntilIdle();
  }
  // Routing stops by hand: the default input goes back to what the router saved.
  std::optional<DeviceID> givenBack() {
    router_->setRouting(false, std::nullopt);
    return sim->defaultInputDevice();
  }

  // `sim` belongs to the base class, so it is already built when this member is initialised from
  // it.
  std::shared_ptr<RestartingAudio> server = std::make_shared<RestartingAudio>(sim);
  std::unique_ptr<VirtualMicRouter> router_;
  DeviceID otherMicrophone = 0;
};

TEST_F(RouterRestartTest, TheDefaultInputIsTakenOnceAndALaterChoiceOfTheUsersStands) {
  // A new server's choice is overruled once. Later news from the same server leaves the user's
  // choice alone, even 60 s afterwards, until the next restart takes the default again.
  restartWith(builtin);
  EXPECT_EQ(sim->defaultInputDevice(), microphone);
  // The user picks another input; later news of the same server (a device that comes) leave
  // it alone, however long after.
  dispatcher->advance(dispatch::seconds(1));
  changeDefaultTo(otherMicrophone);
  dispatcher->advance(dispatch::seconds(60));
  server->announce();
  dispatcher->runUntilIdle();
  EXPECT_EQ(sim->defaultInputDevice(), otherMicrophone);
  // The next restart takes it again.
  restartWith(otherMicrophone);
  EXPECT_EQ(sim->defaultInputDevice(), microphone);
}

TEST_F(RouterRestartTest, ASetTheNewServerRefusesIsTriedAgainAtItsNextNews) {
  // Only the next attempt to set the default input fails, so the retry at the next news succeeds.
  sim->injectFailure(Call::setDefaultInputDevice, audio::status::notReady, std::nullopt, 1);
  restartWith(builtin);
  EXPECT_EQ(sim->defaultInputDevice(), builtin) << "refused";
  EXPECT_THAT(lines,
              Contains(fmt::format("virtualmic: 设置系统默认输入失败 OSStatus={}（沙盒内属正常）",
                                   audio::status::notReady)));
  // However late the next news comes.
  dispatcher->advance(dispatch::seconds(60));
  server->announce();
  dispatcher->runUntilIdle();
  EXPECT_EQ(sim->defaultInputDevice(), microphone);
  // The input saved before the first takeover is still the one given back, despite the refused set
  // in between.
  EXPECT_EQ(givenBack(), builtin);
}

TEST_F(RouterRestartTest, WhatGoesBackIsAMicrophoneNeverAMonitorOrTheDriversOwn) {
  struct Case {
    const char* name;
    DeviceID newServersChoice;
    const char* givenBack;  // the uid of what stopping gives back
  };
  // Until a microphone of the machine's turns up, a restarted server falls back on a monitor of
  // an output (PulseAudio and PipeWire both mark those "device.class=monitor") or on one of the
  // driver's own devices; then the device saved before, which keeps its number, still goes back.
  SimAudioSystem::DeviceSpec monitor =
      device("test.speakers.monitor", "Monitor of Speakers", std::nullopt, stream());
  // The class property that marks a device as a monitor.
  monitor.properties["device.class"] = "monitor";
  const DeviceID speakersMonitor = sim->addDevice(monitor);
  // Its uid sits under the driver's silent output's name, so the router counts it as one of the
  // driver's own devices.
  const DeviceID driversOwn =
      sim->addDevice(device("com.velmodine.orvanta.silence.v3.monitor",
                            "Orvanta Silent Output (monitor)", std::nullopt, stream()));
  const Case cases[] = {
      {"a monitor of an output", speakersMonitor, "builtin.microphone"},
      {"one of the driver's devices", driversOwn, "builtin.microphone"},
      {"the machine's microphone", otherMicrophone, "usb.microphone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the built-in microphone as default and routing on. The earlier case's
    // `givenBack` switched routing off.
    sim->setDefaultInput(builtin);
    router_->setRouting(true, VirtualMicRouter::routingFormat());
    ASSERT_TRUE(router_->routing());
    restartWith(c.newServersChoice);
    ASSERT_EQ(sim->defaultInputDevice(), microphone);
    const auto back = givenBack();
    ASSERT_TRUE(back);
    // A monitor or the driver's own device never replaces the saved input, so the built-in
    // microphone goes back. A real microphone chosen by the new server does replace it.
    EXPECT_EQ(sim->deviceUID(*back), c.givenBack);
  }
}

TEST_F(RouterRestartTest, ASessionManagerPuttingItsOldChoiceBackIsOverruledForAMoment) {
  // A restarted session manager puts back the choice it remembered from before the takeover,
  // which can come after the router took the default on the new server.
  struct Case {
    const char* name;
    double after;          // seconds after the router took the default again
    bool toTheSavedInput;  // else to another input
    bool takenBack;
  };
  // Putting back the saved input is overruled only when it comes less than 10 s after the router
  // took the default. At 9.999 s it is taken back, at 10 s it stands. A switch to any other input
  // stands at once.
  const Case cases[] = {
      {"the input taken over from, at once", 0, true, true},
      {"the input taken over from, at 9.999 s", 9.999, true, true},
      {"the input taken over from, at 10 s: the user's", 10, true, false},
      {"another input, at once: the user's", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restartWith(builtin);
    ASSERT_EQ(sim->defaultInputDevice(), microphone);
    dispatcher->advance(dispatch::seconds(c.after));
    const DeviceID choice = c.toTheSavedInput ? builtin : otherMicrophone;
    changeDefaultTo(choice);
    EXPECT_EQ(sim->defaultInputDevice(), c.takenBack ? microphone : choice);
    // Once is all: a later change back is the user's.
    if (c.takenBack) {
      dispatcher->advance(dispatch::seconds(10));
      // The second change to the saved input stands, because the overruling happens only once.
      changeDefaultTo(builtin);
      EXPECT_EQ(sim->defaultInputDevice(), builtin);
    }
  }
}

TEST_F(RouterRestartTest, NothingIsWrittenWhileTheWriterIsGone) {
  const auto chunk = routingChunk(480, 0.5f);
  router_->feed(chunk, VirtualMicRouter::routingFormat());
  ASSERT_EQ(test::VirtualMicRouterPeer(*router_).framesHeld(), 480);
  // The restarted server lacks the driver's modules (they were loaded by hand).
  sim->removeDevice(writer);
  sim->removeDevice(microphone);
  restartWith(builtin);
  EXPECT_THAT(lines, Contains(fmt::format("virtualmic: 写入设备 {} 不见了，停止写入", writer)));
  // None of these 200 feeds is counted, overrun or kept. Feeding stops before any conversion, and
  // the ring still holds only the 480 frames from before.
  for (int i = 0; i < 200; ++i) router_->feed(chunk, VirtualMicRouter::routingFormat());
  const test::VirtualMicRouterPeer peer(*router_);
  EXPECT_EQ(peer.feedChunks(), 1);
  EXPECT_EQ(peer.overrun(), 0);
  EXPECT_EQ(peer.framesHeld(), 480);
  EXPECT_TRUE(router_->routing()) << "it writes again once the driver is back";
  EXPECT_EQ(sim->defaultInputDevice(), builtin) << "nothing to take the default for";
}

// --- The switch and the automatic start ---

TEST_F(RouterTest, UserSwitchOutranksTheAutomaticStartAndStop) {
  const auto routingFormat = VirtualMicRouter::routingFormat();
  router().autoEnable(routingFormat);  // a phone connects
  ASSERT_TRUE(router().routing());
  // Switching off by hand sets the user flag, which the automatic start then respects.
  router().setRouting(false, std::nullopt);  // by hand
  EXPECT_TRUE(peer().userDisabled());
  router().setRouting(true, routingFormat);  // by hand again
  EXPECT_TRUE(router().routing());
  // Routing that the user switched on survives a disconnect.
  router().autoDisable();  // the phone disconnects: routing goes on
  EXPECT_TRUE(router().routing());
  router().setRouting(false, std::nullopt);
  router().autoEnable(routingFormat);  // a later connect only logs
  EXPECT_FALSE(router().routing());
  EXPECT_EQ(lines.back(),
            "virtualmic: 自动开启跳过 routing=false 用户关过=true 试过=true 已装=true");
}

TEST_F(RouterTest, AutomaticStartTriesOnceUntilAnAutomaticStop) {
  // The device start fails once, on the writer only.
  sim->injectFailure(Call::start, audio::status::unspecified, writer, 1);
  router().autoEnable(std::nullopt);
  EXPECT_FALSE(router().routing());
  router().autoEnable(std::nullopt);  // not retried
  // A failed automatic attempt is not repeated: only one callback was ever created.
  EXPECT_EQ(callsTo("createIOProc").size(), 1u);
  EXPECT_EQ(lines.back(),
            "virtualmic: 自动开启跳过 routing=false 用户关过=false 试过=true 已装=true");

  // autoDisable only acts while routing; once routing, a stop clears the attempt.
  router().setRouting(true, std::nullopt);
  ASSERT_TRUE(router().routing());
  // An automatic stop while routing clears the attempt flag. That lets the next connection start
  // again, which creates the third callback.
  router().autoDisable();
  EXPECT_FALSE(router().routing());
  EXPECT_FALSE(peer().autoAttempted());
  router().autoEnable(std::nullopt);
  EXPECT_TRUE(router().routing());
  EXPECT_EQ(callsTo("createIOProc").size(), 3u);
}

TEST_F(RouterTest, AutomaticStartNeedsTheMicrophone) {
  sim->removeDevice(microphone);
  // Without the microphone the driver counts as not installed. No attempt is made or recorded, so
  // the automatic start can still happen once the microphone appears.
  router().autoEnable(std::nullopt);
  EXPECT_FALSE(router().routing());
  EXPECT_FALSE(peer().autoAttempted());
  EXPECT_EQ(lines.back(),
            "virtualmic: 自动开启跳过 routing=false 用户关过=false 试过=false 已装=false");
  EXPECT_TRUE(callsTo("createIOProc").empty());
}

TEST_F(RouterTest, RoutingChangesAreAnnouncedOnTheMainQueue) {
  int announcements = 0;
  router().addObserver([&] { ++announcements; });
  router().setRouting(true, std::nullopt);
  // The announcement waits on the main queue until the dispatcher runs.
  EXPECT_EQ(announcements, 0);
  dispatcher->runUntilIdle();
  EXPECT_EQ(announcements, 1);
  // Requesting the state that is already set announces nothing. Only the stop counts, bringing the
  // total to 2.
  router().setRouting(true, std::nullopt);  // no change
  router().autoDisable();
  dispatcher->runUntilIdle();
  EXPECT_EQ(announcements, 2);
}

TEST_F(RouterTest, AnObserverRemovedBeforeTheAnnouncementRunsIsNotCalled) {
  int first = 0;
  int second = 0;
  const auto id = router().addObserver([&] { ++first; });
  router().addObserver([&] { ++second; });
  router().setRouting(true, std::nullopt);
  // The check for removal happens when the queued announcement runs, not when it is queued.
  router().removeObserver(id);  // the announcement waits on the main queue
  dispatcher->runUntilIdle();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST_F(RouterTest, WorkOffTheMainQueueStopsWhereQueueChecksAreBuiltIn) {
  if (!ORVANTA_QUEUE_CHECKS_ENABLED) GTEST_SKIP() << "queue checks are compiled out";
  // The death tests run work on other queues and threads, so gtest's threadsafe style re-runs the
  // test in a child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  router().setRouting(true, VirtualMicRouter::routingFormat());
  const auto chunk = routingChunk(480, 0.5f);
  const std::pair<std::string, std::function<void(VirtualMicRouter&)>> operations[] = {
      {"feed", [&](VirtualMicRouter& r) { r.feed(chunk, VirtualMicRouter::routingFormat()); }},
      {"setRouting", [](VirtualMicRouter& r) { r.setRouting(false, std::nullopt); }},
      {"autoEnable", [](VirtualMicRouter& r) { r.autoEnable(std::nullopt); }},
      {"statusText", [](VirtualMicRouter& r) { r.statusText(); }},
  };
  auto elsewhere = dispatcher->makeQueue("orvanta.elsewhere");
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.first);
    // Each operation run from another queue must abort with a message that names the method and
    // the main queue.
    EXPECT_DEATH(
        {
          elsewhere->async([&] { operation.second(router()); });
          dispatcher->runUntilIdle();
        },
        "VirtualMicRouter::" + operation.first + ".* must run on queue \"main\"");
  }
  // Nor may the audio thread feed it: only the render callback runs there.
  EXPECT_DEATH(std::thread([&] { operations[0].second(router()); }).join(),
               "VirtualMicRouter::feed.* must run on queue \"main\"");
}

// --- Feeding ---

TEST_F(RouterTest, ChunksInTheRoutingFormatComeOutOfTheMicrophoneUnchanged) {
  router().setRouting(true, VirtualMicRouter::routingFormat());
  std::vector<float> planar(2 * 480);
  // Left samples are i/1000 for i from 0 to 479, so the peak is 0.479. The right channel is their
  // negation.
  for (int i = 0; i < 480; ++i) {
    planar[std::size_t(i)] = float(i) / 1000.0f;
    planar[std::size_t(480 + i)] = -float(i) / 1000.0f;
  }
  router().feed(bytesOf(planar), VirtualMicRouter::routingFormat());
  // A chunk that is already in the routing format needs no converter, so no rebuild line appears.
  EXPECT_TRUE(linesWith("转换器按真实源格式重建").empty());
  EXPECT_FLOAT_EQ(peer().peakLevel(), 0.479f);
  ASSERT_TRUE(sim->pump(writer, 480));
  const auto looped = sim->takeInput(microphone);
  ASSERT_EQ(looped.size(), 960u);
  for (int i = 0; i < 480; ++i) {
    // After pumping, frame i of the interleaved loopback holds exactly left[i] and right[i].
    ASSERT_EQ(looped[std::size_t(2 * i)], planar[std::size_t(i)]);
    ASSERT_EQ(looped[std::size_t(2 * i + 1)], planar[std::size_t(480 + i)]);
  }
}

TEST_F(RouterTest, PhoneFormatRebuildsTheConverterOnceAndKeepsIt) {
  router().setRouting(true, VirtualMicRouter::routingFormat());
  const auto phone = format(CommonFormat::int16, 48'000, 1, true);
  // 16,384 / 32,768 = 0.5. The 960 mono frames at 48 kHz stay 960 device frames per chunk.
  std::vector<std::int16_t> samples(960, 16'384);  // 0.5
  router().feed(bytesOf(samples), phone);
  const PCMConverter* converter = peer().converter();
  for (int i = 0; i < 10; ++i) router().feed(bytesOf(samples), phone);
  // The same converter object serves every later chunk in the same format.
  EXPECT_EQ(peer().converter(), converter);
  EXPECT_THAT(linesWith("转换器按真实源格式重建"),
              ElementsAre("virtualmic: 转换器按真实源格式重建 src=48000.0Hz/1ch dst=48000.0Hz/2ch "
                          "需要转换=true"));
  EXPECT_NEAR(peer().peakLevel(), 0.5f, 1e-3);
  // 11 chunks of 960 frames are held, which is enough for 4,096 frames to be pumped without
  // running short.
  ASSERT_TRUE(sim->pump(writer, 4'096));
  const auto looped = sim->takeInput(microphone);
  // Mono reaches both channels at full level.
  EXPECT_NEAR(looped[2 * 2'000], 0.5f, 1e-3);
  EXPECT_NEAR(looped[2 * 2'000 + 1], 0.5f, 1e-3);
}

TEST_F(RouterTest, SixteenKilohertzPhoneAudioIsResampledToTheDevice) {
  router().setRouting(true, VirtualMicRouter::routingFormat());
  const auto phone = format(CommonFormat::int16, 16'000, 1, true);
  // 50 × 320 = 16,000 frames at 16 kHz is one second, which becomes about 48,000 frames at 48 kHz.
  // The lower bound allows for frames the resampler is still holding. The ring has room for all of
  // it, so there is no overrun.
  for (int chunk = 0; chunk < 50; ++chunk) {  // one second in 20 ms chunks
    std::vector<std::int16_t> samples(320);
    for (int i = 0; i < 320; ++i) {
      samples[std::size_t(i)] = std::int16_t(std::lround(
          16'000.0 * std::sin(2 * std::numbers::pi * 1'000.0 * (chunk * 320 + i) / 16'000.0)));
    }
    router().feed(bytesOf(samples), phone);
  }
  EXPECT_GT(peer().framesHeld(), 47'500);
  EXPECT_LE(peer().framesHeld(), 48'000);
  EXPECT_EQ(peer().overrun(), 0);
}

TEST_F(RouterTest, PhoneAudioInChunksComesOutAsOneCleanSine) {
  // A 16 kHz sine in 20 ms chunks, read out as fed, the ring never short and never too full:
  // the converter carries its state from one chunk to the next.
  router().setRouting(true, VirtualMicRouter::routingFormat());
  const auto phone = format(CommonFormat::int16, 16'000, 1, true);
  auto chunk = [&](int k) {
    std::vector<std::int16_t> samples(320);
    for (int i = 0; i < 320; ++i) {
      samples[std::size_t(i)] = std::int16_t(std::lround(
          16'000.0 * std::sin(2 * std::numbers::pi * 1'000.0 * (k * 320 + i) / 16'000.0)));
    }
    return bytesOf(samples);
  };
  // Three chunks (about 2,880 device frames) go in before any pump. After that, each feed of about
  // 960 frames is matched by a pump of 960, so the ring never runs dry or fills up.
  for (int k = 0; k < 3; ++k) router().feed(chunk(k), phone);
  for (int k = 3; k < 50; ++k) {
    router().feed(chunk(k), phone);
    ASSERT_TRUE(sim->pump(writer, 960));
  }
  EXPECT_EQ(peer().underrun(), 0);
  EXPECT_EQ(peer().skipped(), 0);
  EXPECT_EQ(peer().overrun(), 0);
  const auto left = test::channelOf(sim->takeInput(microphone), 2, 0);
  // 47 pumps of 960 frames each.
  ASSERT_EQ(left.size(), 47u * 960);
  // The first 1,000 frames, where the resampler starts up, are left out of the fit. The expected
  // amplitude is 16,000 / 32,767, about 0.488.
  const std::vector<float> steady(left.begin() + 1'000, left.end());
  const test::SineFit fit = test::fitSine(steady, 1'000, 48'000);
  EXPECT_NEAR(fit.amplitude, 16'000.0 / 32'767, 0.005);
  EXPECT_LT(fit.maxResidual, 0.01);
}

TEST_F(RouterTest, OnlyWhatTheRingCanTakeIsConvertedAndTheRestCountsAsOverrun) {
  // Each chunk is quiet (0.25) as far as the ring has room for it and loud (0.75) beyond: the
  // loud part is never converted (the peak shows what reached the ring) and counts as overrun,
  // in the device's frames.
  struct Case {
    const char* name;
    AudioFormat format;
    std::size_t heldBefore;  // device frames already waiting
    std::size_t frames;      // the chunk's
    std::size_t room;        // the chunk's frames that fit
    std::int64_t cut;        // device frames counted as overrun for the rest
    bool written = true;     // false: what fitted made no output yet (the resampler keeps it)
  };
  // The ring holds 48,000 frames. Own format: 50,000 fed, 48,000 fit, 2,000 cut. 16 kHz: 960
  // frames free = 320 source frames, and the other 320 × 3 = 960 are cut. 1 kHz: 1,000 source
  // frames fill 48,000, and 1,000 × 48 are cut. 44.1 kHz with the ring full: 441 frames = 10 ms =
  // 480 cut. One frame free: 3 device frames = 1 source frame, and 639 × 3 = 1,917 are cut.
  const Case cases[] = {
      {"the device's own format", VirtualMicRouter::routingFormat(), 0, 50'000, 48'000, 2'000},
      {"16 kHz int16 mono, nearly full", format(CommonFormat::int16, 16'000, 1, true), 47'040, 640,
       320, 960},
      {"1 kHz int16 mono, 48 times its size", format(CommonFormat::int16, 1'000, 1, true), 0, 2'000,
       1'000, 48'000},
      {"44.1 kHz float stereo, no room", format(CommonFormat::float32, 44'100, 2, true), 48'000,
       441, 0, 480},
      {"16 kHz int16 mono, room for one frame", format(CommonFormat::int16, 16'000, 1, true),
       47'997, 640, 1, 1'917, false},
  };
  router().setRouting(true, VirtualMicRouter::routingFormat());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own empty ring and fresh counts. The overrun bounds below are checked
    // per case.
    ASSERT_TRUE(router().start(VirtualMicRouter::routingFormat()));  // a new, empty ring
    // Fills the ring with quiet routing-format chunks of at most 960 frames, so `peakLevel` stays
    // at 0.25 until the case's own chunk arrives.
    for (std::size_t held = 0; held < c.heldBefore; held += 960) {
      router().feed(routingChunk(std::min<std::size_t>(960, c.heldBefore - held), 0.25f),
                    VirtualMicRouter::routingFormat());
    }
    ASSERT_EQ(peer().framesHeld(), std::int64_t(c.heldBefore));
    std::vector<std::uint8_t> chunk(c.frames * c.format.channelCount() * c.format.bytesPerSample());
    for (std::size_t i = 0; i < c.frames; ++i) {
      test::setFrame(chunk, c.format, c.frames, i, i < c.room ? 0.25 : 0.75);
    }
    const std::int64_t chunksBefore = peer().feedChunks();
    router().feed(chunk, c.format);

    EXPECT_EQ(peer().feedChunks(), chunksBefore + (c.written ? 1 : 0));
    // The peak stays under 0.3 because none of the loud frames past the room were converted.
    EXPECT_LT(peer().peakLevel(), 0.3f);
    // The resampler may keep the last few frames it was given for the next chunk, or hand out
    // a few more than the room it was given: the ring drops those, counted too.
    EXPECT_GE(peer().overrun(), c.cut);
    EXPECT_LE(peer().overrun(), c.cut + 64);
    // The room was used (less what the resampler still holds).
    EXPECT_GE(peer().framesHeld(), 47'000);
    EXPECT_LE(peer().framesHeld(), 48'000);
    EXPECT_THAT(router().statusText(), HasSubstr(fmt::format(" 溢出={} ", peer().overrun())));
  }
}

TEST_F(RouterTest, ACallbackThatFellBehindSkipsToTheNewestAudio) {
  // 200 ms fed while the callback did not run: its next cycle starts 30 ms before the newest
  // frame, and the status text counts what it skipped.
  router().setRouting(true, VirtualMicRouter::routingFormat());
  for (int k = 0; k < 10; ++k) {
    // Chunk k holds 0.1 × (k + 1), so the chunks go from 0.1 up to 1.0, 9,600 frames in all.
    router().feed(routingChunk(960, 0.1f * float(k + 1)), VirtualMicRouter::routingFormat());
  }
  ASSERT_TRUE(sim->pump(writer, 1'024));
  // The cycle keeps only the newest 1,440 frames (30 ms at 48 kHz) and skips 9,600 − 1,440 =
  // 8,160. It then plays 1,024 of them, leaving 416.
  EXPECT_EQ(peer().skipped(), 9'600 - 1'440);
  EXPECT_EQ(peer().framesHeld(), 1'440 - 1'024);
  EXPECT_EQ(peer().underrun(), 0);
  const auto looped = test::channelOf(sim->takeInput(microphone), 2, 0);
  ASSERT_EQ(looped.size(), 1'024u);
  // The 1,440 kept frames begin halfway into the chunk holding 0.9.
  EXPECT_FLOAT_EQ(looped.front(), 0.9f);  // the last 480 frames of chunk 9
  EXPECT_FLOAT_EQ(looped[480], 1.0f);     // then chunk 10
  EXPECT_THAT(router().statusText(), HasSubstr(" 延迟丢弃=8160"));

  // From there on, a callback that keeps pace skips nothing, even when each chunk is 100 ms
  // long as the demo tone's are (more than 100 ms are then in the ring as a cycle starts).
  for (int k = 0; k < 20; ++k) {
    router().feed(routingChunk(4'800, 0.5f), VirtualMicRouter::routingFormat());
    while (peer().framesHeld() >= 1'024) ASSERT_TRUE(sim->pump(writer, 1'024));
  }
  EXPECT_EQ(peer().skipped(), 8'160);
  EXPECT_EQ(peer().underrun(), 0);
}

TEST_F(RouterTest, UnconvertibleChunksAreWrittenOnlyWhenFloat) {
  router().setRouting(true, VirtualMicRouter::routingFormat());
  // More channels than the converter takes.
  const auto wideInt = format(CommonFormat::int16, 48'000, 72, true);
  // 72 × 2 × 10 bytes is 10 frames of 72 int16 samples. The converter does not accept that many
  // channels, so the chunk is dropped, logged once and counted.
  router().feed(std::vector<std::uint8_t>(72 * 2 * 10, 1), wideInt);
  EXPECT_EQ(peer().droppedChunks(), 1);
  EXPECT_EQ(peer().framesHeld(), 0);
  EXPECT_THAT(linesWith("需要转换=false"), testing::SizeIs(1));
  EXPECT_THAT(linesWith("virtualmic: feed 早退 无法转换 src=72 ch, 48000 Hz, Int16, inter"),
              testing::SizeIs(1));

  const auto wideFloat = format(CommonFormat::float32, 48'000, 72, true);
  std::vector<float> frames(72 * 10, 0.0f);
  for (int f = 0; f < 10; ++f) {
    frames[std::size_t(72 * f)] = 0.1f;
    frames[std::size_t(72 * f + 1)] = 0.2f;
  }
  // Float samples go into the ring without a converter. Each frame's first two channels reach the
  // device's left and right channels, and the drop count stays at 1.
  router().feed(bytesOf(frames), wideFloat);
  EXPECT_EQ(peer().droppedChunks(), 1);
  EXPECT_EQ(peer().framesHeld(), 10);
  ASSERT_TRUE(sim->pump(writer, 10));
  const auto looped = sim->takeInput(microphone);
  EXPECT_EQ(looped[0], 0.1f);
  EXPECT_EQ(looped[1], 0.2f);
  EXPECT_THAT(router().statusText(), HasSubstr(" 丢弃块=1"));
}

TEST_F(RouterTest, PeriodicFeedLineOnThe1stAnd201stChunk) {
  router().setRouting(true, VirtualMicRouter::routingFormat());
  // Each chunk is 10 frames × 2 channels × 4 bytes = 80 B. With no pumping, 201 chunks leave 2,010
  // frames held. Lines appear for the 1st and 201st chunks only.
  for (int i = 0; i < 201; ++i) {
    router().feed(routingChunk(10, 0.1f), VirtualMicRouter::routingFormat());
  }
  EXPECT_THAT(linesWith("virtualmic: 已写入 "),
              ElementsAre("virtualmic: 已写入 1 块 块大小=80B 缓冲帧=10 欠载=0 溢出=0",
                          "virtualmic: 已写入 201 块 块大小=80B 缓冲帧=2010 欠载=0 溢出=0"));
  // A new start counts from the beginning again.
  ASSERT_TRUE(router().start(VirtualMicRouter::routingFormat()));
  router().feed(routingChunk(10, 0.1f), VirtualMicRouter::routingFormat());
  // After the restart the chunk count begins again, so the next chunk is a "1st" once more and
  // logs a third line.
  EXPECT_EQ(linesWith("virtualmic: 已写入 ").size(), 3u);
}

TEST_F(RouterTest, OnlyTheFirstFiveEarlyExitsAreLogged) {
  for (int i = 0; i < 6; ++i) {
    // Before routing there is no ring or target, so each feed exits early. Only the first five
    // early exits are logged.
    router().feed(routingChunk(10, 0.1f), VirtualMicRouter::routingFormat());
  }
  EXPECT_THAT(linesWith("virtualmic: feed 早退"), testing::SizeIs(5));
  EXPECT_EQ(linesWith("virtualmic: feed 早退").front(),
            "virtualmic: feed 早退 routing=false ring=false target=false");
  // Later early exits of another kind stay silent too.
  router().setRouting(true, VirtualMicRouter::routingFormat());
  // Three bytes are not a whole frame, so the chunk fails for a different reason. That early exit
  // still counts against the same limit of five.
  router().feed(std::vector<std::uint8_t>(3, 0), VirtualMicRouter::routingFormat());
  EXPECT_THAT(linesWith("virtualmic: feed 早退"), testing::SizeIs(5));
}

TEST_F(RouterTest, EarlyExitLinesNameTheirCause) {
  router().setRouting(true, VirtualMicRouter::routingFormat());
  router().feed(std::vector<std::uint8_t>(3, 0), VirtualMicRouter::routingFormat());
  EXPECT_EQ(lines.back(), "virtualmic: feed 早退 makeBuffer 失败 bytes=3");
}

TEST_F(RouterTest, StatusText) {
  EXPECT_EQ(router().statusText(),
            "路由=false 写入块=0 峰值=0.000 IOProc=false 欠载=0 溢出=0 缓冲帧=0 "
            "默认输入已接管=false 驱动已装=true 丢弃块=0 延迟丢弃=0");
  router().setRouting(true, VirtualMicRouter::routingFormat());
  router().feed(routingChunk(300, 0.25f), VirtualMicRouter::routingFormat());
  // 300 frames were fed and 512 pumped, so the last 212 frames were missing (underrun 212) and
  // nothing is left in the ring.
  ASSERT_TRUE(sim->pump(writer, 512));  // 212 short
  EXPECT_EQ(router().statusText(),
            "路由=true 写入块=1 峰值=0.250 IOProc=true 欠载=212 溢出=0 缓冲帧=0 "
            "默认输入已接管=true 驱动已装=true 丢弃块=0 延迟丢弃=0");
}

}  // namespace
}  // namespace orvanta
