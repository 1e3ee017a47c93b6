// The stream watchdog and the virtual outputs on the virtual clock: the 2-second tick's health
// check and statistics line, the restarts of a connection that never delivered a frame (more
// than 5 s) or whose frames stopped (more than 3 s), both strict, and which picture source and
// microphone routing each combination of demo picture, phone and demo tone asks for.
#include <gtest/gtest.h>

#include <cmath>

#include "app/app_model_fixture.h"
#include "test_support/offscreen_gui.h"

namespace orvanta {
namespace {

using test::AppModelTest;
using Field = AppModel::Field;

constexpr const char* kStalledLine = "watchdog: 超过 3 秒无视频帧，主动重连";
constexpr const char* kSilentLine = "watchdog: 连接 5 秒无任何视频帧，强制重连";
constexpr const char* kStalledText = "The phone stopped sending video. Reconnecting…";

class WatchdogTest : public AppModelTest {
 protected:
  void SetUp() override {
    AppModelTest::SetUp();
    model->addObserver([this](Field field) {
      if (field == Field::status) statuses.push_back(model->status());
    });
  }
  // Moves the virtual clock to `seconds` exactly (the clock starts at 1 s; the model starts
  // there, so the watchdog ticks at 3, 5, 7, ...).
  void advanceTo(double seconds) {
    const auto target = std::chrono::nanoseconds(std::llround(seconds * 1e9));
    const auto by = target - dispatcher->clock().now();
    ASSERT_GE(by.count(), 0);
    dispatcher->advance(by);
  }
  // The first watchdog tick at or after `from` whose restart line appears, up to `until`.
  std::optional<double> restartTick(const char* line, bool camera, double from, double until) {
    for (double tick = from; tick <= until; tick += 2.0) {
      if (tick < now()) continue;
      advanceTo(tick);
      if ((camera ? cameraLogged(line) : logged(line)) > 0) return tick;
    }
    return std::nullopt;
  }

  std::vector<std::string> statuses;
};

// --- every tick

TEST_F(WatchdogTest, EveryTwoSecondsTheCameraIsCheckedAndTheStatisticsLogged) {
  start();
  ASSERT_EQ(now(), 1.0);
  const int listings = cameras->listings();
  advanceTo(2.999);
  EXPECT_EQ(cameraLogged("音频 收到帧="), 0);
  advanceTo(3.0);
  EXPECT_EQ(cameraLogged("音频 收到帧="), 1);
  EXPECT_EQ(cameras->listings(), listings + 1) << "the health check looks for the device";
  const std::string& line = cameraLines.back();
  EXPECT_EQ(line.rfind("音频 收到帧=0 路由=false ", 0), 0u) << line;
  const std::string tail = " 预览图层=unknown 可收帧=true 积压丢=0";
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;

  model->handleAudioFrame(std::vector<std::uint8_t>(4, 0));
  advanceTo(11.0);
  EXPECT_EQ(cameraLogged("音频 收到帧="), 5);
  EXPECT_EQ(cameraLogged("音频 收到帧=1 "), 4);
  EXPECT_EQ(cameras->listings(), listings + 5);
  EXPECT_EQ(connections.made.size(), 0u) << "nothing to restart without a phone";
}

TEST_F(WatchdogTest, AGoneModelsTimerStops) {
  start();
  advanceTo(3.0);
  ASSERT_EQ(cameraLogged("音频 收到帧="), 1);
  model.reset();
  root.reset();
  advanceTo(9.0);
  EXPECT_EQ(cameraLogged("音频 收到帧="), 1);
}

// --- a phone whose frames stop: more than 3 s

struct GapCase {
  double lastFrame;    // when the last frame arrived
  double restartTick;  // the tick that restarts the connection
};

class FrameGapTest : public WatchdogTest, public ::testing::WithParamInterface<GapCase> {};

TEST_P(FrameGapTest, TheFirstTickMoreThanThreeSecondsAfterTheLastFrameRestarts) {
  const GapCase& c = GetParam();
  start();
  connectPhone();
  phoneSendsVideoConfig();
  phoneSendsVideo(0);  // the first frame, at 1 s
  advanceTo(c.lastFrame);
  phoneSendsVideo(1);
  EXPECT_EQ(restartTick(kStalledLine, false, 3.0, 13.0), c.restartTick);
  EXPECT_EQ(logged(kStalledLine), 1);
  EXPECT_EQ(connections.made.size(), 2u) << "restarted at once";
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), kStalledText), statuses.end());
  EXPECT_EQ(cameraLogged(kSilentLine), 0);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, FrameGapTest,
                         ::testing::Values(GapCase{4.0, 9.0},      // 3.000 at 7: not more
                                           GapCase{3.999, 7.0},    // 3.001 at 7
                                           GapCase{4.001, 9.0}));  // 2.999 at 7

TEST_F(WatchdogTest, FramesEveryFewSecondsKeepTheConnection) {
  start();
  connectPhone();
  phoneSendsVideoConfig();
  for (double t = 1.0; t <= 30.0; t += 2.9) {
    advanceTo(t);
    phoneSendsVideo(0);
  }
  EXPECT_EQ(logged(kStalledLine), 0);
  EXPECT_EQ(connections.made.size(), 1u);
}

// --- a phone that never sends a frame: more than 5 s

struct SilentCase {
  double connected;    // when the connection opened
  double restartTick;  // the tick that restarts it
};

class SilentConnectionTest : public WatchdogTest,
                             public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentConnectionTest, TheFirstTickMoreThanFiveSecondsAfterOpeningRestarts) {
  const SilentCase& c = GetParam();
  start();
  advanceTo(c.connected);
  connectPhone();
  statuses.clear();
  run();
  EXPECT_EQ(restartTick(kSilentLine, true, 3.0, 15.0), c.restartTick);
  EXPECT_EQ(cameraLogged(kSilentLine), 1);
  EXPECT_EQ(connections.made.size(), 2u);
  EXPECT_EQ(logged(kStalledLine), 0);
  EXPECT_EQ(std::find(statuses.begin(), statuses.end(), kStalledText), statuses.end())
      << "this path leaves the status line to the client";
}

INSTANTIATE_TEST_SUITE_P(Boundaries, SilentConnectionTest,
                         ::testing::Values(SilentCase{4.0, 11.0},    // 5.000 at 9: not more
                                           SilentCase{3.999, 9.0},   // 5.001 at 9
                                           SilentCase{4.001, 11.0},  // 4.999 at 9
                                           SilentCase{1.0, 7.0}));

TEST_F(WatchdogTest, APhoneThatNeverSendsVideoIsRestartedEverySixSeconds) {
  start();
  connectPhone();  // at 1 s
  std::vector<double> restarts;
  std::size_t seen = 1;
  for (double tick = 3.0; tick <= 31.0; tick += 2.0) {
    advanceTo(tick);
    if (connections.made.size() > seen) {
      seen = connections.made.size();
      restarts.push_back(tick);
      // The new attempt comes up at once, and stays silent too.
      connections.last().ready(net::HostPortEndpoint{kPhoneHost, StreamClient::defaultPort});
      run();
      ASSERT_TRUE(model->isConnected());
    }
  }
  EXPECT_EQ(restarts, (std::vector<double>{7.0, 13.0, 19.0, 25.0, 31.0}));
}

TEST_F(WatchdogTest, AStallWaitsForTheFirstFrameRuleAgainAfterTheRestart) {
  start();
  connectPhone();
  phoneSendsVideoConfig();
  phoneSendsVideo(0);  // at 1 s; stalls
  advanceTo(5.0);      // 4 s without a frame
  ASSERT_EQ(logged(kStalledLine), 1);
  connections.last().ready(net::HostPortEndpoint{kPhoneHost, StreamClient::defaultPort});
  run();
  // The new connection has had no frame: the 5-second rule, from 5 s.
  EXPECT_EQ(restartTick(kSilentLine, true, 7.0, 13.0), 11.0);
  EXPECT_EQ(logged(kStalledLine), 1);
}

TEST_F(WatchdogTest, DemoModeLeavesASilentPhoneAlone) {
  start();
  connectPhone();
  model->toggleDemo();
  advanceTo(21.0);
  EXPECT_EQ(cameraLogged(kSilentLine), 0);
  EXPECT_EQ(logged(kStalledLine), 0);
  EXPECT_EQ(connections.made.size(), 1u);
}

TEST_F(WatchdogTest, WhileThePasswordPromptIsUpTheLinkIsLeftAlone) {
  start();
  connectPhone();
  phoneSends(MessageType::authChallenge, {});
  ASSERT_TRUE(model->authPromptVisible());
  advanceTo(21.0);
  EXPECT_EQ(connections.made.size(), 1u);
  EXPECT_EQ(cameraLogged(kSilentLine), 0);
}

// --- the virtual outputs

struct OutputsCase {
  const char* name;
  bool demo;
  bool phone;
  bool demoAudio;
  bool sourceActive;
  bool routing;
};

class VirtualOutputsTest : public AppModelTest,
                           public ::testing::WithParamInterface<OutputsCase> {};

TEST_P(VirtualOutputsTest, FollowTheDemoPictureThePhoneAndTheDemoTone) {
  const OutputsCase& c = GetParam();
  start();
  // Routing runs first, so that a row that wants none shows it stopped.
  model->setDemoAudio(true);
  ASSERT_TRUE(model->virtualMic().routing());
  model->setDemoAudio(c.demoAudio);
  if (c.phone) connectPhone();
  if (c.demo) model->toggleDemo();
  model->updateVirtualOutputs();
  EXPECT_EQ(model->virtualCamera()->sourceActive(), c.sourceActive);
  EXPECT_EQ(model->virtualMic().routing(), c.routing);
  EXPECT_EQ(model->virtualCamera()->isBlackFeedRunning(), !c.sourceActive);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, VirtualOutputsTest,
    ::testing::Values(OutputsCase{"Nothing", false, false, false, false, false},
                      OutputsCase{"DemoPictureOnly", true, false, false, true, false},
                      OutputsCase{"PhoneOnly", false, true, false, true, true},
                      OutputsCase{"DemoToneOnly", false, false, true, false, true},
                      OutputsCase{"DemoPictureAndTone", true, false, true, true, true},
                      OutputsCase{"PhoneInDemoMode", true, true, false, true, true}),
    [](const ::testing::TestParamInfo<OutputsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvanta

ORVANTA_OFFSCREEN_GUI_TEST_MAIN()
