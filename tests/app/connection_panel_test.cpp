// The camera list and the connection panel offscreen, over the app model on fakes: the list's
// groups, checkmark and actions (which close the picker); the connect/disconnect button and its
// Ctrl+Return; the connected title; the found phones in code-point order; typed addresses with
// blanks, a port, a bracketed IPv6 address and garbage; names from the network that try to
// break the row.
#include "app/panels/connection_panel.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "app/panel_fixture.h"
#include "app/panels/camera_list.h"
#include "link/payloads.h"
#include "support/bounded_text.h"

namespace orvanta {
namespace {

using test::PanelTest;

// Builds a state as a phone would report it: only the camera list and the selected id are set and
// everything else keeps its default, so tests can pass it straight to model->handleState.
StreamState phoneState(std::vector<CameraInfo> cameras, std::string selected) {
  StreamState state;
  state.devices = std::move(cameras);
  state.selectedDeviceID = std::move(selected);
  return state;
}

// Rows are compared by object name in on-screen order, so each row's object name is expected to be
// its camera's id.
std::vector<std::string> ids(const std::vector<RowButton*>& rows) {
  std::vector<std::string> out;
  for (const RowButton* row : rows) out.push_back(row->objectName().toStdString());
  return out;
}

class CameraListTest : public PanelTest {
 protected:
  // Places a new list 260 wide and keeps it in `list`; redraw reads that pointer, so makeList has
  // to run before the first redraw.
  CameraList* makeList() {
    list = place(new CameraList(model, state), 260);
    return list;
  }
  // The window redraws its sections after the model's announcements.
  void redraw() {
    // The order matters: settle lets the model's changes land, refresh then rebuilds the rows from
    // them, and settleQt lets the new widgets lay out. Refreshing before settle would draw the old
    // state.
    settle();
    list->refresh();
    settleQt();
  }

  CameraList* list = nullptr;
};

TEST_F(CameraListTest, WithoutAStateTheListIsOnlyTheNoCameraText) {
  start();
  makeList();
  ASSERT_NE(list->noneText(), nullptr);
  EXPECT_EQ(list->noneText()->text(), "No camera");
  EXPECT_TRUE(list->rows().empty());
  // With no state at all, not even the Switch Camera button is shown.
  EXPECT_EQ(list->switchButton(), nullptr);
  saveShot(list, "camera-list-none");

  // Demo mode shows its two cameras; they go again with the demo.
  model->toggleDemo();
  redraw();
  EXPECT_EQ(list->noneText(), nullptr);
  EXPECT_EQ(ids(list->rows()), (std::vector<std::string>{"demo.front", "demo.back"}));
  saveShot(list, "camera-list-demo");
  // A second toggle leaves demo mode, and the list falls back to the single no-camera text.
  model->toggleDemo();
  redraw();
  EXPECT_NE(list->noneText(), nullptr);
  EXPECT_TRUE(list->rows().empty());
}

TEST_F(CameraListTest, CamerasAreGroupedByTheirExactPositionInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<CameraInfo> cameras;
    std::vector<std::string> front;
    std::vector<std::string> back;
  };
  // Grouping matches the position string exactly: in "neither", "Front" with a capital F and
  // "external" fall into no group and get no row. In "both", f2 comes after b1 in the input but is
  // still listed under Front, so the rows read f1, f2, b1.
  const Case cases[] = {
      {"both",
       {{"f1", "Wide", "front"}, {"b1", "Main", "back"}, {"f2", "Ultra", "front"}},
       {"f1", "f2"},
       {"b1"}},
      {"back only", {{"b1", "Main", "back"}, {"b2", "Tele", "back"}}, {}, {"b1", "b2"}},
      {"neither", {{"x", "External", "external"}, {"y", "Side", "Front"}}, {}, {}},
  };
  start();
  connectPhone();
  makeList();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model->handleState(phoneState(c.cameras, ""));
    redraw();
    // The front group is drawn above the back group, so the expected ids are the front ids
    // followed by the back ids.
    std::vector<std::string> expected = c.front;
    expected.insert(expected.end(), c.back.begin(), c.back.end());
    EXPECT_EQ(ids(list->rows()), expected);
    EXPECT_EQ(list->frontHeading() != nullptr, !c.front.empty());
    EXPECT_EQ(list->backHeading() != nullptr, !c.back.empty());
    if (list->frontHeading()) {
      EXPECT_EQ(list->frontHeading()->text(), "Front");
    }
    if (list->backHeading()) {
      EXPECT_EQ(list->backHeading()->text(), "Back");
    }
    // The switch button is present even in "neither", where no camera row is shown.
    ASSERT_NE(list->switchButton(), nullptr) << "the switch button stands below any state";
    EXPECT_EQ(list->switchButton()->text(), "Switch Camera");
  }
}

TEST_F(CameraListTest, OnlyTheSelectedCameraCarriesTheCheckmark) {
  start();
  connectPhone();
  makeList();
  const std::vector<CameraInfo> cameras{{"f1", "Wide", "front"}, {"b1", "Main", "back"}};
  // "b1" is the second camera, so only the second row (index 1) should be marked.
  model->handleState(phoneState(cameras, "b1"));
  redraw();
  ASSERT_EQ(list->rows().size(), 2u);
  EXPECT_FALSE(list->rows()[0]->isMarked());
  EXPECT_TRUE(list->rows()[1]->isMarked());
  saveShot(list, "camera-list-phone");

  // A selected id that matches no camera leaves every row unmarked; the list does not fall back to
  // the first camera.
  model->handleState(phoneState(cameras, "gone"));
  redraw();
  for (const RowButton* row : list->rows()) EXPECT_FALSE(row->isMarked());
}

TEST_F(CameraListTest, CameraNamesStayPlainAndOnOneLine) {
  start();
  connectPhone();
  makeList();
  const std::string huge(10'000, 'W');
  model->handleState(
      phoneState({{"f1", huge, "front"}, {"f2", "<b>Wide</b>\n\u202Eeye\x07", "front"}}, "f1"));
  redraw();
  ASSERT_EQ(list->rows().size(), 2u);
  EXPECT_LT(list->sizeHint().width(), 400) << "the picker does not grow with a name";
  // The short row's height is the one-line height, and every row, including the 10,000-character
  // one, must have that same height.
  const int oneLine = list->rows()[1]->sizeHint().height();
  for (const RowButton* row : list->rows()) {
    EXPECT_EQ(row->height(), oneLine);
    EXPECT_FALSE(row->shownText().contains('\n'));
    EXPECT_FALSE(row->shownText().contains(QChar(0x202E)));
  }
  EXPECT_TRUE(list->rows()[0]->shownText().endsWith(QChar(0x2026))) << "cut at the end";
  EXPECT_TRUE(list->rows()[0]->isMarked()) << "the checkmark keeps its place";
  // Worked example: markup is kept as literal text, the newline and the BEL each become a space,
  // and U+202E is dropped. That gives "<b>Wide</b> eye ".
  EXPECT_EQ(list->rows()[1]->text(), "<b>Wide</b> eye ");
  saveShot(list, "camera-list-long-names");
}

TEST_F(CameraListTest, ChoosingACameraAsksThePhoneAndClosesThePickerAtOnce) {
  start();
  connectPhone();
  makeList();
  const std::vector<CameraInfo> cameras{{"f1", "Wide", "front"}, {"b1", "Main", "back"}};
  model->handleState(phoneState(cameras, "f1"));
  redraw();
  // The picker flag is set by hand on the test's window state so the click's effect on it can be
  // seen.
  state.values.showCameraPicker = true;

  list->rows()[1]->click();
  EXPECT_FALSE(state.values.showCameraPicker);
  EXPECT_EQ(state.changes, 1);
  EXPECT_EQ(sent().back(), command(MessageType::cmdSelectDevice, payload::cmdSelectDevice("b1")));
  // Choosing b1 only sends a request. The checkmark stays on f1 until the phone reports a new
  // selection.
  redraw();
  EXPECT_TRUE(list->rows()[0]->isMarked()) << "the mark moves with the phone's next state";

  model->handleState(phoneState(cameras, "b1"));
  redraw();
  EXPECT_TRUE(list->rows()[1]->isMarked());

  state.values.showCameraPicker = true;
  // The switch button also closes the picker. It sends cmdSwitchCamera with no payload, and this
  // is the second change to the window state.
  list->switchButton()->click();
  EXPECT_FALSE(state.values.showCameraPicker);
  EXPECT_EQ(state.changes, 2);
  EXPECT_EQ(sent().back(), command(MessageType::cmdSwitchCamera));
}

TEST_F(CameraListTest, InDemoModeTheMarkMovesAtOnce) {
  start();
  // Demo mode is turned on before the list is built, so the list starts with the demo cameras and
  // the front one selected.
  model->toggleDemo();
  makeList();
  ASSERT_TRUE(list->rows()[0]->isMarked());
  // In demo mode the click changes the model's demoState directly. No phone round trip is needed,
  // so a single redraw moves the mark.
  list->rows()[1]->click();
  redraw();
  EXPECT_EQ(model->demoState().selectedDeviceID, "demo.back");
  EXPECT_FALSE(list->rows()[0]->isMarked());
  EXPECT_TRUE(list->rows()[1]->isMarked());
}

TEST_F(CameraListTest, AnOpenPickerShowsNoCameraOnceThePhoneIsGone) {
  start();
  connectPhone();
  makeList();
  model->handleState(phoneState({{"f1", "Wide", "front"}}, "f1"));
  redraw();
  ASSERT_EQ(list->rows().size(), 1u);
  // The phone is connected here, so toggleConnection disconnects it.
  model->toggleConnection();  // disconnect
  redraw();
  EXPECT_NE(list->noneText(), nullptr);
  EXPECT_TRUE(list->rows().empty());
}

// --- the connection panel

class ConnectionPanelTest : public PanelTest {
 protected:
  ConnectionPanel* makePanel() {
    panel = place(new ConnectionPanel(model, state));
    return panel;
  }
  void redraw() {
    settle();
    panel->refresh();
    settleQt();
  }
  // Registers a found phone with the fake directory under "_orvanta._tcp" in "local", resolving to
  // `address` on port 52966. The TXT record gets a "name" key only when a name is given; otherwise
  // it stays empty.
  void addPhone(const std::string& service, std::optional<std::string> name,
                const std::string& address) {
    net::TxtRecord txt;
    if (name) txt.emplace("name", *name);
    directory->add({net::ServiceEndpoint{service, "_orvanta._tcp", "local"}, txt},
                   net::HostPortEndpoint{address, 52966});
  }
  // Collects each device button's full title, before any eliding, in button order.
  std::vector<std::string> buttonTitles() const {
    std::vector<std::string> out;
    for (const EllipsisButton* b : panel->deviceButtons())
      out.push_back(b->fullText().toStdString());
    return out;
  }
  // Types `text` into the address field as a person would, then clicks Connect to Address.
  void typeAndConnect(const std::string& text) {
    // Both the field and manualIP are cleared so text left over from the previous case cannot end
    // up in front of the new one.
    panel->addressField()->clear();
    state.values.manualIP.clear();
    QTest::keyClicks(panel->addressField(), QString::fromStdString(text));
    panel->connectAddressButton()->click();
    run();
  }

  ConnectionPanel* panel = nullptr;
};

TEST_F(ConnectionPanelTest, TheButtonConnectsAndDisconnects) {
  start();
  makePanel();
  EXPECT_EQ(panel->connectButton()->text(), "Connect");
  EXPECT_FALSE(panel->connectedTitle()->isVisible());
  EXPECT_FALSE(panel->devicesLabel()->isVisible());
  EXPECT_EQ(panel->addressField()->placeholderText().toStdString(),
            localized("mac.placeholder.manual_ip"));
  EXPECT_EQ(panel->addressField()->width(), ConnectionPanel::kAddressFieldWidth);
  saveShot(panel, "connection-panel-idle");

  // Nothing found: the model says so.
  panel->connectButton()->click();
  run();
  EXPECT_EQ(model->status(), "No phone found");

  connectPhone();
  redraw();
  EXPECT_EQ(panel->connectButton()->text(), "Disconnect");
  panel->connectButton()->click();
  redraw();
  EXPECT_FALSE(model->isConnected());
  // Disconnecting cancels the fake connection that connectPhone opened.
  EXPECT_TRUE(connections.last().cancelled);
  EXPECT_EQ(panel->connectButton()->text(), "Connect");
}

TEST_F(ConnectionPanelTest, CtrlReturnPressesTheConnectButtonAndReturnInTheFieldDoesNothing) {
  start();
  // Alice has no TXT name. The phone is registered before the panel is built, so the panel starts
  // with one found phone.
  addPhone("Alice", std::nullopt, "10.77.0.1");
  run();
  makePanel();
  panel->addressField()->setFocus();
  QTest::keyClicks(panel->addressField(), "10.77.0.7");
  QTest::keyClick(panel->addressField(), Qt::Key_Return);
  run();
  EXPECT_TRUE(connections.made.empty()) << "Return alone in the field does nothing";
  EXPECT_EQ(state.values.manualIP, "10.77.0.7") << "the field edits the window's state";

  // Ctrl+Return presses the Connect button, which connects to the found phone Alice, not to the
  // address typed in the field.
  QTest::keyClick(panel->addressField(), Qt::Key_Return, Qt::ControlModifier);
  run();
  ASSERT_EQ(connections.made.size(), 1u);
  EXPECT_EQ(connections.last().endpoint(),
            net::Endpoint::service("Alice", "_orvanta._tcp", "local"));
}

TEST_F(ConnectionPanelTest, TheConnectedTitleIsThePhonesNameAsPlainText) {
  start();
  makePanel();
  connectPhone();
  StreamState phone;
  // The name mixes HTML markup and an '&'. Because the title uses plain text format, both must
  // appear literally.
  phone.deviceName = "<b>Alice</b> & <i>Bob</i>";
  model->handleState(phone);
  redraw();
  ASSERT_TRUE(panel->connectedTitle()->isVisible());
  EXPECT_EQ(panel->connectedTitle()->fullText(), "<b>Alice</b> & <i>Bob</i>");
  EXPECT_EQ(panel->connectedTitle()->text(), "<b>Alice</b> & <i>Bob</i>");
  EXPECT_EQ(panel->connectedTitle()->textFormat(), Qt::PlainText);
  // The title can be selected with the mouse so the name can be copied, as the hostile-names test
  // does with Ctrl+C.
  EXPECT_TRUE(panel->connectedTitle()->textInteractionFlags() & Qt::TextSelectableByMouse);
  saveShot(panel, "connection-panel-connected");
}

TEST_F(ConnectionPanelTest, FoundPhonesStandInCodePointOrderOfTheirNames) {
  start();
  makePanel();
  // "étude" composed from e and a combining accent sorts as the one precomposed letter (after
  // z); the fullwidth Ａ (U+FF21) comes before the phone emoji (U+1F4F1), whose first UTF-16
  // unit is smaller.
  addPhone("s1", "beta", "10.77.0.1");
  // "Beta" sorts before "alpha" because 'B' (0x42) is below 'a' (0x61), so case is not folded. The
  // "étude" title still shows the decomposed e plus accent that was sent.
  addPhone("s2", "Beta", "10.77.0.2");
  addPhone("s3", "alpha", "10.77.0.3");
  addPhone("s4", "e\u0301tude", "10.77.0.4");
  addPhone("s5", "zeta", "10.77.0.5");
  addPhone("s6", "\U0001F4F1", "10.77.0.6");
  addPhone("s7", "\uFF21", "10.77.0.7");
  redraw();
  EXPECT_EQ(buttonTitles(), (std::vector<std::string>{"Beta", "alpha", "beta", "zeta",
                                                      "e\u0301tude", "\uFF21", "\U0001F4F1"}));
  EXPECT_TRUE(panel->devicesLabel()->isVisible());
  EXPECT_EQ(panel->devicesLabel()->text(), "Phones found:");
  saveShot(panel, "connection-panel-found");

  // Each button connects to its phone; they stay while connected.
  panel->deviceButtons()[1]->click();
  run();
  ASSERT_EQ(connections.made.size(), 1u);
  EXPECT_EQ(connections.last().endpoint(), net::Endpoint::service("s3", "_orvanta._tcp"));
  EXPECT_EQ(model->lastTargetName(), "s3");
  // ready completes the fake connection at s3's address, and this is what makes the model count as
  // connected.
  connections.last().ready(net::HostPortEndpoint{"10.77.0.3", 52966});
  redraw();
  ASSERT_TRUE(model->isConnected());
  // All seven buttons stay after connecting. Button 0 is "Beta", service s2, so clicking it starts
  // a new connection there.
  EXPECT_EQ(panel->deviceButtons().size(), 7u);
  panel->deviceButtons()[0]->click();
  run();
  EXPECT_EQ(connections.last().endpoint(), net::Endpoint::service("s2", "_orvanta._tcp"));
}

TEST_F(ConnectionPanelTest, TypedAddressesAreTrimmedAndSplitAndGarbageIsInvalid) {
  struct Case {
    const char* typed;
    std::optional<net::HostPortEndpoint> endpoint;
    const char* target;
  };
  // Worked cases: blanks are trimmed and the default port 52966 is used. "host:5000" splits at the
  // colon. A bracketed IPv6 address keeps its zone, loses the brackets in the host and takes port
  // 6000. A bare "::1" is read as a whole host. An empty port, port 70000 (above 65535), an
  // unclosed bracket, an inner space or a URL are all invalid. Input of only blanks trims to "".
  const Case cases[] = {
      {"  127.0.0.1 \t", net::HostPortEndpoint{"127.0.0.1", 52966}, "127.0.0.1"},
      {"phone.local:5000", net::HostPortEndpoint{"phone.local", 5000}, "phone.local:5000"},
      {" [fe80::1%lo]:6000", net::HostPortEndpoint{"fe80::1%lo", 6000}, "[fe80::1%lo]:6000"},
      {"::1", net::HostPortEndpoint{"::1", 52966}, "::1"},
      {"phone.local:", std::nullopt, "phone.local:"},
      {"10.0.0.1:70000", std::nullopt, "10.0.0.1:70000"},
      {"[fe80::1", std::nullopt, "[fe80::1"},
      {"two words", std::nullopt, "two words"},
      {"http://10.0.0.1/", std::nullopt, "http://10.0.0.1/"},
      {"   ", std::nullopt, ""},
  };
  start();
  makePanel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::size_t before = connections.made.size();
    typeAndConnect(c.typed);
    // The target name is the trimmed text, and it is recorded even when the address turns out to
    // be invalid.
    EXPECT_EQ(model->lastTargetName(), c.target);
    if (c.endpoint) {
      ASSERT_EQ(connections.made.size(), before + 1);
      EXPECT_EQ(connections.last().endpoint(), net::Endpoint(*c.endpoint));
      EXPECT_NE(model->status(), "Invalid address");
    } else {
      EXPECT_EQ(connections.made.size(), before) << "nothing malformed reaches the resolver";
      EXPECT_EQ(model->status(), "Invalid address");
    }
  }
}

TEST_F(ConnectionPanelTest, NamesFromTheNetworkCannotBreakTheRow) {
  const std::string huge(10'000, 'W');
  start();
  makePanel();
  // The row height is taken before any name arrives; the hostile names must not change it.
  const int rowHeight = panel->height();
  addPhone("s1", huge, "10.77.0.1");
  // Worked example: the newline, the tab, 0x01 and 0x7F each become a space, which gives "Evil
  // Phone   " with three spaces after the word.
  addPhone("s2", "Evil\nPhone\t\x01\x7f", "10.77.0.2");
  // The bidirectional controls U+202E and U+2066 are dropped rather than replaced by spaces, which
  // leaves "gnp.exex".
  addPhone("s3", "\u202Egnp.exe\u2066x", "10.77.0.3");
  addPhone("s4", "A&B <b>bold</b>", "10.77.0.4");
  connectPhone();
  StreamState phone;
  phone.deviceName = huge + "\n\u202E";
  model->handleState(phone);
  redraw();

  // The row's minimum width may be at most 940 pixels.
  EXPECT_LE(panel->minimumSizeHint().width(), 980 - 40) << "the row still fits the window";
  EXPECT_LT(panel->sizeHint().width(), 2'000);
  EXPECT_EQ(panel->height(), rowHeight) << "one line, as before";
  for (const EllipsisButton* button : panel->deviceButtons()) {
    EXPECT_LE(button->width(), ConnectionPanel::kMaxDeviceButtonWidth);
    EXPECT_FALSE(button->text().contains(QChar('\n')));
    EXPECT_FALSE(button->text().contains(QChar(0x202E)));
  }
  // Code-point order puts 'A' (0x41) before 'E' (0x45), 'W' (0x57) and 'g' (0x67). That gives the
  // index of each button checked below.
  EXPECT_EQ(buttonTitles()[0], "A&B <b>bold</b>");
  // Shown as typed: every '&' doubled, so none marks a shortcut letter.
  QString shown = panel->deviceButtons()[0]->text();
  // After removing "&&" pairs no '&' may remain, so every ampersand was doubled. Undoing the
  // doubling and dropping the ellipsis must then give a prefix of the name, which shows that
  // eliding only cut its end.
  EXPECT_FALSE(QString(shown).remove("&&").contains('&')) << shown.toStdString();
  shown.replace("&&", "&").remove(QChar(0x2026));
  EXPECT_TRUE(QString("A&B <b>bold</b>").startsWith(shown)) << shown.toStdString();
  EXPECT_EQ(buttonTitles()[1], "Evil Phone   ");
  // The full title is the bounded form of the name, not all 10,000 raw characters, and the shown
  // text is cut further with an ellipsis.
  EXPECT_EQ(buttonTitles()[2], boundedText(huge)) << "bounded before it is laid out";
  EXPECT_TRUE(panel->deviceButtons()[2]->text().endsWith(QChar(0x2026)));
  EXPECT_EQ(buttonTitles()[3], "gnp.exex");

  EllipsisLabel* title = panel->connectedTitle();
  // Unlike the device buttons, the title is shortened in the middle, so its shown text still
  // starts with the name's first letter.
  EXPECT_LE(title->width(), ConnectionPanel::kMaxTitleWidth);
  EXPECT_EQ(title->fullText().toStdString(), boundedText(huge));
  EXPECT_TRUE(title->text().contains(QChar(0x2026))) << "shortened in the middle";
  EXPECT_TRUE(title->text().startsWith('W'));
  saveShot(panel, "connection-panel-hostile-names");

  // Copying everything the shortened title shows copies the whole name, as far as it is shown.
  title->setSelection(0, int(title->text().size()));
  QTest::keyClick(title, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), title->fullText());
}

}  // namespace
}  // namespace orvanta
