// The PulseAudio backend against a private server that this binary starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <numbers>
#include <thread>

#include "platform/audio/pulse_audio_system.h"
#include "test_support/audio_signal.h"
#include "test_support/eventually.h"
#include "test_support/pulse_system_test.h"

namespace orvanta::audio {
namespace {

using namespace std::chrono_literals;

using test::eventually;
using test::server;

// Fixture for tests against the running server, driving the backend in `audio`. Every module
// loaded through `load` has its index kept in `loaded` so TearDown can remove it; tests that
// restart the server clear `loaded`, because those indexes belonged to the old server.
class PulseTest : public test::PulseSystemTest {
 protected:
  // The backend goes first; the recorded modules are then unloaded through pactl as another
  // client, so the next test meets a server without this test's devices.
  void TearDown() override {
    audio.reset();
    for (std::uint32_t index : loaded) server().pactl({"unload-module", std::to_string(index)});
  }

  // Loads a module through the backend and waits until the device it makes is known.
  DeviceID load(const std::string& module, const std::string& argument, const std::string& uid) {
    // The index is kept even when a later expectation fails, so TearDown still unloads whatever
    // did get loaded.
    std::uint32_t index = 0;
    EXPECT_EQ(audio->loadModule(module, argument, index), status::ok);
    loaded.push_back(index);
    // The server announces a new device after loadModule returns, so the lookup is polled until
    // the UID is known.
    EXPECT_TRUE(eventually([&] { return audio->deviceForUID(uid).has_value(); })) << uid;
    // A device that never appeared yields kNoDevice rather than throwing; the failed expectation
    // above has already been recorded.
    return audio->deviceForUID(uid).value_or(kNoDevice);
  }

  // A source both servers can make: a remapped source over a null sink's monitor.
  DeviceID loadSource(const std::string& name) {
    // For name "test.source.a" this loads sink "test.source.a.sink", then remaps its monitor
    // "test.source.a.sink.monitor" into source "test.source.a", whose device is returned.
    load("module-null-sink", "sink_name=" + name + ".sink", name + ".sink");
    return load("module-remap-source", "source_name=" + name + " master=" + name + ".sink.monitor",
                name);
  }

  // Module indexes in load order; TearDown unloads them, and tests read back() for the one just
  // loaded.
  std::vector<std::uint32_t> loaded;
};

TEST_F(PulseTest, SinksAndSourcesAreDevices) {
  const DeviceID sink = load("module-null-sink",
                             "sink_name=test.lookup rate=44100 channels=1 "
                             "sink_properties='device.description=\"Lookup Sink\" test.key=value'",
                             "test.lookup");
  // The name comes from the device.description property set in sink_properties, not from
  // sink_name, which is the UID.
  EXPECT_EQ(audio->deviceName(sink), "Lookup Sink");
  EXPECT_EQ(audio->deviceUID(sink), "test.lookup");
  // Arbitrary properties are readable, and a missing key is nullopt rather than an empty string.
  EXPECT_EQ(audio->deviceProperty(sink, "test.key"), "value");
  EXPECT_EQ(audio->deviceProperty(sink, "no.such.key"), std::nullopt);
  // A sink has one output stream and no input stream; its monitor, below, is the reverse.
  EXPECT_EQ(audio->streamCount(sink, Scope::output), 1u);
  EXPECT_EQ(audio->streamCount(sink, Scope::input), 0u);
  // The rate and channel count follow the module arguments; samples are interleaved floats, so one
  // channel gives 1 × 4 = 4 bytes per frame.
  const auto format = audio->streamFormat(sink, Scope::output);
  ASSERT_TRUE(format);
  EXPECT_EQ(format->sampleRate, 44'100);
  EXPECT_EQ(format->channelsPerFrame, 1u);
  EXPECT_TRUE(format->isFloat);
  EXPECT_FALSE(format->isNonInterleaved);
  EXPECT_EQ(format->bytesPerFrame, 4u);
  EXPECT_EQ(audio->streamFormat(sink, Scope::input), std::nullopt);

  // Its monitor is a source (announced by the server separately).
  ASSERT_TRUE(eventually([&] { return audio->deviceForUID("test.lookup.monitor").has_value(); }));
  // The monitor is a separate source device with its own number and the UID "<sink>.monitor".
  const auto monitor = audio->deviceForUID("test.lookup.monitor");
  EXPECT_EQ(audio->streamCount(*monitor, Scope::input), 1u);
  EXPECT_EQ(audio->streamCount(*monitor, Scope::output), 0u);
  const auto devices = audio->devices();
  ASSERT_TRUE(devices);
  EXPECT_NE(std::find(devices->begin(), devices->end(), sink), devices->end());
  EXPECT_NE(std::find(devices->begin(), devices->end(), *monitor), devices->end());

  // Unknown UIDs and unknown device numbers answer nullopt instead of failing.
  EXPECT_EQ(audio->deviceForUID("no.such.device"), std::nullopt);
  EXPECT_EQ(audio->deviceName(9'999), std::nullopt);
}

// The sample rate is the sink's own and cannot change, while the buffer size is a backend setting
// that can.
TEST_F(PulseTest, RateIsFixedAndBufferSizeIsTheBackendsOwn) {
  const DeviceID sink =
      load("module-null-sink", "sink_name=test.rate rate=44100 channels=2", "test.rate");
  EXPECT_EQ(audio->nominalSampleRate(sink), 44'100.0);
  // Asking for any other rate is unsupported; asking for the current rate succeeds and changes
  // nothing.
  EXPECT_EQ(audio->setNominalSampleRate(sink, 48'000), status::unsupported);
  EXPECT_EQ(audio->setNominalSampleRate(sink, 44'100), status::ok);
  EXPECT_EQ(audio->nominalSampleRate(sink), 44'100.0);

  // The default buffer is 10 ms of frames: 44,100 × 0.01 = 441.
  EXPECT_EQ(audio->bufferFrameSize(sink), 441u);  // 10 ms
  EXPECT_EQ(audio->setBufferFrameSize(sink, 1'024), status::ok);
  EXPECT_EQ(audio->bufferFrameSize(sink), 1'024u);
  // Four frames is refused as illegalValue, and an unknown device as badDevice.
  EXPECT_EQ(audio->setBufferFrameSize(sink, 4), status::illegalValue);
  EXPECT_EQ(audio->setBufferFrameSize(9'999, 1'024), status::badDevice);
}

// A device number belongs to its UID: once the device goes its number answers nothing, and the
// same name gets the same number when it returns.
TEST_F(PulseTest, DeviceNumbersStayWithTheirNames) {
  std::uint32_t index = 0;
  ASSERT_EQ(audio->loadModule("module-null-sink", "sink_name=test.again", index), status::ok);
  ASSERT_TRUE(eventually([&] { return audio->deviceForUID("test.again").has_value(); }));
  const DeviceID first = *audio->deviceForUID("test.again");
  const auto modules = audio->modules();
  ASSERT_TRUE(modules);
  // The module list reports the loaded module with exactly the index, name and argument it was
  // loaded with.
  EXPECT_NE(std::find_if(modules->begin(), modules->end(),
                         [&](const ModuleInfo& m) {
                           return m.index == index && m.name == "module-null-sink" &&
                                  m.argument == "sink_name=test.again";
                         }),
            modules->end());

  ASSERT_EQ(audio->unloadModule(index), status::ok);
  ASSERT_TRUE(eventually([&] { return !audio->deviceForUID("test.again").has_value(); }));
  // Once the sink is gone, its old number answers nothing at all.
  EXPECT_EQ(audio->deviceName(first), std::nullopt);
  // Unloading an index that no longer exists reports unspecified.
  EXPECT_EQ(audio->unloadModule(index), status::unspecified);

  // Reloading under the same sink_name gives back the first number, not a fresh one.
  EXPECT_EQ(load("module-null-sink", "sink_name=test.again", "test.again"), first);
}

TEST_F(PulseTest, DefaultInputCanBeSetAndReadBack) {
  const DeviceID a = loadSource("test.source.a");
  const DeviceID b = loadSource("test.source.b");
  // Two remapped sources are used because the default input must be a source.
  ASSERT_EQ(audio->setDefaultInputDevice(a), status::ok);
  EXPECT_EQ(audio->defaultInputDevice(), a);
  ASSERT_EQ(audio->setDefaultInputDevice(b), status::ok);
  EXPECT_EQ(audio->defaultInputDevice(), b);
  // pipewire-pulse hands the choice to the session manager, which applies it a moment later.
  EXPECT_TRUE(eventually([&] { return server().defaultSource() == "test.source.b"; }));

  // Another client's change reaches the lookups.
  ASSERT_EQ(server().pactl({"set-default-source", "test.source.a"}).exitCode, 0);
  // A change made by another client reaches the backend's lookup through server events, so it is
  // polled.
  EXPECT_TRUE(eventually([&] { return audio->defaultInputDevice() == a; }));

  const DeviceID sink = load("module-null-sink", "sink_name=test.out", "test.out");
  // A sink cannot be the default input; the backend refuses it with badDevice.
  EXPECT_EQ(audio->setDefaultInputDevice(sink), status::badDevice);
  ASSERT_EQ(server().pactl({"set-default-sink", "test.out"}).exitCode, 0);
  EXPECT_TRUE(eventually([&] { return audio->defaultOutputDevice() == sink; }));
}

// An observer must hear of every kind of change, the server leaving and returning included.
TEST_F(PulseTest, ServerObserversHearOfEveryComingAndGoing) {
  std::atomic<int> news{0};
  const ServerObserverId observer = audio->addServerObserver([&] { ++news; });
  loadSource("test.news.a");
  loadSource("test.news.b");
  load("module-null-sink", "sink_name=test.news.out", "test.news.out");
  ASSERT_EQ(server().pactl({"set-default-source", "test.news.a"}).exitCode, 0);
  ASSERT_TRUE(eventually([&] { return server().defaultSource() == "test.news.a"; }));
  std::string module;
  struct Case {
    const char* name;
    std::function<void()> step;
  };
  // The steps run in this order: "a device goes" unloads the module that "a device comes" loaded,
  // and "it comes back" needs the kill before it.
  const Case cases[] = {
      {"a device comes",
       [&] {
         module = server().pactlLine({"load-module", "module-null-sink", "sink_name=test.news.c"});
       }},
      {"a device goes",
       [&] {
         server().pactl({"unload-module", module});
       }},
      {"the default input changes",
       [&] {
         server().pactl({"set-default-source", "test.news.b"});
       }},
      {"the default output changes",
       [&] {
         server().pactl({"set-default-sink", "test.news.out"});
       }},
      {"the server goes", [&] { server().kill(); }},
      {"it comes back", [&] { ASSERT_TRUE(server().restart()) << server().output(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier news may still come in: the count is taken once they have.
    int before = news.load();
    // The count is settled first: it waits until 300 ms pass with no news, restarting the window
    // whenever the count moves. News at 250 ms, for example, pushes the end to 550 ms, so late
    // news from the previous step is not credited to this one.
    for (auto quiet = std::chrono::steady_clock::now() + 300ms;
         std::chrono::steady_clock::now() < quiet;) {
      std::this_thread::sleep_for(20ms);
      if (news.load() != before) {
        before = news.load();
        quiet = std::chrono::steady_clock::now() + 300ms;
      }
    }
    c.step();
    // Each step must raise the count above the settled value.
    EXPECT_TRUE(eventually([&] { return news.load() > before; }));
  }
  audio->removeServerObserver(observer);
  // The last step restarted the server; the test waits until the backend is connected again before
  // the fixture tears down.
  ASSERT_TRUE(audio->waitUntilReady(test::kPatience));
  loaded.clear();  // the old server's numbers
}

// A playback callback that writes a sine (the second channel, if any, inverted), keeping its
// phase between cycles.
struct SineWriter {
  // Fields are set before the callback starts and are read on the audio thread; only calls and
  // unexpected are touched by both sides, so only those are atomic.
  double frequency = 1'000;
  double rate = 48'000;
  float amplitude = 0.5f;
  std::uint32_t channels = 2;
  // Absolute frame count, so the phase carries across calls and the sine has no seam where one
  // buffer ends and the next begins.
  std::uint64_t frame = 0;
  std::atomic<int> calls{0};
  std::atomic<int> unexpected{0};

  // Playback only: a non-null input, or any output other than one interleaved buffer with
  // `channels` channels, is counted as unexpected and left unwritten.
  static void proc(const AudioBufferList* input, AudioBufferList* output, void* context) {
    auto* self = static_cast<SineWriter*>(context);
    const std::uint32_t channels = self->channels;
    if (input != nullptr || output == nullptr || output->numberBuffers != 1 ||
        output->buffers[0].numberChannels != channels) {
      self->unexpected.fetch_add(1);
      return;
    }
    auto* out = static_cast<float*>(output->buffers[0].data);
    // Four bytes per float sample; 3,840 bytes in stereo give 3,840 / (4 × 2) = 480 frames.
    const std::uint32_t frames = output->buffers[0].dataByteSize / (4 * channels);
    for (std::uint32_t i = 0; i < frames; ++i, ++self->frame) {
      // At 1,000 Hz and 48,000 Hz one period spans 48 frames, and frame 12 lands on the peak, 0.5.
      const float v = self->amplitude * float(std::sin(2 * std::numbers::pi * self->frequency *
                                                       double(self->frame) / self->rate));
      out[channels * i] = v;
      // The second channel carries the negated sine, so a swapped or copied channel would still
      // show up as a wrong sign.
      if (channels > 1) out[channels * i + 1] = -v;
    }
    self->calls.fetch_add(1);
  }
};

TEST_F(PulseTest, PlaybackCallbackFillsTheSink) {
  const DeviceID sink =
      load("module-null-sink", "sink_name=test.play rate=48000 channels=2", "test.play");
  test::PulseRecorder recorder(server().server(), "test.play.monitor", 48'000, 2);
  ASSERT_TRUE(recorder.ok()) << recorder.error();

  SineWriter writer;
  IOProcID id = kNoIOProc;
  ASSERT_EQ(audio->createIOProc(sink, &SineWriter::proc, &writer, id), status::ok);
  ASSERT_NE(id, kNoIOProc);
  ASSERT_EQ(audio->start(sink, id), status::ok);
  // Over 48,000 recorded frames is more than one second at 48 kHz, enough for the analysis below.
  ASSERT_TRUE(eventually([&] { return recorder.frames() > 48'000; }));
  ASSERT_EQ(audio->stop(sink, id), status::ok);
  recorder.stop();
  EXPECT_EQ(audio->destroyIOProc(sink, id), status::ok);
  EXPECT_EQ(writer.unexpected, 0);

  const auto samples = recorder.samples();
  const auto left = test::channelOf(samples, 2, 0);
  const auto right = test::channelOf(samples, 2, 1);
  // Measured in 50 ms windows: the median ignores a gap while the stream starts up.
  const auto frequency = [](std::span<const float> w) { return test::frequencyOf(w, 48'000); };
  const auto amplitude = [](std::span<const float> w) { return test::sineAmplitudeOf(w); };
  // Windows of 2,400 frames are 50 ms at 48 kHz; only audio above 0.1 counts, which drops the
  // silence before the stream starts.
  const auto loud = test::loudPart(left, 0.1f, 2'400);
  // At least half a second of loud signal must remain: 24,000 frames.
  ASSERT_GT(loud.size(), 24'000u);
  // The median frequency must lie within 1 Hz of 1,000 and the median amplitude within 0.01 of the
  // writer's 0.5.
  EXPECT_NEAR(test::medianOverWindows(loud, 2'400, frequency), 1'000, 1);
  EXPECT_NEAR(test::medianOverWindows(loud, 2'400, amplitude), 0.5, 0.01);
  // Negation leaves the amplitude unchanged, so the right channel is held to the same 0.5.
  EXPECT_NEAR(test::medianOverWindows(test::loudPart(right, 0.1f, 2'400), 2'400, amplitude), 0.5,
              0.01);
}

// A record callback that keeps what it gets in a fixed array.
struct Capture {
  // One second of mono audio at 48 kHz; the array is allocated up front, so the callback never
  // allocates.
  static constexpr std::size_t kCapacity = 48'000;
  std::vector<float> samples = std::vector<float>(kCapacity);
  std::atomic<std::size_t> size{0};
  std::atomic<int> unexpected{0};

  static void proc(const AudioBufferList* input, AudioBufferList* output, void* context) {
    auto* self = static_cast<Capture*>(context);
    // Record only: an output buffer, a missing input, or anything other than one mono buffer
    // counts as unexpected.
    if (output != nullptr || input == nullptr || input->numberBuffers != 1 ||
        input->buffers[0].numberChannels != 1) {
      self->unexpected.fetch_add(1);
      return;
    }
    const auto* in = static_cast<const float*>(input->buffers[0].data);
    // Mono floats: dataByteSize / 4 samples.
    const std::size_t n = input->buffers[0].dataByteSize / 4;
    std::size_t at = self->size.load(std::memory_order_relaxed);
    // Copying stops at kCapacity, and the rest of the buffer is dropped.
    for (std::size_t i = 0; i < n && at < kCapacity; ++i) self->samples[at++] = in[i];
    // The release store publishes the samples written before it to a reader that sees the new
    // size.
    self->size.store(at, std::memory_order_release);
  }
};

TEST_F(PulseTest, RecordCallbackReadsTheSource) {
  // A 440 Hz sine played into a mono sink, recorded from its monitor.
  const DeviceID sink =
      load("module-null-sink", "sink_name=test.sine rate=48000 channels=1", "test.sine");
  ASSERT_TRUE(eventually([&] { return audio->deviceForUID("test.sine.monitor").has_value(); }));
  const DeviceID source = *audio->deviceForUID("test.sine.monitor");
  SineWriter writer;
  writer.frequency = 440;
  writer.channels = 1;
  IOProcID writerID = kNoIOProc;
  ASSERT_EQ(audio->createIOProc(sink, &SineWriter::proc, &writer, writerID), status::ok);
  ASSERT_EQ(audio->start(sink, writerID), status::ok);

  Capture capture;
  IOProcID id = kNoIOProc;
  ASSERT_EQ(audio->createIOProc(source, &Capture::proc, &capture, id), status::ok);
  ASSERT_EQ(audio->start(source, id), status::ok);
  // The capture is full after one second of 48,000 samples.
  ASSERT_TRUE(eventually([&] { return capture.size.load() == Capture::kCapacity; }));
  ASSERT_EQ(audio->destroyIOProc(source, id), status::ok);  // stops it too
  ASSERT_EQ(audio->destroyIOProc(sink, writerID), status::ok);
  EXPECT_EQ(capture.unexpected, 0);
  EXPECT_EQ(writer.unexpected, 0);
  // The loud part: the monitor may start before the sine reaches it.
  const auto loud = test::loudPart(capture.samples, 0.1f, 2'400);
  ASSERT_GT(loud.size(), 24'000u);
  EXPECT_NEAR(
      test::medianOverWindows(
          loud, 2'400, [](std::span<const float> w) { return test::frequencyOf(w, 48'000); }),
      440, 1);
}

// Once stop returns, no cycle may still be running or start afterward.
TEST_F(PulseTest, StopIsSynchronous) {
  const DeviceID sink = load("module-null-sink", "sink_name=test.stop", "test.stop");
  SineWriter writer;
  IOProcID id = kNoIOProc;
  ASSERT_EQ(audio->createIOProc(sink, &SineWriter::proc, &writer, id), status::ok);
  ASSERT_EQ(audio->start(sink, id), status::ok);
  ASSERT_TRUE(eventually([&] { return writer.calls.load() >= 3; }));
  ASSERT_EQ(audio->stop(sink, id), status::ok);
  // Calls are counted only after stop has returned, so a cycle that was already in progress counts
  // before the snapshot.
  const int calls = writer.calls.load();
  std::this_thread::sleep_for(100ms);  // several cycles: none may run
  EXPECT_EQ(writer.calls.load(), calls);

  // It starts again, and is gone once destroyed.
  ASSERT_EQ(audio->start(sink, id), status::ok);
  ASSERT_TRUE(eventually([&] { return writer.calls.load() > calls; }));
  ASSERT_EQ(audio->destroyIOProc(sink, id), status::ok);
  // A destroyed ID is unknown: both start and stop refuse it with badProc.
  EXPECT_EQ(audio->start(sink, id), status::badProc);
  EXPECT_EQ(audio->stop(sink, id), status::badProc);
}

// The same callback is started and stopped three times; each start must reach ten cycles within
// one second.
TEST_F(PulseTest, CallbackOnAnIdleSinkRunsAtOnceEvenRightAfterAStop) {
  // An idle null sink plans its next render up to two seconds ahead; a new callback must not
  // wait for that, neither on the first start nor when restarted at once (as a router restart
  // does).
  const DeviceID sink = load("module-null-sink", "sink_name=test.idle", "test.idle");
  SineWriter writer;
  IOProcID id = kNoIOProc;
  ASSERT_EQ(audio->createIOProc(sink, &SineWriter::proc, &writer, id), status::ok);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int before = writer.calls.load();
    ASSERT_EQ(audio->start(sink, id), status::ok);
    // 10 ms cycles: ten of them well within the second a stalled sink would take.
    EXPECT_TRUE(eventually([&] { return writer.calls.load() >= before + 10; }, 1s));
    ASSERT_EQ(audio->stop(sink, id), status::ok);
  }
  audio->destroyIOProc(sink, id);
}

TEST_F(PulseTest, CallbacksNeedADevice) {
  SineWriter writer;
  IOProcID id = kNoIOProc;
  EXPECT_EQ(audio->createIOProc(9'999, &SineWriter::proc, &writer, id), status::badDevice);
  // A failed create leaves the ID at kNoIOProc.
  EXPECT_EQ(id, kNoIOProc);
  // An unknown ID is badProc even when the device is unknown too.
  EXPECT_EQ(audio->destroyIOProc(9'999, 12'345), status::badProc);
}

// A record callback that keeps the loudest sample it has seen since the last reset.
struct PeakMeter {
  // The peak only grows inside the callback; the test resets it by storing 0.
  std::atomic<float> peak{0};
  std::atomic<int> calls{0};

  static void proc(const AudioBufferList* input, AudioBufferList*, void* context) {
    auto* self = static_cast<PeakMeter*>(context);
    // A call without exactly one input buffer is skipped, and it is not counted in calls.
    if (input == nullptr || input->numberBuffers != 1) return;
    const auto* in = static_cast<const float*>(input->buffers[0].data);
    float peak = self->peak.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < input->buffers[0].dataByteSize / 4; ++i) {
      peak = std::max(peak, std::fabs(in[i]));
    }
    self->peak.store(peak, std::memory_order_relaxed);
    self->calls.fetch_add(1);
  }
};

TEST_F(PulseTest, AfterTheServerRestartsOurModulesAndRunningCallbacksComeBack) {
  // Loaded by us, then unloaded by someone else: gone for good.
  const DeviceID removed = load("module-null-sink", "sink_name=test.removed", "test.removed");
  // The module just loaded is test.removed, and back() is its index; removing it through pactl
  // makes someone else the one who unloaded it.
  ASSERT_EQ(server().pactl({"unload-module", std::to_string(loaded.back())}).exitCode, 0);
  ASSERT_TRUE(eventually([&] { return !audio->deviceForUID("test.removed"); }));
  // Loaded by another client: that client's business.
  ASSERT_EQ(server().pactl({"load-module", "module-null-sink", "sink_name=test.foreign"}).exitCode,
            0);
  ASSERT_TRUE(eventually([&] { return audio->deviceForUID("test.foreign").has_value(); }));
  // Ours.
  const DeviceID sink =
      load("module-null-sink", "sink_name=test.restart rate=48000 channels=2", "test.restart");
  ASSERT_TRUE(eventually([&] { return audio->deviceForUID("test.restart.monitor").has_value(); }));
  const DeviceID monitor = *audio->deviceForUID("test.restart.monitor");

  // A sine into the sink, a meter on its monitor, and a callback stopped before the crash.
  SineWriter writer;
  PeakMeter meter;
  SineWriter stopped;
  IOProcID writerID = kNoIOProc, meterID = kNoIOProc, stoppedID = kNoIOProc;
  ASSERT_EQ(audio->createIOProc(sink, &SineWriter::proc, &writer, writerID), status::ok);
  ASSERT_EQ(audio->createIOProc(monitor, &PeakMeter::proc, &meter, meterID), status::ok);
  ASSERT_EQ(audio->createIOProc(sink, &SineWriter::proc, &stopped, stoppedID), status::ok);
  ASSERT_EQ(audio->start(sink, writerID), status::ok);
  ASSERT_EQ(audio->start(monitor, meterID), status::ok);
  ASSERT_EQ(audio->start(sink, stoppedID), status::ok);
  ASSERT_EQ(audio->stop(sink, stoppedID), status::ok);
  // The peak passes 0.4 only once the writer's 0.5 sine travels through the sink into its monitor.
  ASSERT_TRUE(eventually([&] { return meter.peak.load() > 0.4f; }, 10s));

  server().kill();
  // Every device counts as missing while the server is away.
  ASSERT_TRUE(eventually([&] { return !audio->isReady(); }));
  // While the server is away, lookups answer nothing, even for numbers that were valid a moment
  // ago.
  EXPECT_EQ(audio->deviceForUID("test.restart"), std::nullopt);
  EXPECT_EQ(audio->deviceName(sink), std::nullopt);
  EXPECT_EQ(audio->devices(), std::nullopt);
  EXPECT_EQ(audio->defaultOutputDevice(), std::nullopt);
  IOProcID refused = kNoIOProc;
  // A new callback on a missing device is refused as badDevice, and a module load as notReady.
  EXPECT_EQ(audio->createIOProc(sink, &SineWriter::proc, &writer, refused), status::badDevice);
  std::uint32_t index = 0;
  EXPECT_EQ(audio->loadModule("module-null-sink", "sink_name=test.meanwhile", index),
            status::notReady);
  // Long enough for several attempts to fail and the pause between them to grow.
  std::this_thread::sleep_for(1500ms);

  ASSERT_TRUE(server().restart()) << server().output();
  ASSERT_TRUE(eventually([&] { return audio->isReady(); }, 30s));
  // Our module is back, under the same device numbers.
  ASSERT_TRUE(
      eventually([&] { return audio->deviceForUID("test.restart.monitor").has_value(); }, 10s));
  // After reconnecting, the module the backend loaded itself is back, under the old device
  // numbers.
  EXPECT_EQ(audio->deviceForUID("test.restart"), sink);
  EXPECT_EQ(audio->deviceForUID("test.restart.monitor"), monitor);
  const auto modules = audio->modules();
  ASSERT_TRUE(modules);
  std::vector<std::string> arguments;
  for (const auto& m : *modules) arguments.push_back(m.argument);
  // The backend's own module appears exactly once; the one another client unloaded and the one
  // another client loaded are both absent.
  EXPECT_EQ(std::count(arguments.begin(), arguments.end(),
                       "sink_name=test.restart rate=48000 channels=2"),
            1);
  EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "sink_name=test.removed"), 0);
  EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "sink_name=test.foreign"), 0);
  EXPECT_EQ(audio->deviceForUID("test.removed"), std::nullopt);
  EXPECT_EQ(audio->deviceName(removed), std::nullopt);

  // The two running callbacks run again: the sine goes through the new server's sink into the
  // meter. The stopped one stays stopped.
  const int stoppedCalls = stopped.calls.load();
  // The peak is reset so that only audio played after the restart can pass 0.4.
  meter.peak.store(0);
  const int writerCalls = writer.calls.load();
  EXPECT_TRUE(eventually([&] { return writer.calls.load() > writerCalls + 10; }, 30s));
  EXPECT_TRUE(eventually([&] { return meter.peak.load() > 0.4f; }, 30s));
  // The peak matches the writer's amplitude of 0.5, within 0.01.
  EXPECT_NEAR(meter.peak.load(), 0.5f, 0.01f);
  // A callback that was stopped before the crash is not started again by the reconnect.
  EXPECT_EQ(stopped.calls.load(), stoppedCalls);
  EXPECT_EQ(writer.unexpected.load(), 0);

  // They stop as ever.
  ASSERT_EQ(audio->destroyIOProc(sink, writerID), status::ok);
  ASSERT_EQ(audio->destroyIOProc(monitor, meterID), status::ok);
  ASSERT_EQ(audio->destroyIOProc(sink, stoppedID), status::ok);
  // After destroy, no further writer calls arrive within 100 ms.
  const int after = writer.calls.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(writer.calls.load(), after);
  // Every module on the new server except module-native-protocol-unix is unloaded; that module
  // provides the socket that clients, pactl included, connect through.
  for (const auto& m : *modules) {
    if (m.name != "module-native-protocol-unix") audio->unloadModule(m.index);
  }
  loaded.clear();  // the old server's numbers
}

TEST_F(PulseTest, ARequestInFlightFailsAtOnceWhenTheServerGoesAway) {
  PulseAudioOptions options;
  options.server = server().server();
  // The timeout is long, 90 s, so the check below tells a quick failure from the server's exit
  // apart from the request simply timing out.
  options.timeout = 90s;
  const auto patient = PulseAudioSystem::create(options);
  ASSERT_NE(patient, nullptr);
  ASSERT_TRUE(patient->waitUntilReady(10s));
  // A frozen server leaves the request waiting; then it dies.
  server().freeze();
  auto asked = std::async(std::launch::async, [&] { return patient->modules(); });
  // The pause lets the request reach the server before it is killed.
  std::this_thread::sleep_for(200ms);
  server().kill();
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(asked.get(), std::nullopt);
  // Under 45 s, half the timeout, means the answer came because the connection was lost.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 45s);
  // The server is brought back for the tests that follow.
  ASSERT_TRUE(server().restart()) << server().output();
}

TEST(PulseAudioSystemWithoutServer, AnswersNothingAndRefusesChanges) {
  PulseAudioOptions options;
  // No server can exist at this path, so the backend can never connect.
  options.server = "unix:/nonexistent/orvanta/pa.sock";
  const auto audio = PulseAudioSystem::create(options);
  ASSERT_NE(audio, nullptr);
  // waitUntilReady gives up after its limit and returns false; isReady agrees afterward.
  EXPECT_FALSE(audio->waitUntilReady(5s));
  EXPECT_FALSE(audio->isReady());
  EXPECT_EQ(audio->devices(), std::nullopt);
  EXPECT_EQ(audio->deviceForUID("anything"), std::nullopt);
  EXPECT_EQ(audio->defaultInputDevice(), std::nullopt);
  std::uint32_t index = 0;
  // Without a connection, changes are refused as notReady rather than queued.
  EXPECT_EQ(audio->loadModule("module-null-sink", "", index), status::notReady);
  EXPECT_EQ(audio->modules(), std::nullopt);
}

}  // namespace
}  // namespace orvanta::audio
