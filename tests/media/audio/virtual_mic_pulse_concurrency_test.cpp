// The microphone driver's and the router's dealings with a real sound server (PulseAudio or
// pipewire-pulse) across threads: the sound server's news reaching the router on the main queue
// after a restart, and the installer's wait for the server on a queue of its own with its answer
// on the main queue.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <type_traits>

#include "media/audio/virtual_mic_driver.h"
#include "media/audio/virtual_mic_router.h"
#include "media/monitor/driver_check.h"
#include "platform/audio/pulse_audio_system.h"
#include "platform/thread_dispatcher.h"
#include "test_support/eventually.h"
#include "test_support/forwarding_audio_system.h"
#include "test_support/pulse_system_test.h"
#include "test_support/virtual_mic_router_peer.h"

namespace orvanta {
namespace {

using test::eventually;

using test::server;
using VirtualMicPulseConcurrencyTest = test::PulseSystemTest;

TEST_F(VirtualMicPulseConcurrencyTest, TheDefaultInputIsTakenAgainAfterTheServerRestarts) {
  // The machine's own microphone, which each server makes its default input by itself (by its
  // priority, or as the user's remembered choice). The test loads it again on the restarted
  // server, as a desktop's configuration would.
  const auto loadMachineMicrophone = [] {
    return server().pactl({"load-module", "module-null-sink", "sink_name=test.machine"}).exitCode ==
               0 &&
           server().pactl({"load-module", "module-remap-source",
                           "source_name=test.machine.microphone", "master=test.machine.monitor",
                           "source_properties='device.class=sound priority.session=2000'"})
                   .exitCode == 0;
  };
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

  const auto dispatcher = std::make_shared<dispatch::ThreadDispatcher>();
  const auto main = dispatcher->mainQueue();
  std::vector<std::string> lines;
  std::mutex linesMutex;
  VirtualMicRouter::Dependencies dependencies;
  dependencies.audio = audio;
  dependencies.dispatcher = dispatcher;
  dependencies.log = [&](std::string_view line) {
    std::lock_guard lock(linesMutex);
    lines.emplace_back(line);
  };
  const auto onMain = [&](auto task) {
    std::invoke_result_t<decltype(task)> result{};
    main->sync([&] { result = task(); });
    return result;
  };
  // Made and dropped on the main queue, like the app's.
  std::unique_ptr<VirtualMicRouter> router;
  onMain([&] {
    router = std::make_unique<VirtualMicRouter>(std::move(dependencies));
    return true;
  });
  ASSERT_TRUE(onMain([&] {
    router->autoEnable(VirtualMicRouter::routingFormat());
    return router->routing();
  }));
  ASSERT_TRUE(eventually([&] { return defaultSource() == VirtualMicDriver::kMicrophoneUID; }));
  // A desktop's WirePlumber saved the router's choice long before its sound service restarts.
  // It saves a moment after the choice, and a restart sooner than that brings back the choice
  // before, which may come after the router has taken the default again on the new server.
  if (server().isPipeWire()) {
    ASSERT_TRUE(eventually([&] {
      return server().wirePlumberDefaults().find(VirtualMicDriver::kMicrophoneUID) !=
             std::string::npos;
    })) << "WirePlumber keeps: "
        << server().wirePlumberDefaults();
  }

  ASSERT_TRUE(server().restart()) << server().output();
  ASSERT_TRUE(loadMachineMicrophone());
  // The new server picks the machine's microphone until the router takes the default again.
  EXPECT_TRUE(eventually([&] { return defaultSource() == VirtualMicDriver::kMicrophoneUID; }))
      << "the default input is " << defaultSource() << "\n"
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

  // What goes back is the machine's microphone on the new server.
  ASSERT_TRUE(eventually([&] {
    return (machineMicrophone = audio->deviceForUID("test.machine.microphone")).has_value();
  }));
  EXPECT_EQ(onMain([&] { return test::VirtualMicRouterPeer(*router).savedDefaultInput(); }),
            machineMicrophone);
  onMain([&] {
    router->setRouting(false, std::nullopt);
    return true;
  });
  EXPECT_TRUE(eventually([&] { return defaultSource() == "test.machine.microphone"; }))
      << "the default input is " << defaultSource();
  onMain([&] {
    router.reset();
    return true;
  });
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
