// The connection panel, the virtual-devices and developer sections, the camera list and the two
// sheets in their places of the main window (the app's own section makers), over the model on
// fakes: the window redraws them when the model changes, and their view states reach the
// window's popover and sheets.
#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <iostream>
#include <string>

#include "app/content_view_peer.h"
#include "app/panels/camera_list.h"
#include "app/panels/connection_panel.h"
#include "app/panels/developer_section.h"
#include "app/panels/view_parts.h"
#include "app/panels/virtual_devices_section.h"
#include "app/sheets/camera_activation_guide.h"
#include "app/sheets/password_prompt.h"
#include "app/ui_shots.h"
#include "app/views/control_faces.h"
#include "app/views/controls_panel.h"
#include "app/views/popover.h"
#include "app/window_fixture.h"
#include "support/bounded_text.h"

namespace orvanta {
namespace {

using test::WindowTest;

class WindowSectionsTest : public WindowTest {
 protected:
  void adjustBackends(AppBackends& backends) override {
    extensionFolder = temp.path() / "data" / "orvanta" / "SystemExtensions";
    backends.extensionFolder = extensionFolder;
  }
  ConnectionPanel* panel() { return dynamic_cast<ConnectionPanel*>(pieces().connectionPanel); }
  VirtualDevicesSection* devices() {
    return dynamic_cast<VirtualDevicesSection*>(pieces().virtualDevicesSection);
  }
  DeveloperSection* developer() {
    return dynamic_cast<DeveloperSection*>(pieces().developerSection);
  }

  std::filesystem::path extensionFolder;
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

// The extension's folder is made when an activation installs the extension; the link to it shows
// from then on.
TEST_F(WindowSectionsTest, TheFolderLinkComesOnceAnActivationInstalledTheExtension) {
  makeWindow();
  EXPECT_FALSE(developer()->settingsLink()->isVisible()) << "nothing installed yet";
  model->virtualCamera()->activate("test");
  settle();
  std::filesystem::create_directories(extensionFolder);
  test::FakeSystemExtensionManager::finish(extensions->last());
  settle();
  EXPECT_TRUE(developer()->settingsLink()->isVisible());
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
  auto* guide = dynamic_cast<CameraActivationGuideView*>(ContentViewTestPeer::cameraGuide(view()));
  ASSERT_NE(guide, nullptr);
  EXPECT_TRUE(guide->isVisible());
  EXPECT_TRUE(guide->waitingRow()->isVisible());
  EXPECT_EQ(devices()->card(), VirtualDevicesSection::Card::activating);
  guide->doneButton()->click();
  settle();
  EXPECT_FALSE(view().states().showCameraGuide);
  EXPECT_EQ(ContentViewTestPeer::cameraGuide(view()), nullptr);
}

TEST_F(WindowSectionsTest, ThePasswordPromptComesAndGoesWithTheModel) {
  makeWindow();
  connectPhone();
  phoneSends(MessageType::authChallenge, {});
  settle();
  auto* prompt = dynamic_cast<MacPasswordPrompt*>(ContentViewTestPeer::passwordPrompt(view()));
  ASSERT_NE(prompt, nullptr);
  EXPECT_TRUE(prompt->isVisible());
  QTest::keyClicks(prompt->passwordField(), "sesame");
  QTest::keyClick(prompt->passwordField(), Qt::Key_Return);
  phoneSends(MessageType::authResult, {1});
  settle();
  EXPECT_FALSE(model->authPromptVisible());
  EXPECT_EQ(ContentViewTestPeer::passwordPrompt(view()), nullptr);
}

// What a widget needs to show all it holds: a button its whole title, a label that neither
// wraps nor elides its whole text, a switch its label, the language menu its longest name. Texts
// that elide (EllipsisLabel, the status line, the phones' buttons) or wrap may have less.
int neededWidth(QWidget* widget) {
  if (dynamic_cast<EllipsisButton*>(widget) != nullptr) return 0;
  if (dynamic_cast<EllipsisLabel*>(widget) != nullptr) return 0;
  if (auto* label = dynamic_cast<QLabel*>(widget)) {
    if (label->wordWrap() || label->text().isEmpty()) return 0;
    return label->sizeHint().width();
  }
  if (dynamic_cast<QPushButton*>(widget) != nullptr ||
      dynamic_cast<LabelledSwitch*>(widget) != nullptr ||
      dynamic_cast<QComboBox*>(widget) != nullptr) {
    return widget->sizeHint().width();
  }
  return 0;
}

// The longer languages need more than the window's least width: the least width grows with them
// instead of squeezing their rows. At the least size, in every language, every shown widget of
// the window gets the width it needs and lies across its parent, not beyond its edges.
TEST_F(WindowSectionsTest, AtItsLeastSizeEveryLanguageGivesEveryRowWhatItNeeds) {
  makeWindow();
  connectPhone();  // the Disconnect button and the phone's name
  settle();
  ASSERT_EQ(devices()->card(), VirtualDevicesSection::Card::activeOn);
  int widest = 0;
  for (const AppLanguage language : AppLanguage::allCases()) {
    if (language == AppLanguage::system) continue;
    const std::string code(language.rawValue());
    SCOPED_TRACE(code);
    chooseLanguage(code);
    window->resize(1, 1);  // as small as it goes
    settle();
    QWidget* body = pieces().body;
    ASSERT_NE(body, nullptr);
    EXPECT_GE(body->width(), ContentView::kMinimumWidth);
    EXPECT_GE(body->height(), ContentView::kMinimumHeight);
    widest = std::max(widest, body->width());
    for (QWidget* widget : body->findChildren<QWidget*>()) {
      // Popovers are windows of their own, sized by their content.
      if (widget->window() != window.get() || !widget->isVisibleTo(body)) continue;
      const QString name =
          widget->metaObject()->className() + QStringLiteral(" ") +
          (dynamic_cast<QLabel*>(widget) != nullptr ? dynamic_cast<QLabel*>(widget)->text()
           : dynamic_cast<QAbstractButton*>(widget) != nullptr
               ? dynamic_cast<QAbstractButton*>(widget)->text()
               : widget->objectName());
      EXPECT_GE(widget->width(), neededWidth(widget)) << name.toStdString();
      QWidget* parent = widget->parentWidget();
      if (parent != nullptr && !parent->isWindow()) {
        EXPECT_GE(widget->geometry().left(), 0) << name.toStdString() << " cut on the left";
        EXPECT_LE(widget->geometry().right(), parent->width() - 1)
            << name.toStdString() << " cut on the right by its "
            << parent->metaObject()->className() << " " << parent->width() << " px wide";
      }
    }
    if (code == "ta" || code == "ru") test::saveUiShot(window.get(), "window-least-size-" + code);
  }
  std::cout << "widest least width: " << widest << " px\n";
}

// A phone's name is outside input. A hostile one (a letter under 100,000 accents, 200,000
// letters), as the service's name, its TXT "name", the phone's own name and its cameras' names,
// reaches every place of the window that shows it cut to the same bounded text: the found phone's
// button, the connected title, the password prompt, the camera list in the picker and the
// camera's help text. Every other text of the window stays as short as ever, so laying the window
// out costs what it costs with an ordinary name.
struct HostileName {
  const char* what;
  std::string lead;
  std::string piece;
  std::size_t times;
};

void PrintTo(const HostileName& name, std::ostream* os) { *os << name.what; }

// The same text, told by its length: a hostile one is too long to print.
void expectShown(const QString& shown, const QString& bounded, const char* where) {
  EXPECT_EQ(shown.size(), bounded.size()) << where;
  EXPECT_TRUE(shown == bounded) << where;
}

class HostileNameTest : public WindowSectionsTest,
                        public testing::WithParamInterface<HostileName> {};

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Every text a widget of the application holds for laying out or for a tooltip.
std::vector<QString> widgetTexts() {
  std::vector<QString> texts;
  for (QWidget* widget : QApplication::allWidgets()) {
    texts.push_back(widget->toolTip());
    texts.push_back(widget->accessibleName());
    texts.push_back(widget->windowTitle());
    if (auto* label = dynamic_cast<QLabel*>(widget)) texts.push_back(label->text());
    if (auto* button = dynamic_cast<QAbstractButton*>(widget)) texts.push_back(button->text());
    if (auto* label = dynamic_cast<EllipsisLabel*>(widget)) texts.push_back(label->fullText());
    if (auto* button = dynamic_cast<EllipsisButton*>(widget)) texts.push_back(button->fullText());
  }
  return texts;
}

TEST_P(HostileNameTest, TheNameReachesEveryViewBounded) {
  const HostileName& hostile = GetParam();
  const std::string name = hostile.lead + repeated(hostile.piece, hostile.times);
  // The cameras' names are shorter, so that the phone's whole state stays inside the size the
  // link takes for it; they are still far beyond the bound.
  const std::string cameraName = hostile.lead + repeated(hostile.piece, hostile.times / 10);
  const QString bounded = QString::fromStdString(boundedText(name));
  ASSERT_EQ(QString::fromStdString(boundedText(cameraName)), bounded);
  ASSERT_LT(bounded.size(), QString::fromStdString(cameraName).size());
  makeWindow();
  directory->add(
      {net::ServiceEndpoint{name, "_orvanta._tcp", "local"}, net::TxtRecord{{"name", name}}},
      net::HostPortEndpoint{kPhoneHost, StreamClient::defaultPort});
  settle();
  ASSERT_EQ(panel()->deviceButtons().size(), 1u);
  expectShown(panel()->deviceButtons()[0]->fullText(), bounded, "the found phone");

  // Connecting by the button names the target by the service's name until the phone answers.
  click(panel()->deviceButtons()[0]);
  ASSERT_EQ(connections.made.size(), 1u);
  connections.last().ready(net::HostPortEndpoint{kPhoneHost, StreamClient::defaultPort});
  settle();
  expectShown(panel()->connectedTitle()->fullText(), bounded, "the target's name");

  StreamState state;
  state.deviceName = name;
  state.devices = {{"cam.f", cameraName, "front"}, {"cam.b", cameraName + "2", "back"}};
  state.selectedDeviceID = "cam.f";
  phoneReports(state);
  expectShown(panel()->connectedTitle()->fullText(), bounded, "the phone's own name");
  expectShown(pieces().controlsPanel->cameraControl()->toolTip(),
              Qt::convertFromPlainText(bounded, Qt::WhiteSpaceNormal), "the camera's help text");
  click(pieces().controlsPanel->cameraControl());
  CameraList* list = nullptr;
  for (QWidget* child : pieces().cameraPopover->findChildren<QWidget*>()) {
    if (auto* found = dynamic_cast<CameraList*>(child)) list = found;
  }
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->rows().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    expectShown(list->rows()[i]->text(), QString::fromStdString(boundedText(state.devices[i].name)),
                "a camera");
  }

  phoneSends(MessageType::authChallenge, {});
  settle();
  auto* prompt = dynamic_cast<MacPasswordPrompt*>(ContentViewTestPeer::passwordPrompt(view()));
  ASSERT_NE(prompt, nullptr);
  EXPECT_TRUE(prompt->message()->text().contains(bounded)) << "the prompt names the target";

  // Nothing anywhere holds more than the bounded name and the words around it.
  const qsizetype longest = bounded.size() + 200;
  for (const QString& text : widgetTexts()) {
    EXPECT_LE(text.size(), longest) << text.left(80).toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNameTest,
                         testing::Values(HostileName{"a letter under 100,000 accents", "e",
                                                     "\u0301", 100'000},
                                         HostileName{"200,000 letters", "", "W", 200'000}),
                         [](const testing::TestParamInfo<HostileName>& info) {
                           return info.index == 0 ? std::string("Accents") : std::string("Letters");
                         });

}  // namespace
}  // namespace orvanta
