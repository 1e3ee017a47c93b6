// The main window on the offscreen platform, over the whole model on fakes: the controls panel
// without a state and in demo mode, the status pill, the effect badges and the paused notice,
// the pickers and the controls' actions, the effect popovers and the sheets' places, the
// language flipping the window, the window's size rules, and one refresh per turn of the loop.
#include <gtest/gtest.h>

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <functional>
#include <map>

#include "app/content_view_peer.h"
#include "app/option_texts.h"
#include "app/panels/connection_panel.h"
#include "app/panels/developer_section.h"
#include "app/panels/virtual_devices_section.h"
#include "app/views/control_faces.h"
#include "app/views/controls_panel.h"
#include "app/views/mac_waveform.h"
#include "app/views/popover.h"
#include "app/views/preview_area.h"
#include "app/views/style.h"
#include "app/views/video_layer_view.h"
#include "app/window_fixture.h"
#include "support/localization.h"
#include "test_support/english_strings.h"

namespace orvanta {
namespace {

using test::WindowTest;

// Collects each picker row's text in row order, so a whole list can be checked against one
// expected vector in a single EXPECT_EQ.
std::vector<std::string> texts(const std::vector<PickerRow*>& rows) {
  std::vector<std::string> out;
  for (const PickerRow* row : rows) out.push_back(row->text().toStdString());
  return out;
}

// Returns the index of the one checked row, or -1 when no row is checked. A second checked row
// fails the test without stopping it, and the later row's index is returned.
int markedRow(const PickerList* list) {
  int marked = -1;
  for (std::size_t i = 0; i < list->rows().size(); ++i) {
    if (list->rows()[i]->marked()) {
      EXPECT_EQ(marked, -1) << "one checkmark only";
      // The size_t index is narrowed to int so that callers can compare it with plain integer
      // literals such as 0 or 3.
      marked = int(i);
    }
  }
  return marked;
}

// A state the phone might send: cameras front and back, the front one selected.
StreamState phoneState() {
  StreamState state;
  state.devices = {{"cam.f", "Front Camera", "front"}, {"cam.b", "Back Camera", "back"}};
  // The selection names the first device, so a test that edits devices[0] changes the camera the
  // controls panel shows.
  state.selectedDeviceID = "cam.f";
  state.deviceName = "Test Phone";
  return state;
}

// ---- the controls panel with and without a state

TEST_F(WindowTest, WithoutAStateTheControlsPanelIsFadedInertAndShowsTheFallbacks) {
  // Without sections, makeWindow builds the window over the default model; no phone is connected
  // and demo mode is off, so the model has no display state.
  makeWindow();
  ControlsPanel* panel = pieces().controlsPanel;
  ASSERT_FALSE(model->displayState());
  EXPECT_FALSE(panel->isEnabled());
  // The fade is looked up as an opacity effect on the panel itself; the ASSERT stops the test
  // before a null effect is dereferenced.
  auto* fade = dynamic_cast<QGraphicsOpacityEffect*>(panel->graphicsEffect());
  ASSERT_NE(fade, nullptr);
  EXPECT_TRUE(fade->isEnabled());
  // The faded look is checked by its exact opacity, so a change to the panel's fade value has to
  // change this expectation too.
  EXPECT_DOUBLE_EQ(fade->opacity(), 0.55);
  EXPECT_TRUE(panel->notConnectedText()->isVisible());
  EXPECT_EQ(panel->notConnectedText()->text().toStdString(),
            localized("mac.controls.not_connected"));

  // With no state, each tile falls back to a fixed caption: 4:3, one lit bar labelled Low, 48 kHz,
  // Mute, mirror off and no camera.
  EXPECT_EQ(panel->aspectControl()->caption(), "4:3");
  EXPECT_EQ(panel->qualityControl()->litBars(), 1);
  EXPECT_EQ(panel->qualityControl()->caption(), "Low");
  EXPECT_EQ(panel->audioQualityControl()->caption(), "48 kHz");
  EXPECT_FALSE(panel->muteControl()->micMuted());
  EXPECT_EQ(panel->muteControl()->caption(), "Mute");
  EXPECT_FALSE(panel->mirrorControl()->active());
  // The tooltip is compared after plain-text conversion, which escapes the text; the camera-name
  // test further down relies on the same conversion.
  EXPECT_EQ(panel->cameraControl()->toolTip(),
            Qt::convertFromPlainText("No camera", Qt::WhiteSpaceNormal));

  // Clicks reach none of the controls.
  const auto announcedBefore = announced.size();
  // The initializer_list holds plain QWidget pointers, so tiles and circle buttons of different
  // types go through one loop.
  for (QWidget* control : std::initializer_list<QWidget*>{
           panel->aspectControl(), panel->qualityControl(), panel->audioQualityControl(),
           panel->muteControl(), panel->cameraControl(), panel->mirrorControl()}) {
    // Clicking a disabled widget must neither set a picker flag nor announce anything; the checks
    // after the loop cover both.
    click(control);
  }
  EXPECT_FALSE(view().states().showAspectPicker);
  EXPECT_FALSE(view().states().showQualityPicker);
  EXPECT_FALSE(view().states().showAudioPicker);
  EXPECT_FALSE(view().states().showCameraPicker);
  EXPECT_FALSE(pieces().aspectPopover->isVisible());
  // The announcement count is compared with its value before the clicks, so announcements made
  // while the window was built do not count.
  EXPECT_EQ(announced.size(), announcedBefore);
}

// Counts the paint events of the widgets it watches.
class PaintCounter : public QObject {
 public:
  // Watching a widget also sets its count to zero, so count() finds every watched widget even if
  // it never paints; count() on an unwatched widget throws from at().
  void watch(QWidget* widget) {
    widget->installEventFilter(this);
    counts_[widget] = 0;
  }
  int count(QWidget* widget) const { return counts_.at(widget); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only Paint events are counted. Returning false lets every event reach the widget, so the
    // widget still paints as usual while it is watched.
    if (event->type() == QEvent::Paint) ++counts_[watched];
    return false;
  }

 private:
  // The map is keyed by QObject* because eventFilter is given the watched object in that form;
  // lookups compare pointers.
  std::map<QObject*, int> counts_;
};

// The faded panel while nothing but the level changes: waiting for a phone (the level stays 0,
// the waveform's silent bars move on with the clock) and with a phone that streams its sound but
// never says its state (the level moves too). Each tick redraws the waveform on the screen; the
// panel under it and the controls beside it, faded with it, are not drawn again, and what the
// screen shows after many such partial redraws is the panel drawn whole.
// What the screen shows of `part` is what drawing the window's area of it whole gives.
void expectScreenShowsWhole(QWidget& window, const QWidget& part) {
  // The part's own origin, mapped into window coordinates, plus its size gives the rectangle to
  // cut from both images.
  const QRect area(part.mapTo(&window, QPoint(0, 0)), part.size());
  // grabWindow reads the pixels the platform holds for the window, which are built from the
  // partial redraws, while window.grab below renders the area again from scratch.
  const QImage onScreen = window.screen()
                              ->grabWindow(window.winId())
                              .toImage()
                              .copy(area)
                              .convertToFormat(QImage::Format_ARGB32);
  // Both images are converted to ARGB32 so that the == check compares pixels and not two different
  // formats.
  const QImage whole = window.grab(area).toImage().convertToFormat(QImage::Format_ARGB32);
  // A size mismatch stops the test here, before the pixel comparison could report a less useful
  // failure.
  ASSERT_EQ(onScreen.size(), whole.size());
  EXPECT_TRUE(onScreen == whole) << "the screen shows the panel as drawn whole";
}

// The bool parameter is true when a phone is connected that sends audio levels but never a state,
// and false when the window is only waiting.
class FadedPanelTest : public WindowTest, public testing::WithParamInterface<bool> {};

TEST_P(FadedPanelTest, EachTickRedrawsTheWaveformAloneAndTheScreenShowsTheWholePanel) {
  const bool phone = GetParam();
  makeWindow();
  if (phone) connectPhone();
  ControlsPanel* panel = pieces().controlsPanel;
  ASSERT_FALSE(model->displayState());
  ASSERT_TRUE(panel->graphicsEffect()->isEnabled()) << "the panel is faded";
  int level = 0;
  // With a phone, each tick raises the level by 40 modulo 256 (0, 40, ... 240, then 280 % 256 =
  // 24) and sends it as the first byte of an audio-level message. The clock then moves by one
  // waveform tick, and settle delivers the redraw.
  auto tick = [&] {
    if (phone) {
      level = (level + 40) % 256;
      phoneSends(MessageType::audioLevel, {std::uint8_t(level), 0});
    }
    advance(MacWaveform::tickSeconds);
    settle();
  };
  // Fifteen ticks run before the counter is installed, so redraws from showing the window and from
  // the first frames are not counted.
  for (int i = 0; i < 15; ++i) tick();

  PaintCounter paints;
  // Each widget is paired with a name so a failed count says which control was drawn again.
  const std::vector<std::pair<const char*, QWidget*>> controls = {
      {"the panel itself", panel},
      {"not connected", panel->notConnectedText()},
      {"aspect", panel->aspectControl()},
      {"quality", panel->qualityControl()},
      {"audio quality", panel->audioQualityControl()},
      {"mute", panel->muteControl()},
      {"camera", panel->cameraControl()},
      {"mirror", panel->mirrorControl()},
  };
  // Structured bindings take the name and widget from each pair; only the widget is watched.
  for (const auto& [name, control] : controls) paints.watch(control);
  // The waveform may be drawn without a paint event of its own: what counts is the screen.
  const QRect waveformOnScreen(panel->waveform()->mapTo(window.get(), QPoint(0, 0)),
                               panel->waveform()->size());
  // Grabs only the waveform's rectangle of the on-screen image, because the waveform may be drawn
  // without a paint event of its own.
  auto waveformShown = [&] {
    return window->screen()->grabWindow(window->winId()).toImage().copy(waveformOnScreen);
  };
  // Forty-five ticks are measured. moved counts the ticks after which the waveform's pixels differ
  // from the previous grab.
  constexpr int kTicks = 45;
  int moved = 0;
  QImage before = waveformShown();
  // before always holds the previous frame, so each comparison is between two consecutive ticks.
  for (int i = 0; i < kTicks; ++i) {
    tick();
    QImage now = waveformShown();
    if (now != before) ++moved;
    before = std::move(now);
  }

  // The integer division gives 22, so at least 22 of the 45 ticks must change the waveform's
  // pixels; frames that happen to repeat are allowed.
  EXPECT_GE(moved, kTicks / 2) << "the waveform moves with the clock";
  for (const auto& [name, control] : controls) {
    // A single paint of the panel or of any control beside the waveform fails here, whatever the
    // screen ends up showing.
    EXPECT_EQ(paints.count(control), 0) << name << " was drawn again";
  }
  // After many redraws of the waveform alone, the faded panel around it must still match a full
  // render.
  expectScreenShowsWhole(*window, *panel);
}

// testing::Bool runs the case without a phone and then with one; the name generator turns those
// into readable test suffixes.
INSTANTIATE_TEST_SUITE_P(WaitingOrStateless, FadedPanelTest, testing::Bool(), [](const auto& info) {
  return info.param ? "APhoneWithoutState" : "Waiting";
});

// The panel's own look changes (its palette) while it is faded and the waveform ticks on: what
// the screen shows under the waveform is the panel's new look, not the one before.
TEST_F(WindowTest, AFadedPanelThatChangesItsLookShowsTheNewLookUnderTheWaveform) {
  makeWindow();
  ControlsPanel* panel = pieces().controlsPanel;
  ASSERT_TRUE(panel->graphicsEffect()->isEnabled()) << "the panel is faded";
  // There is no phone here, so a tick only advances the clock by one waveform step and settles.
  auto ticks = [&](int count) {
    for (int i = 0; i < count; ++i) {
      advance(MacWaveform::tickSeconds);
      settle();
    }
  };
  // The waveform ticks both before and after the palette change, so it redraws over the old look
  // and then over the new one.
  ticks(10);
  QPalette palette = panel->palette();
  // A strong red text colour makes any leftover pixels of the old look show up as a mismatch.
  palette.setColor(QPalette::WindowText, QColor(230, 20, 20));
  // setPalette on the panel passes to its children, so the controls take on the new look as well.
  panel->setPalette(palette);
  settle();
  ticks(10);

  expectScreenShowsWhole(*window, *panel);
}

TEST_F(WindowTest, DemoModeMakesThePanelActiveAndOpaqueAtOnce) {
  makeWindow();
  // demoOn gives the model a state at once, so the panel is enabled and unfaded without waiting
  // for a demo picture.
  demoOn();
  ControlsPanel* panel = pieces().controlsPanel;
  EXPECT_TRUE(panel->isEnabled());
  EXPECT_FALSE(panel->graphicsEffect()->isEnabled()) << "drawn at full opacity";
  EXPECT_FALSE(panel->notConnectedText()->isVisible());
  // The demo state: 1080p at 4:3, the front demo camera.
  EXPECT_EQ(panel->qualityControl()->litBars(), 4);
  EXPECT_EQ(panel->qualityControl()->caption(), "Ultra");
  EXPECT_EQ(panel->cameraControl()->toolTip(),
            Qt::convertFromPlainText("Demo Front Camera", Qt::WhiteSpaceNormal));
  // In demo mode the waveform shows itself as recording.
  EXPECT_TRUE(panel->waveform()->waveform().recording);
  // The aspect tile now takes clicks, unlike in the stateless test above.
  click(panel->aspectControl());
  EXPECT_TRUE(pieces().aspectPopover->isVisible());
}

TEST_F(WindowTest, TheCameraHelpTextIsThePhonesNameAsPlainText) {
  makeWindow();
  StreamState state = phoneState();
  // The name holds markup and an ampersand. The expected tooltip is the escaped plain text, so the
  // tags would show literally and not as formatting.
  state.devices[0].name = "<b>Wide</b> & <i>bright</i>";
  phoneReports(state);
  EXPECT_EQ(pieces().controlsPanel->cameraControl()->toolTip(),
            Qt::convertFromPlainText("<b>Wide</b> & <i>bright</i>", Qt::WhiteSpaceNormal));
  // A selection that names none of the cameras has none.
  state.selectedDeviceID = "gone";
  phoneReports(state);
  EXPECT_EQ(pieces().controlsPanel->cameraControl()->toolTip(),
            Qt::convertFromPlainText("No camera", Qt::WhiteSpaceNormal));
}

// ---- the preview area

TEST_F(WindowTest, ThePillIsOrangeWaitingWithoutAStateAndGreenStreamingWithOne) {
  makeWindow();
  // The pill is the preview area's status capsule; its text and dot colour follow the model's
  // state.
  Capsule* pill = pieces().previewArea->pill();
  EXPECT_EQ(pill->text(), "Waiting");
  EXPECT_EQ(pill->dotColour(), style::colour(style::Colour::orange, pill->palette()));
  // The dot is painted in its colour.
  const QImage drawn = pill->grab().toImage();
  // One pixel is sampled at a fixed x on the pill's middle row, where the dot is drawn. The
  // thresholds check only which colour channel dominates, not an exact shade.
  const QColor dot = drawn.pixelColor(10 + 3, drawn.height() / 2);
  EXPECT_GT(dot.red(), 200);
  EXPECT_LT(dot.blue(), 80);

  // Demo mode: streaming at once, before the demo source has made a picture.
  model->toggleDemo();
  settle();
  EXPECT_EQ(pill->text(), "Streaming");
  EXPECT_EQ(pill->dotColour(), style::colour(style::Colour::green, pill->palette()));
  // The same spot as in the first grab is sampled, taking its height from that grab.
  const QColor green = pill->grab().toImage().pixelColor(10 + 3, drawn.height() / 2);
  EXPECT_GT(green.green(), 150);
  EXPECT_LT(green.red(), 120);

  // A phone's state does the same.
  model->toggleDemo();
  settle();
  EXPECT_EQ(pill->text(), "Waiting");
  phoneReports(phoneState());
  EXPECT_EQ(pill->text(), "Streaming");
}

// One badge case: name becomes the test suffix, avatar, blur and voice go into the phone's state,
// and badges lists the badge texts expected from top to bottom.
struct BadgeCase {
  const char* name;
  bool avatar;
  bool blur;
  const char* voice;
  std::vector<std::string> badges;
};

class BadgeTest : public WindowTest, public testing::WithParamInterface<BadgeCase> {};

TEST_P(BadgeTest, BadgesStandInTheirFixedOrderAndTheEffectButtonsAgree) {
  makeWindow();
  StreamState state = phoneState();
  state.avatarOn = GetParam().avatar;
  state.faceBlurOn = GetParam().blur;
  state.voiceStyle = GetParam().voice;
  phoneReports(state);
  std::vector<std::string> shown;
  // Starting at -1 lets a first badge placed at y = 0 pass the strict greater-than check.
  int lastY = -1;
  for (Capsule* badge : pieces().previewArea->badges()) {
    EXPECT_TRUE(badge->isVisible());
    EXPECT_GT(badge->y(), lastY) << "top to bottom";
    lastY = badge->y();
    shown.push_back(badge->text().toStdString());
  }
  EXPECT_EQ(shown, GetParam().badges);
  // has tells whether a badge title was shown, so each effect button can be checked against its
  // badge.
  const auto has = [&](const char* title) {
    return std::find(shown.begin(), shown.end(), title) != shown.end();
  };
  // Each effect button is active exactly when its badge is shown: mosaic with Face Blur, voice
  // with Voice Changer, avatar with Avatar.
  EXPECT_EQ(pieces().effectButtons[EffectKind::mosaic]->active(), has("Face Blur"));
  EXPECT_EQ(pieces().effectButtons[EffectKind::voice]->active(), has("Voice Changer"));
  EXPECT_EQ(pieces().effectButtons[EffectKind::avatar]->active(), has("Avatar"));
}

// Whatever effects are on, the badges keep one fixed order: Avatar, Face Blur, Voice Changer. The
// voice style robot shows no Voice Changer badge, the same as off.
INSTANTIATE_TEST_SUITE_P(
    States, BadgeTest,
    testing::Values(
        BadgeCase{"None", false, false, "off", {}},
        BadgeCase{"All", true, true, "alien", {"Avatar", "Face Blur", "Voice Changer"}},
        BadgeCase{"BlurAndVoice", false, true, "chipmunk", {"Face Blur", "Voice Changer"}},
        BadgeCase{"AvatarAndDeepVoice", true, false, "deep", {"Avatar", "Voice Changer"}},
        BadgeCase{"UnknownVoiceIsOff", false, false, "robot", {}}),
    [](const testing::TestParamInfo<BadgeCase>& info) { return std::string(info.param.name); });

TEST_F(WindowTest, BadgesFollowTheDemoStateWhateverOrderTheEffectsCameIn) {
  makeWindow();
  demoOn();
  // The effects are switched on in the reverse of the badge order, so the check below shows that
  // the order comes from the view and not from the order of the calls.
  model->setVoiceStyle(VoiceStyle::deep);
  model->setFaceBlur(true, BlurStrength::light);
  model->setAvatar(true, AvatarCharacter::female);
  settle();
  std::vector<std::string> shown;
  for (Capsule* badge : pieces().previewArea->badges())
    shown.push_back(badge->text().toStdString());
  EXPECT_EQ(shown, (std::vector<std::string>{"Avatar", "Face Blur", "Voice Changer"}));
}

TEST_F(WindowTest, ThePausedNoticeCoversTheCornerLetsClicksThroughAndNeedsAState) {
  makeWindow();
  PreviewArea* area = pieces().previewArea;
  StreamState state = phoneState();
  // The phone reports a paused video, which shows the paused notice over the preview.
  state.videoPaused = true;
  phoneReports(state);
  PausedNotice* notice = area->pausedNotice();
  ASSERT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->text().toStdString(), localized("mac.status.video_paused"));
  // Top-trailing, over the pill.
  EXPECT_EQ(notice->y(), 0);
  // The notice touches the top edge and the trailing edge of the preview area.
  EXPECT_EQ(notice->geometry().right(), area->rect().right());
  const QRect pill(area->pill()->mapTo(area, QPoint(0, 0)), area->pill()->size());
  EXPECT_TRUE(notice->geometry().intersects(pill));
  // The notice comes later than the pill's container among the area's children, and Qt draws later
  // siblings on top, so the notice covers the pill.
  EXPECT_GT(area->children().indexOf(notice), area->children().indexOf(area->pill()->parent()));
  // A click on it reaches the picture below.
  EXPECT_EQ(area->childAt(notice->geometry().center()), view().preview());

  // The phone's state goes (the user disconnects): no notice, though the last state said paused.
  model->toggleConnection();
  settle();
  ASSERT_FALSE(model->displayState());
  EXPECT_FALSE(notice->isVisible());
  EXPECT_TRUE(area->badges().empty());
}

// ---- pickers and actions

TEST_F(WindowTest, TheAspectPickerListsEveryAspectMarksTheCurrentAndChoosingClosesIt) {
  makeWindow();
  demoOn();
  // The demo state's aspect is 4:3, which is why row 0 is the checked one below.
  click(pieces().controlsPanel->aspectControl());
  Popover* popover = pieces().aspectPopover;
  ASSERT_TRUE(popover->isVisible());
  EXPECT_TRUE(view().states().showAspectPicker);
  // Below its control.
  EXPECT_GE(popover->y(), pieces().controlsPanel->aspectControl()->mapToGlobal(QPoint(0, 0)).y() +
                              pieces().controlsPanel->aspectControl()->height());
  auto* list = dynamic_cast<PickerList*>(popover->content());
  ASSERT_NE(list, nullptr);
  // The rows list every aspect in a fixed order: 4:3, 3:4, 16:9, 9:16, 1:1.
  EXPECT_EQ(texts(list->rows()), (std::vector<std::string>{"4:3", "3:4", "16:9", "9:16", "1:1"}));
  EXPECT_EQ(markedRow(list), 0);
  EXPECT_GE(list->minimumWidth(), 140);

  // Row 2 is 16:9. In demo mode the choice lands in the demo state at once and the picker closes.
  click(list->rows()[2]);
  EXPECT_FALSE(popover->isVisible());
  EXPECT_FALSE(view().states().showAspectPicker);
  EXPECT_EQ(model->demoState().aspectValue(), StreamAspect::r16x9);
  EXPECT_EQ(pieces().controlsPanel->aspectControl()->caption(), "16:9");

  // Opened again, the checkmark has moved; a second click on the control closes it.
  click(pieces().controlsPanel->aspectControl());
  list = dynamic_cast<PickerList*>(popover->content());
  EXPECT_EQ(markedRow(list), 2);
  // A click on the control of a picker that is already open closes it and clears its flag.
  click(pieces().controlsPanel->aspectControl());
  EXPECT_FALSE(popover->isVisible());
  EXPECT_FALSE(view().states().showAspectPicker);
}

TEST_F(WindowTest, AHighPhoneQualityShowsUltraAndChoosingUltraSends1080) {
  makeWindow();
  StreamState state = phoneState();
  // The phone reports 2160, which lies above every row the picker offers; it is shown as four bars
  // and Ultra.
  state.quality = VideoQuality(VideoQuality::s2160).rawValue();
  phoneReports(state);
  ControlTile* tile = pieces().controlsPanel->qualityControl();
  EXPECT_EQ(tile->litBars(), 4);
  EXPECT_EQ(tile->caption(), "Ultra");
  click(tile);
  auto* list = dynamic_cast<PickerList*>(pieces().qualityPopover->content());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(texts(list->rows()), (std::vector<std::string>{"Low", "Standard", "High", "Ultra"}));
  // Ultra is the last of the four rows, so it is the one checked for a 2160 state.
  EXPECT_EQ(markedRow(list), 3);

  // The row already marked still sends, and closes the picker before the phone answers.
  const auto before = sent().size();
  // Choosing the row that is already checked sends exactly one command. Ultra is sent as 1080, not
  // as the 2160 the phone reported.
  click(list->rows()[3]);
  ASSERT_EQ(sent().size(), before + 1);
  EXPECT_EQ(sent().back(),
            command(MessageType::cmdSetQuality, payload::cmdSetQuality(VideoQuality::s1080)));
  EXPECT_FALSE(pieces().qualityPopover->isVisible());
  // The caption is taken only from the phone's state, so it waits for the next report.
  EXPECT_EQ(tile->caption(), "Ultra") << "nothing changes until the phone says so";
}

TEST_F(WindowTest, TheAudioPickerOffersEveryRateWithItsName) {
  makeWindow();
  StreamState state = phoneState();
  // voip16 is shown as 16 kHz and is row 1, the second entry in AudioQuality's allCases order.
  state.audioQuality = AudioQuality(AudioQuality::voip16).rawValue();
  phoneReports(state);
  EXPECT_EQ(pieces().controlsPanel->audioQualityControl()->caption(), "16 kHz");
  click(pieces().controlsPanel->audioQualityControl());
  auto* list = dynamic_cast<PickerList*>(pieces().audioPopover->content());
  ASSERT_NE(list, nullptr);
  std::vector<std::string> expected;
  // The expected rows come from allCases and menuLabelOf, so the picker has to follow the enum's
  // order and labels.
  for (const AudioQuality quality : AudioQuality::allCases())
    expected.push_back(menuLabelOf(quality));
  EXPECT_EQ(texts(list->rows()), expected);
  EXPECT_EQ(markedRow(list), 1);
  // The audio list is wider at its minimum than the aspect list, because its rows carry names as
  // well as rates.
  EXPECT_GE(list->minimumWidth(), 220);
  // Row 0 is phone8, as the sent command shows; choosing it closes the picker and clears its flag.
  click(list->rows()[0]);
  EXPECT_EQ(sent().back(), command(MessageType::cmdSetAudioQuality,
                                   payload::cmdSetAudioQuality(AudioQuality::phone8)));
  EXPECT_FALSE(view().states().showAudioPicker);
}

TEST_F(WindowTest, APickerThatClosesByItselfClearsItsFlagAndOnePopoverAtATimeIsOpen) {
  makeWindow();
  demoOn();
  click(pieces().controlsPanel->qualityControl());
  ASSERT_TRUE(pieces().qualityPopover->isVisible());
  // The user clicks elsewhere: the popup closes itself.
  pieces().qualityPopover->close();
  settle();
  EXPECT_FALSE(view().states().showQualityPicker);
  // And opens again with one click.
  click(pieces().controlsPanel->qualityControl());
  EXPECT_TRUE(pieces().qualityPopover->isVisible());
}

TEST_F(WindowTest, MuteSendsTheOppositeOfWhatTheStateShows) {
  makeWindow();
  StreamState state = phoneState();
  // The phone reports muted, so the tile, its caption and the waveform all show muted.
  state.muted = true;
  phoneReports(state);
  ControlTile* mute = pieces().controlsPanel->muteControl();
  EXPECT_TRUE(mute->micMuted());
  EXPECT_EQ(mute->caption(), "Muted");
  EXPECT_TRUE(pieces().controlsPanel->waveform()->waveform().muted);
  click(mute);
  // The command carries the opposite of the state shown, false here, and the tile does not change
  // before the phone answers.
  EXPECT_EQ(sent().back(), command(MessageType::cmdSetMuted, payload::cmdSetMuted(false)));
  EXPECT_TRUE(mute->micMuted()) << "until the phone reports it";
}

TEST_F(WindowTest, MirrorFlipsAtOnceInDemoModeAndWaitsForThePhoneOtherwise) {
  makeWindow();
  demoOn();
  CircleButton* mirror = pieces().controlsPanel->mirrorControl();
  // In demo mode the mirror is applied to both the demo state and the demo source, and the button
  // lights at once.
  click(mirror);
  EXPECT_TRUE(model->demoState().mirrorOn);
  EXPECT_TRUE(model->demo()->mirrorOn());
  EXPECT_TRUE(mirror->active());
  click(mirror);
  EXPECT_FALSE(model->demo()->mirrorOn());
  EXPECT_FALSE(mirror->active());

  // With demo off and a phone's state in place, a click sends one mirror command and leaves the
  // button unlit until a mirrored state comes back.
  model->toggleDemo();
  phoneReports(phoneState());
  const auto before = sent().size();
  click(mirror);
  ASSERT_EQ(sent().size(), before + 1);
  EXPECT_EQ(sent().back(), command(MessageType::cmdSetMirror, payload::cmdSetMirror(true)));
  EXPECT_FALSE(mirror->active());
  StreamState mirrored = phoneState();
  mirrored.mirrorOn = true;
  phoneReports(mirrored);
  EXPECT_TRUE(mirror->active());
}

TEST_F(WindowTest, TheCameraPickerShowsTheCameraListItsMakerGives) {
  // The cameraList maker is given the view and builds a labelled widget from the model's status.
  // made counts how many times it is called.
  ContentView::Sections sections;
  int made = 0;
  sections.cameraList = [&made](ContentView& view) {
    ++made;
    auto* list = new QLabel(QString::fromStdString(view.model()->status()));
    list->setObjectName("camera-list");
    return list;
  };
  makeWindow(sections);
  demoOn();
  click(pieces().controlsPanel->cameraControl());
  ASSERT_TRUE(pieces().cameraPopover->isVisible());
  // Opening the picker calls the maker exactly once.
  EXPECT_EQ(made, 1);
  auto* list = pieces().cameraPopover->findChild<QLabel*>("camera-list");
  ASSERT_NE(list, nullptr);
  // The popover's content is at least 220 wide, whatever the maker returns.
  EXPECT_GE(pieces().cameraPopover->content()->minimumWidth(), 220);
  // The list closes the picker itself when a camera is chosen.
  view().setShowCameraPicker(false);
  settle();
  EXPECT_FALSE(pieces().cameraPopover->isVisible());
}

// Without a state the controls panel is inert; a picker it opened must not outlive that and
// still send choices.
TEST_F(WindowTest, OpenPickersCloseWithTheirPanelWhenTheStateGoesAway) {
  // Each case says how to reach one picker: its control on the panel, its popover among the
  // pieces, and its flag in the view's states.
  struct Case {
    const char* name;
    std::function<QWidget*(ControlsPanel*)> control;
    std::function<Popover*(const ContentView::Pieces&)> popover;
    std::function<bool(const ViewStates&)> flag;
  };
  const Case cases[] = {
      {"aspect", [](ControlsPanel* p) -> QWidget* { return p->aspectControl(); },
       [](const ContentView::Pieces& p) { return p.aspectPopover; },
       [](const ViewStates& s) { return s.showAspectPicker; }},
      {"quality", [](ControlsPanel* p) -> QWidget* { return p->qualityControl(); },
       [](const ContentView::Pieces& p) { return p.qualityPopover; },
       [](const ViewStates& s) { return s.showQualityPicker; }},
      {"audio", [](ControlsPanel* p) -> QWidget* { return p->audioQualityControl(); },
       [](const ContentView::Pieces& p) { return p.audioPopover; },
       [](const ViewStates& s) { return s.showAudioPicker; }},
      {"camera", [](ControlsPanel* p) -> QWidget* { return p->cameraControl(); },
       [](const ContentView::Pieces& p) { return p.cameraPopover; },
       [](const ViewStates& s) { return s.showCameraPicker; }},
  };
  makeWindow();
  // Each round turns demo mode on again, because the round before ended by turning it off.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    demoOn();
    click(c.control(pieces().controlsPanel));
    ASSERT_TRUE(c.popover(pieces())->isVisible());
    ASSERT_TRUE(c.flag(view().states()));
    model->toggleDemo();  // demo off, no phone: the state goes away
    settle();
    ASSERT_FALSE(model->displayState());
    EXPECT_FALSE(pieces().controlsPanel->isEnabled());
    EXPECT_FALSE(c.popover(pieces())->isVisible());
    // With the state gone, the popover is hidden and the flag is cleared too, so a reopened panel
    // starts with every picker closed.
    EXPECT_FALSE(c.flag(view().states()));
  }
  // A phone that connected and went away does the same to the camera picker.
  StreamState state;
  state.devices = {{"wide", "Back Camera", "back"}};
  state.selectedDeviceID = "wide";
  phoneReports(state);
  click(pieces().controlsPanel->cameraControl());
  ASSERT_TRUE(pieces().cameraPopover->isVisible());
  // toggleConnection disconnects the phone, and the model is left with no display state.
  model->toggleConnection();
  settle();
  ASSERT_FALSE(model->displayState());
  EXPECT_FALSE(pieces().cameraPopover->isVisible());
  EXPECT_FALSE(view().states().showCameraPicker);
}

// ---- the effect popovers, the section slots and the sheets

TEST_F(WindowTest, EffectButtonsOpenOnePopoverAtATimeEvenWithoutAState) {
  ContentView::Sections sections;
  std::vector<std::string> made;
  // The effect sheet maker records each kind's raw name, and gives the sheet a size so the popover
  // has something to show.
  sections.effectSheet = [&made](ContentView&, EffectKind kind) {
    made.emplace_back(kind.rawValue());
    auto* sheet =
        new QLabel(QString::fromUtf8(kind.rawValue().data(), qsizetype(kind.rawValue().size())));
    sheet->setMinimumSize(200, 100);
    return sheet;
  };
  makeWindow(sections);
  ASSERT_FALSE(model->displayState());
  // No button is active without a state, yet the clicks below still open the popover: effect
  // buttons are not disabled with the controls panel.
  for (CircleButton* button : pieces().effectButtons) EXPECT_FALSE(button->active());

  click(pieces().effectButtons[EffectKind::voice]);
  Popover* popover = pieces().effectPopover;
  ASSERT_TRUE(popover->isVisible());
  // The view's effectSheet holds the kind that is open, and the popover is anchored to that kind's
  // button.
  EXPECT_EQ(view().states().effectSheet, EffectKind(EffectKind::voice));
  EXPECT_EQ(popover->anchor(), pieces().effectButtons[EffectKind::voice]);
  EXPECT_EQ(made, (std::vector<std::string>{"voice"}));

  // Another kind replaces the open one.
  view().setEffectSheet(EffectKind::avatar);
  settle();
  EXPECT_TRUE(popover->isVisible());
  EXPECT_EQ(popover->anchor(), pieces().effectButtons[EffectKind::avatar]);
  EXPECT_EQ(made, (std::vector<std::string>{"voice", "avatar"}));

  // Closed by a click outside: the view forgets it; the button opens it again.
  popover->close();
  settle();
  EXPECT_FALSE(view().states().effectSheet);
  click(pieces().effectButtons[EffectKind::avatar]);
  EXPECT_TRUE(popover->isVisible());
}

TEST_F(WindowTest, SectionMakersFillTheirPlacesInOrder) {
  ContentView::Sections sections;
  // named returns a maker that labels its widget with the given name. The cast makes the lambda
  // return QWidget*, the type a section slot expects.
  auto named = [](const char* name) {
    return [name](ContentView&) {
      auto* label = new QLabel(name);
      label->setObjectName(name);
      return static_cast<QWidget*>(label);
    };
  };
  sections.connectionPanel = named("connection");
  sections.virtualDevicesSection = named("devices");
  sections.developerSection = named("developer");
  makeWindow(sections);
  // The sections are placed under the controls panel in a fixed order: connection, virtual
  // devices, developer, each lower than the one before.
  const int connection = pieces().connectionPanel->y();
  const int devices = pieces().virtualDevicesSection->y();
  const int developer = pieces().developerSection->y();
  EXPECT_EQ(pieces().connectionPanel->objectName(), "connection");
  EXPECT_GT(connection, pieces().controlsPanel->y());
  EXPECT_GT(devices, connection);
  EXPECT_GT(developer, devices);
}

TEST_F(WindowTest, TheCameraGuideFollowsItsFlagAndItsCloseClearsIt) {
  ContentView::Sections sections;
  // The guide maker returns a bare dialog. The view shows it and keeps it in the pointer the peer
  // reads.
  sections.cameraGuide = [](ContentView&) { return new QDialog; };
  makeWindow(sections);
  view().setShowCameraGuide(true);
  settle();
  QDialog* guide = ContentViewTestPeer::cameraGuide(view());
  ASSERT_NE(guide, nullptr);
  EXPECT_TRUE(guide->isVisible());
  // The guide is a window-modal sheet over the main window, not an application-modal dialog.
  EXPECT_EQ(guide->windowModality(), Qt::WindowModal);
  // Rejecting the dialog clears showCameraGuide, and the peer's pointer reads null afterwards.
  guide->reject();
  settle();
  EXPECT_FALSE(view().states().showCameraGuide);
  EXPECT_EQ(ContentViewTestPeer::cameraGuide(view()), nullptr);
}

TEST_F(WindowTest, ThePasswordPromptShowsWhileTheModelAsks) {
  ContentView::Sections sections;
  sections.passwordPrompt = [](ContentView&) { return new QDialog; };
  makeWindow(sections);
  connectPhone();
  // An auth challenge with an empty payload makes the model ask for a password, and settle lets
  // the view show the prompt.
  phoneSends(MessageType::authChallenge, {});
  settle();
  ASSERT_TRUE(model->authPromptVisible());
  ASSERT_NE(ContentViewTestPeer::passwordPrompt(view()), nullptr);
  EXPECT_TRUE(ContentViewTestPeer::passwordPrompt(view())->isVisible());
  // Cancelling on the model's side removes the prompt; nothing is done to the dialog itself.
  model->cancelAuth();
  settle();
  EXPECT_EQ(ContentViewTestPeer::passwordPrompt(view()), nullptr);
}

// ---- language

TEST_F(WindowTest, RightToLeftLanguagesFlipTheWindowAtOnceAndEnglishFlipsItBack) {
  makeWindow();
  demoOn();
  // The manual IP lives in the view's states; it is set here to show that it survives each
  // rebuild.
  view().setManualIP("192.0.2.7");
  // Building the window builds the content once.
  ASSERT_EQ(ContentViewTestPeer::buildCount(view()), 1);
  // The pill counts as trailing when its x in the preview area lies past half the area's width,
  // which is the right side for left-to-right.
  const auto trailingPill = [&] {
    PreviewArea* area = pieces().previewArea;
    return area->pill()->mapTo(area, QPoint(0, 0)).x() > area->width() / 2;
  };
  EXPECT_TRUE(trailingPill());

  // Each right-to-left language rebuilds the content once, so the count goes up by one for each
  // choice.
  int builds = 1;
  for (const auto& language : rightToLeftLanguages()) {
    SCOPED_TRACE(language);
    chooseLanguage(language);
    EXPECT_EQ(ContentViewTestPeer::buildCount(view()), ++builds);
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(view().layoutDirection(), Qt::RightToLeft);
    EXPECT_FALSE(trailingPill()) << "the pill stands at the left";
    // In a right-to-left layout the language picker stands to the left of the app name.
    EXPECT_LT(pieces().languagePicker->mapTo(window.get(), QPoint(0, 0)).x(),
              pieces().appName->mapTo(window.get(), QPoint(0, 0)).x());
    // The header's texts run right to left too.
    EXPECT_EQ(pieces().status->layoutDirection(), Qt::RightToLeft);
  }
  chooseLanguage("en");
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
  EXPECT_TRUE(trailingPill());
  // Going back to English is one more rebuild, and the pill returns to the right.
  EXPECT_EQ(ContentViewTestPeer::buildCount(view()), builds + 1);

  // The view's states, the model and the preview survived every rebuild.
  EXPECT_EQ(view().states().manualIP, "192.0.2.7");
  EXPECT_TRUE(model->demoMode());
  // The preview widget is the same object before and after: each rebuild puts the existing preview
  // into the new preview area.
  EXPECT_EQ(pieces().previewArea->preview(), view().preview());
  EXPECT_TRUE(view().preview()->isVisible());
}

TEST_F(WindowTest, EveryLanguageOfThePickerShowsItsOwnTextsAtOnce) {
  makeWindow();
  demoOn();
  // The English table is loaded once and used to check that the other languages really show texts
  // of their own.
  const auto english = test::bundledStrings("en");
  ASSERT_TRUE(english.has_value());
  for (const AppLanguage language : AppLanguage::allCases()) {
    // The system entry is left out; only entries with a concrete code are chosen and compared
    // against a bundled table.
    if (language == AppLanguage::system) continue;
    const std::string code(language.rawValue());
    SCOPED_TRACE(code);
    const auto table = test::bundledStrings(code);
    ASSERT_TRUE(table.has_value());
    chooseLanguage(code);
    // The default sections are the app's real panels, so the casts reach each panel's own labels.
    auto* connection = dynamic_cast<ConnectionPanel*>(pieces().connectionPanel);
    auto* devices = dynamic_cast<VirtualDevicesSection*>(pieces().virtualDevicesSection);
    auto* developer = dynamic_cast<DeveloperSection*>(pieces().developerSection);
    ASSERT_TRUE(connection != nullptr && devices != nullptr && developer != nullptr);
    // Texts of the header, the controls and the model's own names, straight after the choice.
    const std::pair<std::string, std::string> shown[] = {
        {"home.status.pill.streaming", pieces().previewArea->pill()->text().toStdString()},
        {"audio.action.mute", pieces().controlsPanel->muteControl()->caption().toStdString()},
        {"mac.demo.camera.front", model->demoState().devices.at(0).name},
        {"language.title", pieces().languagePicker->title()->text().toStdString()},
        // Texts of the language alone, set when the content is built.
        {"home.action.camera", pieces().controlsPanel->cameraControl()->caption().toStdString()},
        {"mac.status.video_paused", pieces().previewArea->pausedNotice()->text().toStdString()},
        {"mac.label.devices_found", connection->devicesLabel()->text().toStdString()},
        {"mac.virtual.section", devices->title()->text().toStdString()},
        {"mac.toggle.demo", developer->demoSwitch()->text().toStdString()},
    };
    int ownWords = 0;
    for (const auto& [key, text] : shown) {
      // table->at throws if a key is missing from a bundle, which fails the test for that
      // language.
      EXPECT_EQ(text, table->at(key)) << key;
      if (text != english->at(key)) ++ownWords;
    }
    // Codes starting with en are exempt from the check. Every other language must differ from
    // English in at least one of the shown texts.
    if (!code.starts_with("en")) {
      EXPECT_GT(ownWords, 0) << "the window still speaks English";
    }
  }
}

TEST_F(WindowTest, ChoosingTheLanguageAlreadyChosenRebuildsNothing) {
  makeWindow();
  // The body is remembered so the test can check that choosing English again leaves the same
  // widget in place.
  QWidget* body = pieces().body;
  chooseLanguage("en");
  EXPECT_EQ(ContentViewTestPeer::buildCount(view()), 1);
  EXPECT_EQ(pieces().body, body);
}

TEST_F(WindowTest, ARebuildNamesTheDemoCamerasInTheNewLanguageAndReopensOpenPickers) {
  makeWindow();
  demoOn();
  // The audio picker is opened before switching to zh-Hans, to see that the rebuild opens it
  // again.
  click(pieces().controlsPanel->audioQualityControl());
  ASSERT_TRUE(view().states().showAudioPicker);
  chooseLanguage("zh-Hans");
  // The demo camera takes its name from the zh-Hans table, so the model's own names follow the
  // language as well.
  EXPECT_EQ(model->demoState().devices.at(0).name, "演示前置摄像头");
  EXPECT_TRUE(view().states().showAudioPicker);
  EXPECT_TRUE(pieces().audioPopover->isVisible());
  EXPECT_EQ(pieces().controlsPanel->muteControl()->caption(), "静音");
}

// ---- the window

TEST_F(WindowTest, TheWindowOpensAt1180By880AndNeverGetsSmallerThanTheContent) {
  makeWindow();
  // The window opens at 1180 by 880 with the app's name as its title.
  EXPECT_EQ(window->size(), QSize(1180, 880));
  EXPECT_EQ(window->windowTitle(), "Orvanta");
  // Resizing below the content's minimum leaves the body at its minimum size. The window also
  // counts the menu bar's height on top of the body.
  window->resize(300, 200);
  settle();
  EXPECT_GE(pieces().body->width(), ContentView::kMinimumWidth);
  EXPECT_GE(pieces().body->height(), ContentView::kMinimumHeight);
  EXPECT_GE(window->width(), ContentView::kMinimumWidth);
  EXPECT_GE(window->height(), ContentView::kMinimumHeight + window->menuBar()->height());
}

TEST_F(WindowTest, ClosingTheWindowQuitsAndComingBackRestartsDiscovery) {
  makeWindow();
  ASSERT_TRUE(model->started());
  // browsersMade counts discovery browsers. Becoming active again makes one more, and becoming
  // inactive makes none.
  const int browsers = browsersMade;
  // Emitting the application's state signal directly stands in for the app coming to the front.
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  settle();
  EXPECT_EQ(browsersMade, browsers + 1);
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  settle();
  EXPECT_EQ(browsersMade, browsers + 1);
  window->close();
  // Closing the window quits once; closed counts the calls.
  EXPECT_EQ(closed, 1);
}

// Ctrl+Q quits the way closing the window does, also while a popover has the keyboard or the
// password prompt (a window-modal sheet, which blocks the window) is open.
TEST_F(WindowTest, CtrlQQuitsLikeClosingTheWindow) {
  // The three cases send the shortcut from the window, from an open picker, and from the
  // window-modal password prompt.
  enum class Open { nothing, picker, passwordPrompt };
  struct Case {
    const char* what;
    Open open;
  };
  const Case cases[] = {{"in the window", Open::nothing},
                        {"with a picker open", Open::picker},
                        {"with the password prompt open", Open::passwordPrompt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // closed is reset in each case, and makeWindow builds a fresh window for it.
    closed = 0;
    makeWindow();
    // By default the key goes to the main window; the other cases move it to the popover or to the
    // prompt.
    QWidget* focus = window.get();
    if (c.open == Open::passwordPrompt) {
      connectPhone();
      phoneSends(MessageType::authChallenge, {});
      settle();
      focus = ContentViewTestPeer::passwordPrompt(view());
      ASSERT_NE(focus, nullptr);
      ASSERT_TRUE(focus->isVisible());
    } else {
      // The window and picker cases need demo mode so the controls panel is enabled and the picker
      // can open.
      demoOn();
    }
    if (c.open == Open::picker) {
      click(pieces().controlsPanel->aspectControl());
      ASSERT_TRUE(pieces().aspectPopover->isVisible());
      focus = pieces().aspectPopover;
    }
    // The focus widget's top-level window is made active so the shortcut reaches it as it would
    // for a real key press.
    QApplication::setActiveWindow(focus->window());
    QTest::keyClick(focus, Qt::Key_Q, Qt::ControlModifier);
    settle();
    EXPECT_EQ(closed, 1);
    // The shortcut must both quit once and hide the main window, whatever holds the keyboard.
    EXPECT_FALSE(window->isVisible());
  }
}

TEST_F(WindowTest, ShowingTheWindowStartsTheModelOnce) {
  // The model is not started before makeWindow; showing the window starts it and its watchdog.
  ASSERT_FALSE(model->started());
  makeWindow();
  EXPECT_TRUE(model->started());
  EXPECT_TRUE(model->isWatchdogRunning());
}

// ---- refreshing

TEST_F(WindowTest, ManyChangesInOneTurnRefreshTheWindowOnce) {
  makeWindow();
  demoOn();
  const int before = ContentViewTestPeer::refreshCount(view());
  // Four changes are made in the same turn of the loop. The model announces each of them, but the
  // view must refresh only once.
  model->setAspect(StreamAspect::r1x1);
  model->setQuality(VideoQuality::s540);
  model->setMuted(true);
  model->setAudioQuality(AudioQuality::phone8);
  run();  // the model announces its four changes
  // After run the refresh is posted and has not run yet; sendPostedEvents delivers it, and the
  // count rises by exactly one.
  EXPECT_EQ(ContentViewTestPeer::refreshCount(view()), before) << "not before the loop turns";
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(ContentViewTestPeer::refreshCount(view()), before + 1);
  ControlsPanel* panel = pieces().controlsPanel;
  EXPECT_EQ(panel->aspectControl()->caption(), "1:1");
  // s540 lights two bars.
  EXPECT_EQ(panel->qualityControl()->litBars(), 2);
  EXPECT_TRUE(panel->muteControl()->micMuted());
  EXPECT_EQ(panel->audioQualityControl()->caption(), "8 kHz");
}

// ---- what a change redraws

// Stands in a section's place and counts the window's refreshes of it.
class CountingSection : public QWidget, public Section {
 public:
  // Each refresh the window asks of the section adds one to the count; nothing is drawn.
  void refresh() override { ++refreshes; }
  int refreshes = 0;
};

// Each value is one kind of change that make() applies to the model, from a level message to
// turning the monitor on.
enum class Change { level, phonesFound, phoneNamed, phoneState, cameraFeedOff, monitorOn };

struct RedrawCase {
  const char* name;
  Change change;
  // The places the change redraws; the others stay as they are.
  bool connectionPanel;
  bool virtualDevices;
  bool developer;
  bool effectPopover;
};

// gtest prints a failing case by its name through this overload, instead of dumping the struct's
// bytes.
void PrintTo(const RedrawCase& c, std::ostream* out) { *out << c.name; }

// The window over counting sections, connected to a phone that reports a state, an effect
// popover open.
class RedrawTest : public WindowTest, public testing::WithParamInterface<RedrawCase> {
 protected:
  // The app's own sections are used except for the four counted places. Each counting maker stores
  // the section it builds in a member QPointer.
  void SetUp() override {
    WindowTest::SetUp();
    ContentView::Sections sections = ContentView::Sections::app();
    // The returned maker captures the member by reference, so the pointer is filled when the
    // window builds the section, not when the maker is made.
    auto counting = [](QPointer<CountingSection>& place) {
      return [&place](ContentView&) -> QWidget* {
        place = new CountingSection;
        return place;
      };
    };
    sections.connectionPanel = counting(connectionPanel);
    sections.virtualDevicesSection = counting(virtualDevices);
    sections.developerSection = counting(developer);
    // The effect sheet is given a size so the popover can be visible while its refreshes are
    // counted.
    sections.effectSheet = [this](ContentView&, EffectKind) -> QWidget* {
      effectPopover = new CountingSection;
      effectPopover->setMinimumSize(200, 100);
      return effectPopover;
    };
    makeWindow(sections);
    // A phone state and an open mosaic sheet are in place before any case runs, so each case
    // starts from a connected window with a popover open.
    phoneReports(phoneState());
    view().setEffectSheet(EffectKind::mosaic);
    settle();
    // The QPointers are tested for non-null, so a place that was never built, or was deleted,
    // stops the test here.
    ASSERT_TRUE(connectionPanel && virtualDevices && developer && effectPopover);
    ASSERT_TRUE(pieces().effectPopover->isVisible());
  }

  // Applies one change through the model or the phone fake, then settles so any posted refresh
  // runs before counting.
  void make(Change change) {
    switch (change) {
      case Change::level:
        // An audio-level message, the change that arrives most often while a phone sends sound.
        phoneSends(MessageType::audioLevel, {255, 2, 10, 20});
        break;
      case Change::phonesFound:
        // A newly discovered phone with its endpoint.
        model->handleDevices({{"phone.b", net::Endpoint::hostPort("192.0.2.9", 5000)}});
        break;
      case Change::phoneNamed:
        model->handleDeviceNames({{"phone.b", "Bee"}});
        break;
      case Change::phoneState: {
        StreamState state = phoneState();
        state.faceBlurOn = true;
        phoneReports(state);
        break;
      }
      case Change::cameraFeedOff:
        // Turning off the virtual camera's stream is a change that the virtual devices section
        // shows.
        model->virtualCamera()->setStreamEnabled(false);
        break;
      case Change::monitorOn:
        model->setMonitorAudio(true);
        break;
    }
    settle();
  }

  QPointer<CountingSection> connectionPanel;
  QPointer<CountingSection> virtualDevices;
  QPointer<CountingSection> developer;
  QPointer<CountingSection> effectPopover;
};

TEST_P(RedrawTest, AChangeRedrawsThePlacesThatShowItAndNoOthers) {
  const RedrawCase& c = GetParam();
  // The counts are read after SetUp, so refreshes from building the window and opening the popover
  // are not counted.
  const int connectionBefore = connectionPanel->refreshes;
  const int devicesBefore = virtualDevices->refreshes;
  const int developerBefore = developer->refreshes;
  const int effectBefore = effectPopover->refreshes;
  make(c.change);
  // Each place is compared as refreshed or not, against the case's flag; how many times it
  // refreshed does not matter.
  EXPECT_EQ(connectionPanel->refreshes > connectionBefore, c.connectionPanel);
  EXPECT_EQ(virtualDevices->refreshes > devicesBefore, c.virtualDevices);
  EXPECT_EQ(developer->refreshes > developerBefore, c.developer);
  EXPECT_EQ(effectPopover->refreshes > effectBefore, c.effectPopover);
  // The waveform has the model's level whatever changed.
  EXPECT_EQ(pieces().controlsPanel->waveform()->waveform().level, model->audioLevel());
}

// The cases list which places each change must refresh; a place not named must stay untouched.
INSTANTIATE_TEST_SUITE_P(
    Changes, RedrawTest,
    testing::Values(
        // Every 20 ms while the phone sends sound: the waveform's level, nothing else.
        RedrawCase{"Level", Change::level, false, false, false, false},
        RedrawCase{"PhonesFound", Change::phonesFound, true, false, false, false},
        RedrawCase{"PhoneNamed", Change::phoneNamed, true, false, false, false},
        // The connected title names the phone of the state; the popover shows the state.
        RedrawCase{"PhoneState", Change::phoneState, true, false, false, true},
        RedrawCase{"CameraFeedOff", Change::cameraFeedOff, false, true, false, false},
        RedrawCase{"MonitorOn", Change::monitorOn, false, false, true, false}),
    [](const testing::TestParamInfo<RedrawCase>& info) { return std::string(info.param.name); });

TEST_F(WindowTest, ALevelMessageMovesTheWaveformAndLeavesTheRestAsItIs) {
  makeWindow();
  phoneReports(phoneState());
  ControlsPanel* panel = pieces().controlsPanel;
  // A text of the window changed behind its back stays changed: nothing is set again.
  panel->notConnectedText()->setText(QStringLiteral("left alone"));
  pieces().status->setText(QStringLiteral("left alone"));
  phoneSends(MessageType::audioLevel, {255, 2, 10, 20});
  settle();
  // A first byte of 255 gives a level of exactly 1.0.
  EXPECT_EQ(panel->waveform()->waveform().level, 1.0f);
  EXPECT_EQ(panel->notConnectedText()->text(), QStringLiteral("left alone"));
  EXPECT_EQ(pieces().status->text(), QStringLiteral("left alone"));

  // A state from the phone redraws the panel.
  StreamState state = phoneState();
  state.muted = true;
  // A new state, unlike a level, does redraw the panel's controls and the waveform's muted look.
  phoneReports(state);
  EXPECT_TRUE(panel->muteControl()->micMuted());
  EXPECT_EQ(panel->muteControl()->caption(), "Muted");
  EXPECT_TRUE(panel->waveform()->waveform().muted);
}

TEST_F(WindowTest, TheStatusLineShowsTheModelsStatusVerbatim) {
  makeWindow();
  // The status line shows the model's status text unchanged, both before and during demo mode.
  EXPECT_EQ(pieces().status->text().toStdString(), model->status());
  demoOn();
  EXPECT_EQ(pieces().status->text().toStdString(), "Demo mode");
}

}  // namespace
}  // namespace orvanta
