// The connection panel, the virtual-devices and developer sections, the camera list and the two
// sheets in their places of the main window (the app's own section makers), over the model on
// fakes: the window redraws them when the model changes, and their view states reach the
// window's popover and sheets.
#include <gtest/gtest.h>

#include <QTest>

#include "app/sheets/camera_activation_guide.h"
#include "app/sheets/password_prompt.h"
#include "app/views/camera_list.h"
#include "app/views/connection_panel.h"
#include "app/views/control_faces.h"
#include "app/views/controls_panel.h"
#include "app/views/developer_section.h"
#include "app/views/popover.h"
#include "app/views/virtual_devices_section.h"
#include "app/window_fixture.h"

namespace orvanta {
namespace {

using test::WindowTest;

class WindowSectionsTest : public WindowTest {
 protected:
  ConnectionPanel* panel() { return dynamic_cast<ConnectionPanel*>(pieces().connectionPanel); }
  VirtualDevicesSection* devices() {
    return dynamic_cast<VirtualDevicesSection*>(pieces().virtualDevicesSection);
  }
  DeveloperSection* developer() {
    return dynamic_cast<DeveloperSection*>(pieces().developerSection);
  }
};

TEST_F(WindowSectionsTest, TheSectionsStandInTheirPlacesAndFollowTheModel) {
  makeWindow();
  ASSERT_NE(panel(), nullptr);
  ASSERT_NE(devices(), nullptr);
  ASSERT_NE(developer(), nullptr);
  EXPECT_EQ(panel()->connectButton()->text(), "Connect");

  // A change of the model alone redraws them.
  connectPhone();
  settle();
  EXPECT_EQ(panel()->connectButton()->text(), "Disconnect");
  model->toggleDemo();
  settle();
  EXPECT_TRUE(developer()->demoSwitch()->isOn());
}

TEST_F(WindowSectionsTest, TheTypedAddressSurvivesARebuildInAnotherLanguage) {
  makeWindow();
  QTest::keyClicks(panel()->addressField(), "10.77.0.7:5000");
  settle();
  EXPECT_EQ(view().states().manualIP, "10.77.0.7:5000");
  chooseLanguage("zh-Hans");
  ASSERT_NE(panel(), nullptr);
  EXPECT_EQ(panel()->addressField()->text(), "10.77.0.7:5000");
  EXPECT_EQ(panel()->connectAddressButton()->text().toStdString(), "连接到地址");
  panel()->connectAddressButton()->click();
  run();
  ASSERT_EQ(connections.made.size(), 1u);
  EXPECT_EQ(connections.last().endpoint(), net::Endpoint::hostPort("10.77.0.7", 5000));
}

TEST_F(WindowSectionsTest, TheCameraPickerHoldsTheCameraListWhichClosesIt) {
  makeWindow();
  demoOn();
  click(pieces().controlsPanel->cameraControl());
  ASSERT_TRUE(pieces().cameraPopover->isVisible());
  CameraList* list = nullptr;
  for (QWidget* child : pieces().cameraPopover->findChildren<QWidget*>()) {
    if (auto* found = dynamic_cast<CameraList*>(child)) list = found;
  }
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->rows().size(), 2u);
  click(list->rows()[1]);
  EXPECT_FALSE(view().states().showCameraPicker);
  EXPECT_FALSE(pieces().cameraPopover->isVisible());
  EXPECT_EQ(model->demoState().selectedDeviceID, "demo.back");
}

TEST_F(WindowSectionsTest, EnablingTheCameraOpensTheGuideWhichDoneCloses) {
  cameras->removeDevice(kCamera);
  makeWindow();
  ASSERT_EQ(devices()->card(), VirtualDevicesSection::Card::idle);
  devices()->enableButton()->click();
  settle();
  EXPECT_TRUE(view().states().showCameraGuide);
  auto* guide = dynamic_cast<CameraActivationGuideView*>(view().cameraGuide());
  ASSERT_NE(guide, nullptr);
  EXPECT_TRUE(guide->isVisible());
  EXPECT_TRUE(guide->waitingRow()->isVisible());
  EXPECT_EQ(devices()->card(), VirtualDevicesSection::Card::activating);
  guide->doneButton()->click();
  settle();
  EXPECT_FALSE(view().states().showCameraGuide);
  EXPECT_EQ(view().cameraGuide(), nullptr);
}

TEST_F(WindowSectionsTest, ThePasswordPromptComesAndGoesWithTheModel) {
  makeWindow();
  connectPhone();
  phoneSends(MessageType::authChallenge, {});
  settle();
  auto* prompt = dynamic_cast<MacPasswordPrompt*>(view().passwordPrompt());
  ASSERT_NE(prompt, nullptr);
  EXPECT_TRUE(prompt->isVisible());
  QTest::keyClicks(prompt->passwordField(), "sesame");
  QTest::keyClick(prompt->passwordField(), Qt::Key_Return);
  phoneSends(MessageType::authResult, {1});
  settle();
  EXPECT_FALSE(model->authPromptVisible());
  EXPECT_EQ(view().passwordPrompt(), nullptr);
}

}  // namespace
}  // namespace orvanta
