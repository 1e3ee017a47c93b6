// The window's virtual-devices section, its microphone part on a private PulseAudio server this
// binary starts, with the app's engines on the Qt main queue: modules loaded by hand with pactl
// turn the missing row into the switch, and a restart of the server, which takes them away,
// turns it back until they are loaded again; the install alert loads them itself; the switch
// really starts and stops routing into the writer and gives the default input back.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QTest>

#include "app/panels/virtual_devices_section.h"
#include "app/real_app.h"
#include "app/ui_shots.h"
#include "media/audio/virtual_mic_driver.h"
#include "platform/audio/pulse_audio_system.h"
#include "test_support/driver_by_hand.h"
#include "test_support/pulse_system_test.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;

using test::server;

class PanelsPulseTest : public test::RealAppTest {
 protected:
  void chooseBackends(AppBackends& backends) override {
    audio::PulseAudioOptions options;
    options.server = server().server();
    pulse = audio::PulseAudioSystem::create(options);
    backends.audio = pulse;
  }

  void SetUp() override {
    ASSERT_TRUE(server().ok()) << server().output();
    RealAppTest::SetUp();
    ASSERT_NE(pulse, nullptr);
    ASSERT_TRUE(pulse->waitUntilReady(10s));
    // Every test starts from a server with nothing loaded but its socket.
    for (const auto& m : pulse->modules().value_or(std::vector<audio::ModuleInfo>{})) {
      if (m.name != "module-native-protocol-unix") pulse->unloadModule(m.index);
    }
    ASSERT_TRUE(test::eventually([&] { return !model->virtualMic().isDriverInstalled(); }));
  }

  VirtualDevicesSection* makeSection() {
    showWindow();
    section = virtualDevices();
    EXPECT_NE(section, nullptr);
    return section;
  }

  std::string pactlOut(std::vector<std::string> args) { return server().pactl(args).out; }
  std::string defaultSource() { return server().defaultSource(); }
  // The playback streams into the writer: what routing plays.
  bool writerHasAStream() {
    const std::string sinks = pactlOut({"list", "short", "sinks"});
    std::string writerIndex;
    std::istringstream lines(sinks);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(VirtualMicDriver::kWriterUID) != std::string::npos) {
        writerIndex = line.substr(0, line.find('\t'));
      }
    }
    if (writerIndex.empty()) return false;
    std::istringstream inputs(pactlOut({"list", "short", "sink-inputs"}));
    for (std::string line; std::getline(inputs, line);) {
      std::istringstream fields(line);
      std::string index, sink;
      fields >> index >> sink;
      if (sink == writerIndex) return true;
    }
    return false;
  }

  std::shared_ptr<audio::PulseAudioSystem> pulse;
  VirtualDevicesSection* section = nullptr;
};

TEST_F(PanelsPulseTest, ModulesLoadedByHandWithPactlTurnTheMissingRowIntoTheSwitch) {
  makeSection();
  ASSERT_TRUE(section->missingRow()->isVisible());
  ASSERT_TRUE(section->isPollingForDriver());
  ASSERT_EQ(server()
                .pactl({"load-module", std::string(VirtualMicDriver::kWriterModule),
                        std::string(VirtualMicDriver::kWriterArguments)})
                .exitCode,
            0);
  ASSERT_EQ(server()
                .pactl({"load-module", std::string(VirtualMicDriver::kMicrophoneModule),
                        std::string(VirtualMicDriver::kMicrophoneArguments)})
                .exitCode,
            0);
  // The next look, at most 2 seconds away, finds it.
  EXPECT_TRUE(waitFor([&] { return section->micControls()->isVisible(); }));
  EXPECT_FALSE(section->missingRow()->isVisible());
  EXPECT_FALSE(section->isPollingForDriver());
  EXPECT_EQ(section->currentVersion()->text(), "Driver 1.0.0");
}

TEST_F(PanelsPulseTest, TheInstallAlertLoadsTheDriversModules) {
  makeSection();
  section->installButton()->click();
  QCoreApplication::processEvents();
  ASSERT_NE(section->installAlert(), nullptr);
  section->installAlert()->defaultButton()->click();
  EXPECT_TRUE(waitFor([&] { return section->micControls()->isVisible(); }));
  const std::string modules = pactlOut({"list", "short", "modules"});
  EXPECT_NE(modules.find("sink_name=com.velmodine.orvanta.writer.v3"), std::string::npos);
  EXPECT_NE(modules.find("source_name=com.velmodine.orvanta.microphone.v3"), std::string::npos);
  EXPECT_TRUE(workspace->opened().empty()) << "no web page when the install worked";
}

TEST_F(PanelsPulseTest, TheSwitchStartsAndStopsRouting) {
  ASSERT_TRUE(VirtualMicDriver(pulse).install());
  const std::string before = defaultSource();
  makeSection();
  ASSERT_TRUE(waitFor([&] { return section->micControls()->isVisible(); }));
  ASSERT_FALSE(section->micSwitch()->isOn());

  QTest::mouseClick(section->micSwitch(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return section->micSwitch()->isOn(); }));
  EXPECT_TRUE(model->virtualMic().routing());
  EXPECT_TRUE(waitFor([&] { return writerHasAStream(); })) << pactlOut({"list", "sink-inputs"});
  EXPECT_TRUE(waitFor([&] { return defaultSource() == VirtualMicDriver::kMicrophoneUID; }));
  test::saveUiShot(section, "virtual-devices-mic-pulse");

  QTest::mouseClick(section->micSwitch(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !section->micSwitch()->isOn(); }));
  EXPECT_FALSE(model->virtualMic().routing());
  EXPECT_TRUE(waitFor([&] { return !writerHasAStream(); }));
  EXPECT_TRUE(waitFor([&] { return defaultSource() == before; }))
      << "the default input goes back: " << defaultSource();
}

TEST_F(PanelsPulseTest, AfterARestartADriverLoadedByHandShowsAsMissingUntilItIsLoadedAgain) {
  ASSERT_TRUE(test::loadDriverByHand(server()));
  makeSection();
  ASSERT_TRUE(waitFor([&] { return section->micControls()->isVisible(); }));
  QTest::mouseClick(section->micSwitch(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return section->micSwitch()->isOn(); }));
  ASSERT_TRUE(waitFor([&] { return writerHasAStream(); }));

  // The modules go with the server: once it is back, the window offers the install button and
  // looks for the driver.
  ASSERT_TRUE(server().restart()) << server().output();
  EXPECT_TRUE(waitFor([&] { return section->missingRow()->isVisible(); }));
  EXPECT_FALSE(section->micControls()->isVisible());
  EXPECT_TRUE(section->isPollingForDriver());

  // Loaded again by hand: the switch is back, still on, and routing plays into the writer and
  // has the default input again.
  ASSERT_TRUE(test::loadDriverByHand(server()));
  EXPECT_TRUE(waitFor([&] { return section->micControls()->isVisible(); }));
  EXPECT_TRUE(section->micSwitch()->isOn());
  EXPECT_EQ(section->currentVersion()->text(), "Driver 1.0.0");
  EXPECT_TRUE(model->virtualMic().routing());
  EXPECT_TRUE(waitFor([&] { return writerHasAStream(); })) << pactlOut({"list", "sink-inputs"});
  EXPECT_TRUE(waitFor([&] { return defaultSource() == VirtualMicDriver::kMicrophoneUID; }))
      << "the default input is " << defaultSource();
}

}  // namespace
}  // namespace orvanta
