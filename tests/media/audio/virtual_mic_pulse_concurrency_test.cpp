// The microphone driver's and the router's dealings with a real sound server (PulseAudio or
// pipewire-pulse) across threads: the sound server's news reaching the router and the driver
// check on the main queue after a restart (the default input taken again, a session manager's
// old choice overruled, a driver loaded by hand missed and found again), and the installer's wait
// for the server on a queue of its own with its answer on the main queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>
#include <type_traits>

#include "media/audio/virtual_mic_driver.h"
#include "media/audio/virtual_mic_router.h"
#include "media/monitor/driver_check.h"
#include "platform/audio/pulse_audio_system.h"
#include "platform/thread_dispatcher.h"
#include "test_support/driver_by_hand.h"
#include "test_support/eventually.h"
#include "test_support/forwarding_audio_system.h"
#include "test_support/pulse_system_test.h"
#include "test_support/virtual_mic_router_peer.h"

namespace orvanta {
namespace {

using test::eventually;

using test::server;
using VirtualMicPulseConcurrencyTest = test::PulseSystemTest;

// The app's router and driver check on a main queue of their own, over this binary's server.
class RouterRestartPulseTest : public test::PulseSystemTest {
 protected:
  void TearDown() override {
    if (newsObserver_ != 0) audio->removeServerObserver(newsObserver_);
    main->sync([&] {
      check.reset();
      router.reset();
    });
  }

  template <class Task>
  auto onMain(Task task) {
    std::invoke_result_t<Task> result{};
    main->sync([&] { result = task(); });
    return result;
  }

  // Made on the main queue, like the app's; the check's announcements noted as they come.
  void makeRouterAndCheck() {
    onMain([&] {
      VirtualMicRouter::Dependencies dependencies;
      dependencies.audio = audio;
      dependencies.dispatcher = dispatcher;
      dependencies.log = [&](std::string_view line) {
        std::lock_guard lock(linesMutex_);
        lines_.emplace_back(line);
      };
      router = std::make_unique<VirtualMicRouter>(std::move(dependencies));
      DriverCheck::Dependencies checkDependencies;
      checkDependencies.dispatcher = dispatcher.get();
      checkDependencies.http = std::make_shared<net::HttpClient>(*dispatcher);
      checkDependencies.router = router.get();
      checkDependencies.site = "";
      check = DriverCheck::make(checkDependencies);
      check->addObserver([&] {
        announced.emplace_back(audio->connectionCount(), check->installedDriverVersion());
      });
      return true;
    });
    // Registered after the router's: once this one has heard of something, the router's news
    // waits on the main queue.
    newsObserver_ = audio->addServerObserver([&] { ++news_; });
  }

  // Waits until the router has heard the server's news so far.
  void settle() {
    const int seen = news_.load();
    main->sync([] {});
    // News that came meanwhile are settled too.
    if (news_.load() != seen) settle();
  }

  // Whether the check announced the driver's version `version` (none: missing) to the window
  // while connected to the server's `connection`th start.
  bool announcedOn(std::uint64_t connection, std::optional<std::string> version) {
    return onMain([&] {
      return std::find(announced.begin(), announced.end(), std::pair(connection, version)) !=
             announced.end();
    });
  }

  bool logged(std::string_view text) {
    std::lock_guard lock(linesMutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }
  std::string lines() {
    std::lock_guard lock(linesMutex_);
    return testing::PrintToString(lines_);
  }

  const std::shared_ptr<dispatch::ThreadDispatcher> dispatcher =
      std::make_shared<dispatch::ThreadDispatcher>();
  const dispatch::QueuePtr main = dispatcher->mainQueue();
  std::unique_ptr<VirtualMicRouter> router;
  std::shared_ptr<DriverCheck> check;
  // Main queue: (connection, version) per announcement of the check.
  std::vector<std::pair<std::uint64_t, std::optional<std::string>>> announced;

 private:
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
  std::atomic<int> news_{0};
  audio::ServerObserverId newsObserver_ = 0;
};

// The machine's own microphone, which each server makes its default input by itself (by its
// priority, or as the user's remembered choice). The test loads it again on the restarted
// server, as a desktop's configuration would.
bool loadMachineMicrophone() {
  return server().pactl({"load-module", "module-null-sink", "sink_name=test.machine"}).exitCode ==
             0 &&
         server().pactl({"load-module", "module-remap-source",
                         "source_name=test.machine.microphone", "master=test.machine.monitor",
                         "source_properties='device.class=sound priority.session=2000'"})
                 .exitCode == 0;
}

// A record callback that counts the frames whose left sample is loud.
struct LoudMeter {
  std::atomic<std::int64_t> loudFrames{0};
  std::atomic<int> unexpected{0};

  static void proc(const audio::AudioBufferList* input, audio::AudioBufferList*, void* context) {
    auto* self = static_cast<LoudMeter*>(context);
    if (input == nullptr || input->numberBuffers != 1 || input->buffers[0].numberChannels != 2) {
      self->unexpected.fetch_add(1);
      return;
    }
    const auto* samples = static_cast<const float*>(input->buffers[0].data);
    const std::uint32_t frames = input->buffers[0].dataByteSize / 8;
    std::int64_t loud = 0;
    for (std::uint32_t i = 0; i < frames; ++i) loud += std::fabs(samples[2 * i]) > 0.25f ? 1 : 0;
    self->loudFrames.fetch_add(loud);
  }
};

// 20 ms of a 1 kHz sine in the routing format (twenty whole periods: repeated, one tone).
std::vector<std::uint8_t> toneChunk() {
  std::vector<float> planar(2 * 960);
  for (std::size_t i = 0; i < 960; ++i) {
    planar[i] = planar[960 + i] = float(0.5 * std::sin(2 * std::numbers::pi * double(i) / 48.0));
  }
  std::vector<std::uint8_t> bytes(planar.size() * sizeof(float));
  std::memcpy(bytes.data(), planar.data(), bytes.size());
  return bytes;
}

TEST_F(RouterRestartPulseTest, TheDefaultInputIsTakenAgainAfterTheServerRestarts) {
  ASSERT_TRUE(loadMachineMicrophone());
  VirtualMicDriver driver(audio);
  ASSERT_TRUE(driver.install()) << server().output();
  // The user's choice too (WirePlumber remembers an earlier test's choice of ours otherwise).
  std::optional<audio::DeviceID> machineMicrophone;
  ASSERT_TRUE(eventually([&] {
    return (machineMicrophone = audio->deviceForUID("test.machine.microphone")).has_value();
  }));
  ASSERT_EQ(audio->setDefaultInputDevice(*machineMicrophone), audio::status::ok);
  ASSERT_TRUE(eventually([&] { return defaultSource() == "test.machine.microphone"; }))
      << "the default input is " << defaultSource();

  makeRouterAndCheck();
  ASSERT_TRUE(onMain([&] {
    router->autoEnable(VirtualMicRouter::routingFormat());
    return router->routing();
  }));
  ASSERT_TRUE(eventually([&] { return defaultSource() == VirtualMicDriver::kMicrophoneUID; }));

  // The sound service restarts at once, before WirePlumber has saved the router's choice: what
  // it gives back on the new server is the machine's microphone, not ours.
  server().kill();
  server().setWirePlumberDefaults(
      "[default-nodes]\ndefault.configured.audio.source=test.machine.microphone\n");
  ASSERT_TRUE(server().restart()) << server().output();
  ASSERT_TRUE(loadMachineMicrophone());
  // The new server picks the machine's microphone until the router takes the default again.
  EXPECT_TRUE(eventually([&] { return defaultSource() == VirtualMicDriver::kMicrophoneUID; }))
      << "the default input is " << defaultSource() << "\n"
      << lines() << "\n"
      << server().output();
  EXPECT_TRUE(onMain([&] {
    return router->routing() && test::VirtualMicRouterPeer(*router).defaultInputReplaced();
  }));
  // The driver came back whole: its writer is not the new server's default output either.
  EXPECT_TRUE(eventually([&] {
    const std::string output = defaultSink();
    return !output.empty() && output != VirtualMicDriver::kWriterUID;
  })) << "the default output is "
      << defaultSink();

  // The restarted session manager puts back its old choice a moment after the router took the
  // default (as WirePlumber does when it comes up after the pulse server): taken back.
  ASSERT_EQ(server().pactl({"set-default-source", "test.machine.microphone"}).exitCode, 0);
  EXPECT_TRUE(eventually([&] { return logged("virtualmic: 会话管理器恢复了原默认输入"); }))
      << lines();
  EXPECT_TRUE(eventually([&] { return defaultSource() == VirtualMicDriver::kMicrophoneUID; }))
      << "the default input is " << defaultSource();

  // The user picks another input: it stays, through later news of the same server.
  ASSERT_EQ(server()
                .pactl({"load-module", "module-remap-source", "source_name=test.headset",
                        "master=test.machine.monitor"})
                .exitCode,
            0);
  ASSERT_TRUE(eventually([&] { return audio->deviceForUID("test.headset").has_value(); }));
  ASSERT_EQ(server().pactl({"set-default-source", "test.headset"}).exitCode, 0);
  ASSERT_TRUE(eventually([&] { return defaultSource() == "test.headset"; }));
  ASSERT_EQ(server().pactl({"load-module", "module-null-sink", "sink_name=test.later"}).exitCode,
            0);
  ASSERT_TRUE(eventually([&] { return audio->deviceForUID("test.later").has_value(); }));
  settle();
  EXPECT_EQ(defaultSource(), "test.headset") << lines();

  // What goes back is the machine's microphone on the new server.
  onMain([&] {
    router->setRouting(false, std::nullopt);
    return true;
  });
  EXPECT_TRUE(eventually([&] { return defaultSource() == "test.machine.microphone"; }))
      << "the default input is " << defaultSource();
}

TEST_F(RouterRestartPulseTest,
       ADriverLoadedByHandIsMissingAfterARestartAndComesBackWhenLoadedAgain) {
  ASSERT_TRUE(test::loadDriverByHand(server()));
  ASSERT_TRUE(eventually([&] { return VirtualMicDriver(audio).installedVersion().has_value(); }));
  makeRouterAndCheck();
  ASSERT_TRUE(onMain([&] {
    router->autoEnable(VirtualMicRouter::routingFormat());
    return router->routing();
  })) << lines();
  const auto chunk = toneChunk();
  const auto format = VirtualMicRouter::routingFormat();
  const auto feedOne = [&] {
    return onMain([&] {
      router->feed(chunk, format);
      return test::VirtualMicRouterPeer(*router).feedChunks();
    });
  };
  ASSERT_EQ(feedOne(), 1);
  const std::uint64_t firstConnection = audio->connectionCount();

  // The modules go with the server, and nobody loads them again.
  ASSERT_TRUE(server().restart()) << server().output();
  // The check looks again once the server is back, and the window hears that the driver is
  // missing.
  EXPECT_TRUE(eventually([&] { return announcedOn(firstConnection + 1, std::nullopt); }))
      << "announced: " << testing::PrintToString(onMain([&] { return announced; }));
  // The router stops writing into nothing, and the switch stays on.
  EXPECT_TRUE(eventually([&] {
    const auto before = onMain([&] { return test::VirtualMicRouterPeer(*router).feedChunks(); });
    return feedOne() == before;
  })) << lines();
  const auto [chunks, overrun] = onMain([&] {
    const test::VirtualMicRouterPeer peer(*router);
    return std::pair(peer.feedChunks(), peer.overrun());
  });
  for (int i = 0; i < 100; ++i) feedOne();
  EXPECT_EQ(onMain([&] { return test::VirtualMicRouterPeer(*router).feedChunks(); }), chunks);
  EXPECT_EQ(onMain([&] { return test::VirtualMicRouterPeer(*router).overrun(); }), overrun);
  EXPECT_TRUE(onMain([&] { return router->routing(); }));

  // Loaded again by hand: the window hears of it, the router takes the default input and what
  // is fed comes out of the microphone again, by themselves.
  ASSERT_TRUE(test::loadDriverByHand(server()));
  EXPECT_TRUE(eventually([&] { return announcedOn(firstConnection + 1, "1.0.0"); }));
  EXPECT_TRUE(eventually([&] { return defaultSource() == VirtualMicDriver::kMicrophoneUID; }))
      << "the default input is " << defaultSource();
  // Recorded through the app's own audio system (a second sound client on this thread loop
  // would race inside the client library under the thread checker).
  std::optional<audio::DeviceID> microphone;
  ASSERT_TRUE(eventually([&] {
    return (microphone = audio->deviceForUID(VirtualMicDriver::kMicrophoneUID)).has_value();
  }));
  LoudMeter meter;
  audio::IOProcID meterID = audio::kNoIOProc;
  ASSERT_EQ(audio->createIOProc(*microphone, &LoudMeter::proc, &meter, meterID), audio::status::ok);
  ASSERT_EQ(audio->start(*microphone, meterID), audio::status::ok);
  // Fed in real time until the microphone has given a second of it.
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; std::chrono::steady_clock::now() < start + test::kPatience; ++k) {
    std::this_thread::sleep_until(start + k * std::chrono::milliseconds(20));
    feedOne();
    if (meter.loudFrames.load() > 48'000) break;
  }
  ASSERT_EQ(audio->destroyIOProc(*microphone, meterID), audio::status::ok);
  EXPECT_GT(meter.loudFrames.load(), 48'000) << lines();
  EXPECT_EQ(meter.unexpected.load(), 0);
}

// An audio system that notes whether the server's modules were asked for on the main queue.
class MainQueueWatch final : public test::ForwardingAudioSystem {
 public:
  MainQueueWatch(std::shared_ptr<audio::AudioSystem> inner, dispatch::QueuePtr main)
      : ForwardingAudioSystem(std::move(inner)), main_(std::move(main)) {}
  std::optional<std::vector<audio::ModuleInfo>> modules() override {
    note();
    return ForwardingAudioSystem::modules();
  }
  audio::Status loadModule(std::string_view n, std::string_view a, std::uint32_t& i) override {
    note();
    return ForwardingAudioSystem::loadModule(n, a, i);
  }
  int callsOnMain() const { return onMain_; }
  int calls() const { return calls_; }

 private:
  void note() {
    ++calls_;
    if (main_->isCurrent()) ++onMain_;
  }
  dispatch::QueuePtr main_;
  std::atomic<int> calls_{0};
  std::atomic<int> onMain_{0};
};

TEST_F(VirtualMicPulseConcurrencyTest, TheInstallerWaitsForTheServerOffTheMainQueue) {
  const auto dispatcher = std::make_shared<dispatch::ThreadDispatcher>();
  const auto main = dispatcher->mainQueue();
  const auto watch = std::make_shared<MainQueueWatch>(audio, main);
  // Made and dropped on the main queue, like the app's.
  std::unique_ptr<VirtualMicRouter> router;
  main->sync([&] {
    router = std::make_unique<VirtualMicRouter>(
        VirtualMicRouter::Dependencies{watch, dispatcher, [](std::string_view) {}, nullptr});
  });
  DriverCheck::Dependencies dependencies;
  dependencies.dispatcher = dispatcher.get();
  dependencies.http = std::make_shared<net::HttpClient>(*dispatcher);
  dependencies.router = router.get();
  dependencies.site = "";
  auto check = DriverCheck::make(dependencies);
  std::atomic<int> told{0};
  check->addObserver([&] { ++told; });

  std::atomic<bool> answered{false};
  std::optional<bool> installed;
  bool answeredOnMain = false;
  bool answeredAfterTheCallReturned = false;
  main->sync([&] {
    check->openInstaller([&](bool result) {
      installed = result;
      answeredOnMain = main->isCurrent();
      answered = true;
    });
    // The main queue is busy with this very task: an answer can only come after it.
    answeredAfterTheCallReturned = !answered;
  });
  ASSERT_TRUE(eventually([&] { return answered.load(); })) << server().output();
  main->sync([&] {
    EXPECT_EQ(installed, true);
    EXPECT_TRUE(answeredOnMain);
    EXPECT_TRUE(answeredAfterTheCallReturned);
    EXPECT_GE(told.load(), 1) << "the section hears of the new driver";
    EXPECT_EQ(check->installedDriverVersion(), "1.0.0");
  });
  EXPECT_GE(watch->calls(), 1);
  EXPECT_EQ(watch->callsOnMain(), 0) << "the server's modules were waited for on the main queue";
  EXPECT_EQ(driverModules().size(), 3u);
  main->sync([&] {
    check.reset();
    router.reset();
  });
}

}  // namespace
}  // namespace orvanta
