// The virtual-devices section offscreen, over the app model on fakes: every card of the virtual
// camera by status and feed with the failed card's three installation hints; the microphone
// part with and without the driver, its switch, the install alert, the look every 2 seconds for
// a driver that arrived, and the version rows fed by a local HTTPS server.
#include "app/panels/virtual_devices_section.h"

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QTest>
#include <fstream>

#include "app/panel_fixture.h"
#include "test_support/https_server.h"
#include "test_support/virtual_mic_router_peer.h"

namespace orvanta {
namespace {

using Answer = test::HttpsServer::Answer;
using test::FakeSystemExtensionManager;
using Card = VirtualDevicesSection::Card;

// Install answers a test can change: entitled or not, run from the applications folder or not.
class FakeInstallPlatform final : public InstallPlatform {
 public:
  // With no folder set, the applications folder is the directory that holds the app bundle, so the
  // app reads as already installed there. Setting a folder makes it read as running from
  // elsewhere.
  std::filesystem::path applicationsFolder(const Bundle& app) const override {
    return folder ? *folder : app.root().parent_path();
  }
  bool isSandboxed() const override { return false; }
  // entitled starts true. The failed-card test clears it to reach the unsigned hint.
  bool hasInstallEntitlement(const Bundle&) const override { return entitled; }

  bool entitled = true;
  std::optional<std::filesystem::path> folder;  // none: where the app is
};

class VirtualDevicesTest : public test::PanelTest {
 protected:
  // The base adjustments run first; then the fake install platform replaces the real one, so a
  // test can change entitlement and folder while the model is alive.
  void adjustBackends(AppBackends& backends) override {
    PanelTest::adjustBackends(backends);
    backends.installPlatform = installPlatform;
  }

  void SetUp() override {
    PanelTest::SetUp();
    // The driver check asks the local server for the latest version.
    const auto site = temp.path() / "site" / "Orvanta.app";
    std::filesystem::create_directories(site / "Contents");
    std::ofstream(site / "Contents" / "Info.json")
        << R"({"OrvantaWebSite": ")" << server.baseURL() << "\"}";
    net::HttpClient::Options options;
    options.caFile = server.certificateFile();
    DriverCheck::Dependencies driver;
    driver.dispatcher = dispatcher.get();
    driver.http = std::make_shared<net::HttpClient>(*dispatcher, options);
    driver.router = &model->virtualMic();
    driver.bundle = std::make_shared<Bundle>(site);
    // URLs opened by the check go to the fake workspace, where tests read them from
    // workspace->opened().
    driver.openURL = [this](const std::string& url) { workspace->open(url); };
    check = DriverCheck::make(driver);
  }

  // The host, which holds the section, is torn down before the check the section was built with,
  // and both go before the base fixture's model and dispatcher.
  void TearDown() override {
    host.reset();
    check.reset();
    PanelTest::TearDown();
  }

  // The version test passes false, so that the check started when the section appears is still
  // running when the test first looks.
  VirtualDevicesSection* makeSection(bool runMainQueue = true) {
    section = place(
        new VirtualDevicesSection({model, check, model->extensionSettings(), dispatcher}, state),
        980, runMainQueue);
    return section;
  }
  // Lets pending work finish before refresh reads the model, then lets Qt handle what refresh
  // changed.
  void redraw() {
    settle();
    section->refresh();
    settleQt();
  }
  // isVisible is true only when the widget and every ancestor are shown, so a hidden parent card
  // hides its children as well.
  static bool shown(const QWidget* widget) { return widget->isVisible(); }

  // The driver's devices go, or come back carrying `version`.
  void removeDriver() {
    sim->removeDevice(mic.microphone);
    sim->removeDevice(mic.writer);
  }
  // Without a version, the simulated microphone from addSimMicrophone stays as it is. With one,
  // its microphone device is replaced by one with the driver's uid and name carrying the version
  // property, and the writer's loopback is pointed at the new device.
  void addDriver(std::optional<std::string> version) {
    mic = test::addSimMicrophone(*sim);
    if (!version) return;
    sim->removeDevice(mic.microphone);
    audio::SimAudioSystem::DeviceSpec microphone;
    microphone.uid = VirtualMicDriver::kMicrophoneUID;
    microphone.name = VirtualMicDriver::kMicrophoneName;
    microphone.input = audio::SimAudioSystem::StreamSpec{};
    microphone.properties.emplace(std::string(VirtualMicDriver::kVersionProperty), *version);
    mic.microphone = sim->addDevice(microphone);
    sim->setLoopback(mic.writer, mic.microphone);
  }
  // Answers the version path with status 200 and the given body. The failed-check test answers 404
  // directly instead.
  void serveLatest(const std::string& body) {
    server.answer(std::string(DriverCheck::kVersionPath), Answer::with(200, body));
  }

  // The camera extension's request, as the system would answer it.
  void activationFinishes() {
    FakeSystemExtensionManager::finish(extensions->last());
    run();
  }
  void activationFails(const std::string& why) {
    sysext::RequestError error;
    error.code = sysext::RequestError::Code::launchFailed;
    error.text = {why, {}};
    FakeSystemExtensionManager::fail(extensions->last(), error);
    run();
  }

  // Created with the fixture object, before the base SetUp builds the backends, so adjustBackends
  // hands the model this same object.
  std::shared_ptr<FakeInstallPlatform> installPlatform = std::make_shared<FakeInstallPlatform>();
  test::HttpsServer server;
  std::shared_ptr<DriverCheck> check;
  VirtualDevicesSection* section = nullptr;
};

TEST_F(VirtualDevicesTest, TheCameraCardFollowsTheStatusAndTheFeed) {
  std::filesystem::create_directories(extensionFolder);
  makeSection();
  EXPECT_EQ(section->title()->text(), "Virtual Devices");

  // Idle: only the enable button, whose tooltip names the app.
  EXPECT_EQ(section->card(), Card::idle);
  EXPECT_TRUE(shown(section->enableButton()));
  EXPECT_FALSE(shown(section->activatingCard()));
  EXPECT_FALSE(shown(section->activeOnCard()));
  EXPECT_FALSE(shown(section->activeOffCard()));
  EXPECT_FALSE(shown(section->failedCard()));
  EXPECT_EQ(section->enableButton()->text(), "Enable Virtual Camera");
  EXPECT_TRUE(section->enableButton()->toolTip().contains("Orvanta"));
  saveShot(section, "virtual-devices-idle");

  // Enable: the guide opens and the extension is asked for; the pending row shows at once.
  section->enableButton()->click();
  EXPECT_TRUE(state.values.showCameraGuide);
  EXPECT_EQ(state.changes, 1);
  ASSERT_EQ(extensions->requests().size(), 1u);
  EXPECT_EQ(section->card(), Card::activating);
  EXPECT_TRUE(shown(section->activatingCard()));
  EXPECT_FALSE(shown(section->enableButton()));
  // The settings button appears only because extensionFolder was created at the start of this
  // test; the next test shows it missing without the folder.
  EXPECT_TRUE(shown(section->activatingSettingsButton()));
  EXPECT_EQ(section->activatingSettingsButton()->text(), "Show Extension Folder");
  saveShot(section, "virtual-devices-activating");
  section->activatingSettingsButton()->click();
  EXPECT_EQ(workspace->opened(), std::vector<std::string>{extensionFolder.string()});

  // Active with the feed on, then off, then on again: the manager's switch.
  activationFinishes();
  redraw();
  EXPECT_EQ(section->card(), Card::activeOn);
  EXPECT_TRUE(shown(section->activeOnCard()));
  EXPECT_EQ(section->activeOnText()->text().toStdString(),
            "Virtual camera on: other programs can choose “Orvanta Camera”");
  saveShot(section, "virtual-devices-active");
  // Disabling turns only the camera's stream off while the extension stays active, so the card
  // moves to activeOff rather than idle; the soft enable button turns the stream back on.
  section->disableButton()->click();
  redraw();
  EXPECT_FALSE(model->virtualCamera()->streamEnabled());
  EXPECT_EQ(section->card(), Card::activeOff);
  EXPECT_TRUE(shown(section->activeOffCard()));
  EXPECT_FALSE(section->activeOffCard()->toolTip().isEmpty());
  saveShot(section, "virtual-devices-active-off");
  section->enableSoftButton()->click();
  redraw();
  EXPECT_TRUE(model->virtualCamera()->streamEnabled());
  EXPECT_EQ(section->card(), Card::activeOn);
}

TEST_F(VirtualDevicesTest, WithoutAnInstalledExtensionThereIsNoSettingsButton) {
  makeSection();
  section->enableButton()->click();
  redraw();
  EXPECT_EQ(section->card(), Card::activating);
  EXPECT_FALSE(shown(section->activatingSettingsButton()));
  // With no installed extension, opening the login-items settings reports false and opens nothing.
  EXPECT_FALSE(openLoginItemsSettings(*model->extensionSettings()));
  EXPECT_TRUE(workspace->opened().empty());
}

TEST_F(VirtualDevicesTest, TheFailedCardOffersRetryAndTheHintThatApplies) {
  struct Case {
    const char* name;
    bool entitled;
    bool inApplications;
    bool unsignedHint;
    bool applicationsHint;
  };
  // In place and entitled shows neither hint. Elsewhere and entitled shows the applications hint
  // with its copy button. Not entitled shows only the unsigned hint, even though the app is also
  // elsewhere.
  const Case cases[] = {
      {"entitled, in place", true, true, false, false},
      {"entitled, elsewhere", true, false, false, true},
      {"not entitled", false, false, true, false},
  };
  makeSection();
  // A folder that cannot be made: copying there fails.
  const auto blocked = temp.path() / "file";
  std::ofstream(blocked) << "x";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installPlatform->entitled = c.entitled;
    installPlatform->folder =
        c.inApplications ? std::nullopt : std::optional(blocked / "Applications");
    // The first case starts from idle and later ones from the failed card, so both the enable and
    // the retry path are taken; that makes three requests in all.
    if (section->card() == Card::idle) {
      section->enableButton()->click();
    } else {
      section->retryButton()->click();
    }
    EXPECT_TRUE(state.values.showCameraGuide);
    // Cleared so that each round checks that the guide is raised again.
    state.values.showCameraGuide = false;
    // The reason contains markup. The failed text must keep the plain-text format, so the tags
    // show as they are instead of turning into bold.
    activationFails("The extension <b>ended</b> at once.");
    redraw();
    ASSERT_EQ(section->card(), Card::failed);
    EXPECT_TRUE(shown(section->retryButton()));
    EXPECT_EQ(section->failedText()->text().toStdString(),
              "The virtual camera could not be enabled: The extension <b>ended</b> at once.");
    EXPECT_EQ(section->failedText()->textFormat(), Qt::PlainText);
    EXPECT_EQ(shown(section->unsignedHint()), c.unsignedHint);
    EXPECT_EQ(shown(section->needsApplicationsHint()), c.applicationsHint);
    EXPECT_EQ(shown(section->copyButton()), c.applicationsHint);
    // A copy message left by an earlier round still counts here, and its error shows unless the
    // unsigned hint is up.
    EXPECT_EQ(shown(section->copyFailedText()),
              !c.unsignedHint && model->virtualCamera()->copyMessage().has_value());
    saveShot(section,
             std::string("virtual-devices-failed-") + (c.unsignedHint       ? "unsigned"
                                                       : c.applicationsHint ? "applications"
                                                                            : "plain"));

    // A failed copy shows its error only under the applications hint.
    model->virtualCamera()->installToApplications();
    redraw();
    // Only the blocked destination is certain to leave a copy message, so the check is limited to
    // the cases away from the applications folder.
    if (!c.inApplications) {
      ASSERT_TRUE(model->virtualCamera()->copyMessage());
    }
    EXPECT_EQ(shown(section->copyFailedText()), c.applicationsHint);
    if (c.applicationsHint) {
      EXPECT_TRUE(section->copyFailedText()->text().startsWith("Copying failed: "));
      saveShot(section, "virtual-devices-failed-copy");
    }
  }
  EXPECT_EQ(extensions->requests().size(), 3u) << "retry asks again";
}

// --- the microphone

TEST_F(VirtualDevicesTest, TheSwitchRoutesThroughTheRouterAndShowsWhatHappened) {
  start();
  makeSection();
  ASSERT_TRUE(shown(section->micControls()));
  EXPECT_FALSE(shown(section->missingRow()));
  EXPECT_EQ(section->micSwitch()->text(), "Virtual Microphone");
  EXPECT_FALSE(section->micSwitch()->isOn());

  // A real click, not a state change: the switch must go through the model's router, which starts
  // one IO proc on the writer device.
  QTest::mouseClick(section->micSwitch(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(model->virtualMic().routing());
  EXPECT_EQ(sim->runningProcCount(mic.writer), 1u);
  EXPECT_TRUE(section->micSwitch()->isOn());
  saveShot(section, "virtual-devices-mic-on");

  QTest::mouseClick(section->micSwitch(), Qt::LeftButton);
  settle();
  EXPECT_FALSE(model->virtualMic().routing());
  // Turning routing off by hand is recorded in the router, so an automatic start does not turn it
  // back on.
  EXPECT_TRUE(test::VirtualMicRouterPeer(model->virtualMic()).userDisabled())
      << "the automatic start stays out of action";
  EXPECT_FALSE(section->micSwitch()->isOn());

  // Routing that cannot start leaves the switch off.
  sim->removeDevice(mic.writer);
  QTest::mouseClick(section->micSwitch(), Qt::LeftButton);
  settle();
  EXPECT_FALSE(model->virtualMic().routing());
  EXPECT_FALSE(section->micSwitch()->isOn());
}

TEST_F(VirtualDevicesTest, TheVersionRowsShowTheInstalledAndTheLatestVersion) {
  removeDriver();
  addDriver("1.0.0");
  // The trailing newline is not part of the version: the row below reads "Latest 1.2.0".
  serveLatest("1.2.0\n");
  makeSection(false);
  // Shown: the check starts, and the rows say so until it ends.
  EXPECT_TRUE(check->checkingDriverUpdate());
  settleQt();
  EXPECT_EQ(section->currentVersion()->text(), "Driver 1.0.0");
  EXPECT_TRUE(shown(section->checkingText()));
  EXPECT_FALSE(shown(section->latestVersion()));
  saveShot(section, "virtual-devices-mic-checking");

  redraw();
  EXPECT_FALSE(shown(section->checkingText()));
  EXPECT_TRUE(shown(section->latestVersion()));
  EXPECT_EQ(section->latestVersion()->text(), "Latest 1.2.0");
  // 1.2.0 is newer than the installed 1.0.0, so the update button shows and the up-to-date text
  // does not. With 1.0.0 served later, the equal versions give the reverse.
  EXPECT_TRUE(shown(section->updateButton()));
  EXPECT_FALSE(shown(section->upToDate()));
  EXPECT_EQ(server.requests().size(), 1u);
  saveShot(section, "virtual-devices-mic-update");
  section->updateButton()->click();
  ASSERT_EQ(workspace->opened().size(), 1u);
  EXPECT_NE(workspace->opened()[0].find("/orvanta/audio-component"), std::string::npos);

  // A check in progress hides the version fetched before, until it ends.
  serveLatest("1.0.0");
  // While a new check runs, the version fetched before and the update button stay hidden.
  check->checkDriverUpdate(true);
  settleQt();
  EXPECT_TRUE(shown(section->checkingText()));
  EXPECT_FALSE(shown(section->latestVersion()));
  EXPECT_FALSE(shown(section->updateButton()));
  redraw();
  EXPECT_EQ(section->latestVersion()->text(), "Latest 1.0.0");
  EXPECT_FALSE(shown(section->updateButton()));
  EXPECT_TRUE(shown(section->upToDate()));
  saveShot(section, "virtual-devices-mic-uptodate");
}

TEST_F(VirtualDevicesTest, AnUnreadableVersionAndAFailedCheckLeaveOnlyTheCurrentRow) {
  // A 404 counts as a failed check even though its body reads like a version, so no latest row
  // appears.
  server.answer(std::string(DriverCheck::kVersionPath), Answer::with(404, "1.9"));
  start();
  makeSection();
  redraw();
  EXPECT_EQ(section->currentVersion()->text(), "Driver unknown");
  EXPECT_FALSE(shown(section->checkingText()));
  EXPECT_FALSE(shown(section->latestVersion()));
  EXPECT_FALSE(shown(section->updateButton()));
  EXPECT_FALSE(shown(section->upToDate()));
}

TEST_F(VirtualDevicesTest, ADriverThatArrivesIsNoticedAtTheNextLookTwoSecondsApart) {
  removeDriver();
  start();
  makeSection();
  EXPECT_TRUE(shown(section->missingRow()));
  EXPECT_FALSE(shown(section->micControls()));
  EXPECT_EQ(section->installButton()->text(), "Install Driver");
  EXPECT_TRUE(section->isPollingForDriver());
  saveShot(section, "virtual-devices-mic-missing");

  // Example with the two-second interval: the looks fall at 2 s and 4 s, and the driver arrives
  // just after the first. At 3.999 s it must still be missing; at 4 s the look finds it, polling
  // stops, and the version rows fetch the latest version once.
  advance(VirtualDevicesSection::kDriverPollSeconds);
  settle();
  addDriver("1.0.0");  // loaded by hand, between two looks
  advance(VirtualDevicesSection::kDriverPollSeconds - 0.001);
  settle();
  EXPECT_TRUE(shown(section->missingRow())) << "not before the next look";
  EXPECT_TRUE(server.requests().empty());
  advance(0.001);
  settle();
  EXPECT_FALSE(shown(section->missingRow()));
  EXPECT_TRUE(shown(section->micControls()));
  EXPECT_FALSE(section->isPollingForDriver());
  EXPECT_EQ(server.requests().size(), 1u) << "the version rows came on screen";
}

TEST_F(VirtualDevicesTest, PollingLastsAsLongAsTheInstallButtonIsOnScreen) {
  removeDriver();
  start();
  makeSection();
  ASSERT_TRUE(section->isPollingForDriver());
  // Polling follows the section's visibility: hiding the host stops it and showing it again
  // restarts it.
  host->hide();
  EXPECT_FALSE(section->isPollingForDriver());
  host->show();
  settle();
  EXPECT_TRUE(section->isPollingForDriver());
  // delete host.release() destroys the host and the section inside it now and leaves host empty.
  // Moving the clock on 10 s afterwards then checks that no poll still reaches the destroyed
  // section.
  delete host.release();
  settle();
  advance(10.0);  // nothing left to call a section that is gone
  settle();
}

TEST_F(VirtualDevicesTest, TheInstallAlertInstallsOrFallsBackToTheWebPage) {
  removeDriver();
  start();
  makeSection();
  section->installButton()->click();
  settleQt();
  // The alert is backed by showMicInstallAlert in the shared state: set when it opens and cleared
  // by either button.
  EXPECT_TRUE(state.values.showMicInstallAlert);
  QMessageBox* alert = section->installAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_TRUE(alert->isVisible());
  EXPECT_EQ(alert->text(), "Install the microphone driver?");
  EXPECT_EQ(alert->informativeText(), "The microphone driver is not installed.");
  ASSERT_EQ(alert->buttons().size(), 2);
  saveShot(alert, "virtual-devices-install-alert");

  // Cancel: nothing happens.
  alert->escapeButton()->click();
  settle();
  EXPECT_FALSE(state.values.showMicInstallAlert);
  EXPECT_EQ(section->installAlert(), nullptr);
  EXPECT_TRUE(workspace->opened().empty());

  // Install: this audio system cannot load the modules, so the driver's web page opens.
  section->installButton()->click();
  settleQt();
  ASSERT_NE(section->installAlert(), nullptr);
  // This simulated audio system cannot load the modules, so install falls back to opening the
  // driver's web page, and the missing row stays.
  section->installAlert()->defaultButton()->click();
  settle();
  EXPECT_FALSE(state.values.showMicInstallAlert);
  ASSERT_EQ(workspace->opened().size(), 1u);
  EXPECT_NE(workspace->opened()[0].find("/orvanta/audio-component"), std::string::npos);
  EXPECT_TRUE(shown(section->missingRow()));
}

TEST_F(VirtualDevicesTest, AnOpenAlertSurvivesTheSectionBeingBuiltAnew) {
  removeDriver();
  start();
  makeSection();
  section->installButton()->click();
  settleQt();
  ASSERT_NE(section->installAlert(), nullptr);
  // The window builds its content anew (another language): the state keeps the alert up.
  delete section;
  settleQt();
  section =
      new VirtualDevicesSection({model, check, model->extensionSettings(), dispatcher}, state);
  host->layout()->addWidget(section);
  settle();
  ASSERT_NE(section->installAlert(), nullptr);
  EXPECT_TRUE(section->installAlert()->isVisible());
}

}  // namespace
}  // namespace orvanta
