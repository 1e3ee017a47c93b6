// The composition root: the camera and router it owns and hands to the model, how the app quits
// (by hand, by SIGINT or SIGTERM, or to relaunch after a stalled extension upgrade) giving the
// default input back, and the signal watcher it quits through.
#include <signal.h>

#include <atomic>
#include <thread>

#include "app/app_model_fixture.h"
#include "app/quit_signals.h"
#include "test_support/eventually.h"
#include "test_support/virtual_mic_router_peer.h"

namespace orvanta {
namespace {

using test::AppModelTest;

class AppRootTest : public AppModelTest {
 protected:
  void SetUp() override {
    AppModelTest::SetUp();
    audio::SimAudioSystem::DeviceSpec builtIn;
    builtIn.uid = "BuiltInMicrophone";
    builtIn.name = "Built-in Microphone";
    builtIn.input = audio::SimAudioSystem::StreamSpec{};
    builtInMic = sim->addDevice(builtIn);
    sim->setDefaultInput(builtInMic);
  }

  // A phone is connected: the router routes and has made the microphone the default input.
  void routePhone() {
    start();
    connectPhone();
    ASSERT_TRUE(model->virtualMic().routing());
    ASSERT_EQ(sim->defaultInputDevice(), mic.microphone);
  }

  audio::DeviceID builtInMic = audio::kNoDevice;
};

TEST_F(AppRootTest, TheModelUsesTheCameraAndRouterOfItsRoot) {
  EXPECT_EQ(model->virtualCamera(), root->camera());
  EXPECT_EQ(&model->virtualMic(), root->router().get());
  EXPECT_EQ(model->virtualMic().audioSystem(), sim);
}

// Nothing but the root keeps the camera and the router: they go with it, and a router that was
// still routing stops its callback on the way.
TEST_F(AppRootTest, TheCameraAndRouterGoWithTheRoot) {
  routePhone();
  const std::weak_ptr<VirtualCameraManager> camera = root->camera();
  const std::weak_ptr<VirtualMicRouter> router = root->router();
  model.reset();
  root.reset();
  EXPECT_TRUE(camera.expired());
  EXPECT_TRUE(router.expired());
  EXPECT_EQ(sim->procCount(mic.writer), 0u);
}

TEST_F(AppRootTest, QuittingGivesTheDefaultInputBackThenEndsTheProcess) {
  routePhone();
  root->quit();
  EXPECT_EQ(terminated, 1);
  EXPECT_FALSE(model->virtualMic().routing());
  EXPECT_FALSE(test::VirtualMicRouterPeer(model->virtualMic()).defaultInputReplaced());
  EXPECT_EQ(sim->defaultInputDevice(), builtInMic);
  EXPECT_EQ(sim->runningProcCount(mic.writer), 0u);
}

TEST_F(AppRootTest, ShuttingDownTwiceGivesBackOnce) {
  routePhone();
  root->shutdown();
  ASSERT_EQ(sim->defaultInputDevice(), builtInMic);
  // Another program takes the default input; a second shutdown leaves it alone.
  sim->setDefaultInput(mic.microphone);
  root->shutdown();
  EXPECT_EQ(sim->defaultInputDevice(), mic.microphone);
  EXPECT_EQ(terminated, 0);
}

class QuitSignalTest : public AppRootTest, public ::testing::WithParamInterface<int> {};

TEST_P(QuitSignalTest, ASignalQuitsThroughTheMainQueue) {
  routePhone();
  ASSERT_TRUE(root->watchQuitSignals());
  ASSERT_EQ(::raise(GetParam()), 0);
  // The watcher's thread hands the quit to the main queue, which only this thread runs.
  EXPECT_TRUE(test::eventually([&] {
    run();
    return terminated == 1;
  }));
  EXPECT_EQ(sim->defaultInputDevice(), builtInMic);
  EXPECT_FALSE(model->virtualMic().routing());
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST_F(AppRootTest, RelaunchingAfterAStalledUpgradeQuitsTheSameWay) {
  routePhone();
  // The watchdog's health checks: the sink's age reaches the upgrade check, which asks for the
  // extension again since the app's build was never recorded.
  advance(6.0);
  ASSERT_EQ(extensions->requests().size(), 1u);
  // The upgraded extension's device never comes back.
  cameras->removeDevice(kCamera);
  test::FakeSystemExtensionManager::finish(extensions->last());
  advance(8.0);
  ASSERT_EQ(workspace->appOpens().size(), 1u);
  EXPECT_EQ(terminated, 0) << "not before the new instance runs";
  const auto open = workspace->appOpens()[0];
  open.queue->async([open] { open.completion(true); });
  run();
  EXPECT_EQ(terminated, 1);
  EXPECT_EQ(sim->defaultInputDevice(), builtInMic);
}

// --- the signal watcher on its own

TEST(QuitSignalsTest, TheFirstSignalIsHandledOnceAndOnlyOneWatcherExists) {
  std::atomic<int> handled{0};
  std::atomic<int> which{0};
  auto watcher = QuitSignals::install([&](int signal) {
    which = signal;
    ++handled;
  });
  ASSERT_TRUE(watcher);
  EXPECT_FALSE(QuitSignals::install([](int) {}));
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(test::eventually([&] { return handled == 1; }));
  EXPECT_EQ(which, SIGINT);
  watcher.reset();
  auto again = QuitSignals::install([](int) {});
  EXPECT_TRUE(again) << "a new watcher once the old one is gone";
}

TEST(QuitSignalsTest, TheWatcherPutsThePreviousActionsBack) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &saved), 0);
  {
    auto watcher = QuitSignals::install([](int) {});
    ASSERT_TRUE(watcher);
    struct sigaction during {};
    ::sigaction(SIGTERM, nullptr, &during);
    EXPECT_NE(during.sa_handler, SIG_IGN);
  }
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ::sigaction(SIGTERM, &saved, nullptr);
}

TEST(QuitSignalsDeathTest, ASecondSignalWhileTheFirstIsHandledEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> handling{false};
        auto watcher = QuitSignals::install([&](int) {
          handling = true;
          // A quit that hangs.
          for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        });
        ::raise(SIGTERM);
        while (!handling) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::raise(SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace orvanta
