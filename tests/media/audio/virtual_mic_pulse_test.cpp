// The microphone driver and the router on a real sound server that this binary starts (PulseAudio
// or pipewire-pulse): what is fed in comes out of "Orvanta Microphone" for any program that
// records it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <thread>

#include "media/audio/virtual_mic_driver.h"
#include "media/audio/virtual_mic_router.h"
#include "platform/audio/pulse_audio_system.h"
#include "test_support/audio_signal.h"
#include "test_support/eventually.h"
#include "test_support/pcm_chunk.h"
#include "test_support/pulse_system_test.h"
#include "test_support/read_file.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using audio::AudioFormat;
using audio::CommonFormat;

using test::eventually;
using test::server;

class VirtualMicPulseTest : public test::PulseSystemTest {
 protected:
  // A source both servers can make: a remapped source named `name` over a null sink's monitor.
  std::optional<audio::DeviceID> loadSource(const std::string& name) {
    std::uint32_t index = 0;
    const std::string sink = "test.master" + std::to_string(++sourcesMade);
    if (audio->loadModule("module-null-sink", "sink_name=" + sink, index) != audio::status::ok ||
        audio->loadModule("module-remap-source",
                          "source_name=" + name + " master=" + sink + ".monitor",
                          index) != audio::status::ok) {
      return std::nullopt;
    }
    std::optional<audio::DeviceID> device;
    eventually([&] { return (device = audio->deviceForUID(name)).has_value(); });
    return device;
  }

  // The module of ours that makes the device `uid`.
  std::optional<audio::ModuleInfo> driverModule(std::string_view uid) {
    for (const auto& m : driverModules()) {
      if (m.argument.find("_name=" + std::string(uid) + " ") != std::string::npos) return m;
    }
    return std::nullopt;
  }

  int sourcesMade = 0;
};

TEST_F(VirtualMicPulseTest, InstallLoadsTheDriversModulesOnce) {
  VirtualMicDriver driver(audio);
  EXPECT_EQ(driver.installedVersion(), std::nullopt);
  ASSERT_TRUE(driver.install()) << server().output();
  ASSERT_EQ(driverModules().size(), 3u);
  const std::pair<std::string_view, std::string_view> expected[] = {
      {VirtualMicDriver::kSilenceUID, VirtualMicDriver::kSilenceArguments},
      {VirtualMicDriver::kWriterUID, VirtualMicDriver::kWriterArguments},
      {VirtualMicDriver::kMicrophoneUID, VirtualMicDriver::kMicrophoneArguments}};
  std::vector<std::uint32_t> indices;
  for (const auto& [uid, arguments] : expected) {
    const auto module = driverModule(uid);
    ASSERT_TRUE(module) << uid;
    EXPECT_EQ(module->argument, arguments);
    indices.push_back(module->index);
  }

  ASSERT_TRUE(driver.install());
  EXPECT_EQ(driverModules().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(driverModule(expected[i].first)->index, indices[i]) << expected[i].first;
  }

  EXPECT_EQ(driver.installedVersion(), "1.0.0");
  const auto microphone = audio->deviceForUID(VirtualMicDriver::kMicrophoneUID);
  ASSERT_TRUE(microphone);
  EXPECT_EQ(audio->deviceName(*microphone), "Orvanta Microphone");
  const auto format = audio->streamFormat(*microphone, audio::Scope::input);
  ASSERT_TRUE(format);
  EXPECT_EQ(format->sampleRate, 48'000);
  EXPECT_EQ(format->channelsPerFrame, 2u);
  const auto writer = audio->deviceForUID(VirtualMicDriver::kWriterUID);
  ASSERT_TRUE(writer);
  EXPECT_EQ(audio->nominalSampleRate(*writer), 48'000);
  EXPECT_EQ(audio->streamCount(*writer, audio::Scope::output), 1u);
  // The server's own view of the sample format (its line: index, name, driver, format, state).
  std::stringstream sources(server().pactl({"list", "short", "sources"}).out);
  std::string line, microphoneLine;
  while (std::getline(sources, line)) {
    if (line.find("\tcom.velmodine.orvanta.microphone.v3\t") != std::string::npos) {
      microphoneLine = line;
    }
  }
  EXPECT_THAT(microphoneLine, testing::HasSubstr("\tfloat32le 2ch 48000Hz\t"));
}

// The README's lines that start with `prefix` (its indented commands), without their indent.
std::vector<std::string> readmeLines(std::string_view prefix) {
  std::vector<std::string> lines;
  std::istringstream readme(
      test::readFile(std::filesystem::path(std::getenv("ORVANTA_SOURCE_DIR")) / "README.md"));
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with(prefix)) lines.push_back(line.substr(4));
  }
  return lines;
}
std::string readmeLine(std::string_view prefix) {
  const auto lines = readmeLines(prefix);
  return lines.size() == 1 ? lines[0] : std::string();
}
// The README's lines for installing the driver by hand: the one statement of them, which
// `make run` (scripts/run-app) runs too.
std::vector<std::string> readmeDriverLines() {
  std::vector<std::string> lines;
  for (std::string& line : readmeLines("    pactl load-module ")) {
    if (line.find("com.velmodine.orvanta.") != std::string::npos) lines.push_back(std::move(line));
  }
  return lines;
}

TEST_F(VirtualMicPulseTest, DriverInstalledByHandWithPactlCountsAsInstalled) {
  // The README's lines, run by a shell as a user runs them, load exactly what install loads.
  const std::vector<std::string> byHandLines = readmeDriverLines();
  ASSERT_EQ(byHandLines.size(), 3u);
  for (const std::string& line : byHandLines) {
    const auto ran = test::daemon::run({"sh", "-c", line}, {"PULSE_SERVER=" + server().server()});
    ASSERT_EQ(ran.exitCode, 0) << line << "\n" << ran.out;
  }
  const auto byHand = driverModules();
  ASSERT_EQ(byHand.size(), 3u);
  VirtualMicDriver driver(audio);
  ASSERT_TRUE(driver.install());
  const auto after = driverModules();
  ASSERT_EQ(after.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(after[i].index, byHand[i].index);

  // And the README's removal takes both away, leaving other modules alone.
  std::uint32_t other = 0;
  ASSERT_EQ(audio->loadModule("module-null-sink", "sink_name=test.other", other),
            audio::status::ok);
  const std::string removal = readmeLine("    pactl list short modules ");
  ASSERT_FALSE(removal.empty());
  const auto removed =
      test::daemon::run({"sh", "-c", removal}, {"PULSE_SERVER=" + server().server()});
  ASSERT_EQ(removed.exitCode, 0) << removal << "\n" << removed.out;
  EXPECT_TRUE(driverModules().empty());
  EXPECT_TRUE(eventually([&] { return !driver.installedVersion().has_value(); }));
  EXPECT_TRUE(eventually([&] { return audio->deviceForUID("test.other").has_value(); }));
}

TEST_F(VirtualMicPulseTest, InstallReplacesAnOlderVersion) {
  std::uint32_t index = 0;
  ASSERT_EQ(audio->loadModule("module-null-sink",
                              "sink_name=com.velmodine.orvanta.writer.v3 "
                              "sink_properties=orvanta.driver.version=0.9",
                              index),
            audio::status::ok);
  ASSERT_EQ(audio->loadModule("module-remap-source",
                              "source_name=com.velmodine.orvanta.microphone.v3 "
                              "master=com.velmodine.orvanta.writer.v3.monitor "
                              "source_properties=orvanta.driver.version=0.9",
                              index),
            audio::status::ok);
  VirtualMicDriver driver(audio);
  ASSERT_TRUE(driver.install());
  EXPECT_EQ(driverModules().size(), 3u);
  EXPECT_EQ(driverModule(VirtualMicDriver::kWriterUID)->argument,
            VirtualMicDriver::kWriterArguments);
  EXPECT_EQ(driverModule(VirtualMicDriver::kMicrophoneUID)->argument,
            VirtualMicDriver::kMicrophoneArguments);
  EXPECT_EQ(driver.installedVersion(), "1.0.0");
}

TEST_F(VirtualMicPulseTest, ADeviceInTheWayFailsTheInstallAndLeavesNothingBehind) {
  // Someone else's device under the microphone's name, even with our version among its
  // properties (a source on PipeWire, which lets it share the name with ours; a sink on
  // PulseAudio, which renames ours). A program recording by name could get it instead of ours.
  std::uint32_t index = 0;
  ASSERT_EQ(audio->loadModule("module-null-sink",
                              "sink_name=com.velmodine.orvanta.microphone.v3 "
                              "sink_properties='media.class=Audio/Source/Virtual "
                              "orvanta.driver.version=1.0.0'",
                              index),
            audio::status::ok);
  const auto blocker = driverModules();
  ASSERT_EQ(blocker.size(), 1u);
  VirtualMicDriver driver(audio);
  EXPECT_FALSE(driver.install());
  const auto left = driverModules();
  ASSERT_EQ(left.size(), 1u);  // the blocker only
  EXPECT_EQ(left[0].index, blocker[0].index);

  ASSERT_EQ(audio->unloadModule(blocker[0].index), audio::status::ok);
  ASSERT_TRUE(eventually([&] { return !audio->deviceForUID(VirtualMicDriver::kMicrophoneUID); }));
  EXPECT_TRUE(driver.install());
  // Ours now, by what made it.
  const auto microphone = audio->deviceForUID(VirtualMicDriver::kMicrophoneUID);
  ASSERT_TRUE(microphone);
  EXPECT_EQ(audio->deviceModule(*microphone),
            driverModule(VirtualMicDriver::kMicrophoneUID)->index);
}

// Chunks of a sine in a phone format, `seconds` long.
std::vector<std::vector<std::uint8_t>> toneChunks(const AudioFormat& f, double frequency,
                                                  double amplitude, double seconds,
                                                  double chunkSeconds) {
  std::vector<std::vector<std::uint8_t>> chunks;
  const auto chunkFrames = std::size_t(f.sampleRate() * chunkSeconds);
  const auto total = std::size_t(f.sampleRate() * seconds);
  for (std::size_t start = 0; start + chunkFrames <= total; start += chunkFrames) {
    std::vector<std::uint8_t> chunk(chunkFrames * f.channelCount() * f.bytesPerSample());
    for (std::size_t i = 0; i < chunkFrames; ++i) {
      const double v = amplitude * std::sin(2 * std::numbers::pi * frequency * double(start + i) /
                                            f.sampleRate());
      test::setFrame(chunk, f, chunkFrames, i, v);
    }
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

TEST_F(VirtualMicPulseTest, FedAudioComesOutOfTheMicrophoneAtTheRightPitchAndLevel) {
  VirtualMicDriver driver(audio);
  ASSERT_TRUE(driver.install()) << server().output();
  // The user's own microphone is the default input before routing.
  const auto userMicrophone = loadSource("test.user.microphone");
  ASSERT_TRUE(userMicrophone);
  ASSERT_EQ(audio->setDefaultInputDevice(*userMicrophone), audio::status::ok);

  std::vector<std::string> lines;
  VirtualMicRouter::Dependencies dependencies;
  dependencies.audio = audio;
  dependencies.log = [&](std::string_view line) { lines.emplace_back(line); };
  VirtualMicRouter router(std::move(dependencies));
  router.autoEnable(VirtualMicRouter::routingFormat());
  ASSERT_TRUE(router.routing()) << testing::PrintToString(lines);
  // On pipewire-pulse the session manager applies a new default a moment later.
  EXPECT_TRUE(eventually([&] { return defaultSource() == VirtualMicDriver::kMicrophoneUID; }));

  struct Case {
    const char* name;
    AudioFormat format;
    double frequency;
    double amplitude;
  };
  const Case cases[] = {
      {"16 kHz int16 mono", *AudioFormat::make(CommonFormat::int16, 16'000, 1, true), 1'000, 0.5},
      {"48 kHz float stereo planar", VirtualMicRouter::routingFormat(), 440, 0.25},
      {"44.1 kHz float stereo interleaved",
       *AudioFormat::make(CommonFormat::float32, 44'100, 2, true), 660, 0.4},
      {"48 kHz int16 stereo interleaved", *AudioFormat::make(CommonFormat::int16, 48'000, 2, true),
       880, 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PulseRecorder recorder(server().server(), std::string(VirtualMicDriver::kMicrophoneUID),
                                 48'000, 2);
    ASSERT_TRUE(recorder.ok()) << recorder.error();
    // In real time, as the phone sends it.
    const auto start = std::chrono::steady_clock::now();
    int k = 0;
    for (const auto& chunk : toneChunks(c.format, c.frequency, c.amplitude, 1.2, 0.02)) {
      std::this_thread::sleep_until(start + k++ * 20ms);
      router.feed(chunk, c.format);
    }
    // The tone is out once both channels hold enough of it: a busy machine may take its time.
    const float threshold = float(c.amplitude / 4);
    EXPECT_TRUE(eventually(
        [&] {
          const auto recorded = recorder.samples();
          return test::loudPart(test::channelOf(recorded, 2, 0), threshold, 2'400).size() >
                     36'000u &&
                 test::loudPart(test::channelOf(recorded, 2, 1), threshold, 2'400).size() > 36'000u;
        },
        test::kPatience, 50ms));
    recorder.stop();

    const auto samples = recorder.samples();
    for (std::size_t channel = 0; channel < 2; ++channel) {
      SCOPED_TRACE(channel == 0 ? "left" : "right");
      const auto recorded = test::channelOf(samples, 2, channel);
      const auto loud = test::loudPart(recorded, threshold, 2'400);
      ASSERT_GT(loud.size(), 36'000u);
      // Measured in 50 ms windows: the median is immune to a rare gap (a chunk that came late).
      const double frequency =
          test::medianOverWindows(loud, 2'400, [](auto w) { return test::frequencyOf(w, 48'000); });
      const double amplitude =
          test::medianOverWindows(loud, 2'400, [](auto w) { return test::sineAmplitudeOf(w); });
      EXPECT_NEAR(frequency, c.frequency, 1.0);
      EXPECT_NEAR(amplitude, c.amplitude, 0.03 * c.amplitude);
    }
  }
  EXPECT_THAT(router.statusText(), testing::HasSubstr("路由=true"));

  router.setRouting(false, std::nullopt);
  EXPECT_TRUE(eventually([&] { return defaultSource() == "test.user.microphone"; }));
  EXPECT_THAT(lines, testing::Contains(testing::HasSubstr("virtualmic: 系统默认输入已恢复原设备")));
}

TEST_F(VirtualMicPulseTest, TheMicrophoneComesBackAfterTheServerRestarts) {
  VirtualMicDriver driver(audio);
  ASSERT_TRUE(driver.install()) << server().output();
  std::vector<std::string> lines;
  VirtualMicRouter::Dependencies dependencies;
  dependencies.audio = audio;
  dependencies.log = [&](std::string_view line) { lines.emplace_back(line); };
  VirtualMicRouter router(std::move(dependencies));
  router.autoEnable(VirtualMicRouter::routingFormat());
  ASSERT_TRUE(router.routing()) << testing::PrintToString(lines);

  server().kill();
  // While the server is away the driver counts as missing; the switch stays on.
  ASSERT_TRUE(eventually([&] { return !router.isDriverInstalled(); }));
  EXPECT_EQ(driver.installedVersion(), std::nullopt);
  EXPECT_THAT(router.statusText(), testing::HasSubstr("驱动已装=false"));
  EXPECT_TRUE(router.routing());

  ASSERT_TRUE(server().restart()) << server().output();
  ASSERT_TRUE(eventually([&] { return router.isDriverInstalled(); }, 30s)) << server().output();
  EXPECT_EQ(driver.installedVersion(), "1.0.0");
  EXPECT_EQ(driverModules().size(), 3u);

  // What is fed in comes out of "Orvanta Microphone" on the new server, once the routing
  // callback is back on the writer: fed in real time until the recorder has heard a second.
  const AudioFormat format = VirtualMicRouter::routingFormat();
  test::PulseRecorder recorder(server().server(), std::string(VirtualMicDriver::kMicrophoneUID),
                               48'000, 2);
  ASSERT_TRUE(recorder.ok()) << recorder.error();
  // 20 ms of a 1 kHz sine is twenty whole periods: repeated, it is one continuous tone.
  const auto chunk = toneChunks(format, 1'000, 0.5, 0.02, 0.02).at(0);
  const auto loudFrames = [&] {
    return test::loudPart(test::channelOf(recorder.samples(), 2, 0), 0.125f, 2'400).size();
  };
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; std::chrono::steady_clock::now() < start + 30s; ++k) {
    std::this_thread::sleep_until(start + k * 20ms);
    router.feed(chunk, format);
    if (k % 25 == 0 && loudFrames() > 48'000) break;
  }
  recorder.stop();
  const auto left = test::channelOf(recorder.samples(), 2, 0);
  const auto loud = test::loudPart(left, 0.125f, 2'400);
  ASSERT_GT(loud.size(), 48'000u) << testing::PrintToString(lines);
  EXPECT_NEAR(
      test::medianOverWindows(loud, 2'400, [](auto w) { return test::frequencyOf(w, 48'000); }),
      1'000, 1.0);
  EXPECT_NEAR(test::medianOverWindows(loud, 2'400, [](auto w) { return test::sineAmplitudeOf(w); }),
              0.5, 0.015);
  router.setRouting(false, std::nullopt);
}

TEST_F(VirtualMicPulseTest, TheWriterNeverBecomesTheDefaultOutput) {
  // No output but what the server has of itself (PipeWire's stand-in "Dummy Output", which goes
  // as soon as another output comes): the server makes an only sink its default output, and
  // every program's sound would go into the microphone.
  VirtualMicDriver driver(audio);
  ASSERT_TRUE(driver.install()) << server().output();
  EXPECT_TRUE(eventually([&] { return defaultSink() == VirtualMicDriver::kSilenceUID; }))
      << "the default output is " << defaultSink();
  EXPECT_NE(defaultSink(), VirtualMicDriver::kWriterUID);
  // An output of the machine's takes over, and when it goes, the writer still does not.
  std::uint32_t speakers = 0;
  ASSERT_EQ(audio->loadModule("module-null-sink",
                              "sink_name=test.speakers sink_properties='device.class=sound "
                              "priority.session=1000'",
                              speakers),
            audio::status::ok);
  EXPECT_TRUE(eventually([&] { return defaultSink() == "test.speakers"; }))
      << "the default output is " << defaultSink();
  ASSERT_EQ(audio->unloadModule(speakers), audio::status::ok);
  EXPECT_TRUE(eventually([&] { return defaultSink() == VirtualMicDriver::kSilenceUID; }))
      << "the default output is " << defaultSink();
}

TEST_F(VirtualMicPulseTest, TheWriterRanksBelowEveryOtherOutput) {
  // Among outputs of the same rank both servers keep the one that is the default, or take the
  // first that came: the writer's rank only decides against an output that comes after it. So
  // the writer comes first here, alone (a server makes its only output the default, whatever its
  // rank), and each other output must take over from it, and be chosen over it again when the
  // user's speakers go away.
  struct Case {
    std::string_view what;
    std::string_view module;
    std::string arguments;
    std::string name;
  };
  const Case cases[] = {
      {"an ordinary virtual output", "module-null-sink", "sink_name=test.virtual", "test.virtual"},
      {"the driver's silent output", VirtualMicDriver::kSilenceModule,
       std::string(VirtualMicDriver::kSilenceArguments),
       std::string(VirtualMicDriver::kSilenceUID)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint32_t writer = 0, other = 0, speakers = 0;
    ASSERT_EQ(audio->loadModule(VirtualMicDriver::kWriterModule, VirtualMicDriver::kWriterArguments,
                                writer),
              audio::status::ok);
    ASSERT_TRUE(eventually([&] { return defaultSink() == VirtualMicDriver::kWriterUID; }))
        << "the default output is " << defaultSink();
    ASSERT_EQ(audio->loadModule(c.module, c.arguments, other), audio::status::ok);
    EXPECT_TRUE(eventually([&] { return defaultSink() == c.name; }))
        << "the default output is " << defaultSink();
    ASSERT_EQ(audio->loadModule("module-null-sink",
                                "sink_name=test.speakers sink_properties='device.class=sound "
                                "priority.session=1000'",
                                speakers),
              audio::status::ok);
    ASSERT_EQ(server().pactl({"set-default-sink", "test.speakers"}).exitCode, 0);
    EXPECT_TRUE(eventually([&] { return defaultSink() == "test.speakers"; }))
        << "the default output is " << defaultSink();
    ASSERT_EQ(audio->unloadModule(speakers), audio::status::ok);
    EXPECT_TRUE(eventually([&] { return defaultSink() == c.name; }))
        << "the default output is " << defaultSink();
    ASSERT_EQ(audio->unloadModule(other), audio::status::ok);
    ASSERT_EQ(audio->unloadModule(writer), audio::status::ok);
    ASSERT_TRUE(eventually([&] { return !audio->deviceForUID(VirtualMicDriver::kWriterUID); }));
  }
}

}  // namespace
}  // namespace orvanta
