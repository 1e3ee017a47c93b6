// The effect settings sheet and its avatar section, offscreen, over the whole app model on the
// virtual clock (built by the composition root over stand-in backends, the phone on a scripted
// connection). The sheet is refreshed on every change the model announces, as the window does.
//
// What it must keep: every control shows only the model's displayed state and turns a click
// into one model operation (or, for the look pickers, one whole look sent to the phone) without
// changing anything by itself; the not-connected and demo texts; the rear-camera refusal's alert
// and its dismissal. PNGs of the sheet for each kind go to <build>/ui-shots.
#include "app/effect_sheet/effect_settings_sheet.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "app/app_model_fixture.h"
#include "app/effect_sheet/avatar_section.h"
#include "app/effect_sheet/sheet_controls.h"
#include "link/payloads.h"

namespace orvanta {
namespace {

using test::AppModelTest;

using Frames = std::vector<std::vector<std::uint8_t>>;

// Converts a Qt string to a standard string, so that EXPECT_EQ can compare it with localized()
// results and string literals and print both sides readably when they differ.
std::string str(const QString& s) { return s.toStdString(); }

// A camera list with one front and one back camera.
StreamState phoneState(const std::string& selectedPosition = "front") {
  // The camera is chosen by position. "front" selects "cam-front", and any other argument, such as
  // "back", selects "cam-back". The rear-camera tests rely on "back" giving a selected camera
  // whose position is not exactly "front".
  StreamState state;
  state.deviceName = "Desk Phone";
  state.devices = {{"cam-front", "Front Camera", "front"}, {"cam-back", "Back Camera", "back"}};
  state.selectedDeviceID = selectedPosition == "front" ? "cam-front" : "cam-back";
  return state;
}

// A look whose every field differs from both characters' defaults.
AvatarCustomization unusualLook() {
  // Starts from a default-built look and sets all eight fields. Each picker group then has a
  // non-default value to mark, so a test can tell a reported look from a fall-back to defaults.
  AvatarCustomization look;
  look.hairStyle = AvatarHairStyle::bun;
  look.hairColor = AvatarHairColor::silver;
  look.browStyle = AvatarBrowStyle::thick;
  look.eyeColor = AvatarEyeColor::violet;
  look.noseStyle = AvatarNoseStyle::prominent;
  look.mouthStyle = AvatarMouthStyle::full;
  look.skinColor = AvatarSkinColor::deep;
  look.backgroundColor = AvatarBackgroundColor::slate;
  return look;
}

// The fixture wires every model announcement to a refresh of the open sheet, so after settle() the
// sheet shows whatever the model now displays. At most one sheet is open at a time, and open()
// replaces the previous one.
class EffectSheetTest : public AppModelTest {
 protected:
  void SetUp() override {
    AppModelTest::SetUp();
    // The observer ignores which field changed and refreshes the whole sheet. The null check
    // covers announcements made before any sheet is opened, and those made after TearDown has
    // reset it.
    model->addObserver([this](Field) {
      if (sheet) sheet->refresh();
    });
  }

  void TearDown() override {
    // The sheet is destroyed first, before the pending model work is run and before the base
    // fixture takes the model down. This way no refresh reaches a destroyed sheet.
    sheet.reset();
    run();
    // Widgets scheduled with deleteLater are freed only when deferred-delete events are sent.
    // Sending them here keeps such widgets from outliving the model they refer to.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    AppModelTest::TearDown();
  }

  // The sheet of `kind`, shown; its avatar preview is the placeholder, which remembers what it
  // was given (the 3D preview is tested on its own, with a display).
  void open(EffectKind kind) {
    // The last argument builds the avatar preview. Passing the placeholder instead of the 3D
    // preview lets tests read back, through preview(), the look and character the section handed
    // it.
    sheet = std::make_unique<MacEffectSettingsSheet>(model, kind, nullptr, [](QWidget* parent) {
      return AvatarPreviewSlot::of(new AvatarPreviewPlaceholder(parent));
    });
    // A child's isVisible() is false until its top-level window is shown. Showing the sheet and
    // settling makes layouts and visibility checks reflect the displayed sheet.
    sheet->show();
    settle();
  }

  // The model's announcements (and the refreshes they cause), then Qt's events.
  void settle() {
    // Model work and Qt events can each cause the other: a click runs model operations, and
    // announcements refresh widgets. Running the model both before and after processing events
    // lets one round trip finish.
    run();
    QCoreApplication::processEvents();
    run();
  }

  // A connected phone that reports `state`.
  void phoneReports(const StreamState& state) {
    // Connects only once. Tests can then call phoneReports again and again with an edited state,
    // and each call replaces the state the model holds.
    if (!model->isConnected()) connectPhone();
    model->handleState(state);
    settle();
  }

  void click(QAbstractButton* button) {
    // An ASSERT inside a helper returns only from the helper, but the test is still marked failed.
    // The visibility check keeps a test from clicking a control that the sheet does not show.
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisibleTo(sheet.get()));
    // The position is given explicitly as the centre of the control's rect. Position matters for
    // round controls, as the swatch test shows.
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    settle();
  }

  // The frames sent to the phone from `from` on.
  Frames sentSince(std::size_t from) {
    // Clamping `from` to the number of frames keeps the iterator in range. For example, from 10
    // with 7 frames sent yields an empty list. The cast matches the iterator's difference type.
    const auto& all = sent();
    return {all.begin() + std::ptrdiff_t(std::min(from, all.size())), all.end()};
  }
  // The exact frame expected on the wire for a look, built with the same payload encoder and
  // command framing as the app. The dereference expects the encoder to produce a payload for every
  // look the tests build.
  static std::vector<std::uint8_t> lookCommand(const AvatarCustomization& look) {
    return command(MessageType::cmdSetAvatarCustomization,
                   *payload::cmdSetAvatarCustomization(look));
  }

  AvatarSection& avatar() { return *sheet->avatarSection(); }
  // Finds a group by its localization key. An unknown key records a failure and returns the first
  // group, so the caller still gets a reference to work with.
  const AvatarSection::Group& group(const std::string& labelKey) {
    for (const auto& g : avatar().groups()) {
      if (g.labelKey == labelKey) return g;
    }
    ADD_FAILURE() << labelKey;
    return avatar().groups().front();
  }
  const AvatarPreviewPlaceholder& preview() {
    // Relies on open() having installed the placeholder as the section's preview.
    return *dynamic_cast<AvatarPreviewPlaceholder*>(avatar().preview());
  }

  // Owns the sheet opened last. Assigning a new sheet destroys the old one, and TearDown resets it
  // first.
  std::unique_ptr<MacEffectSettingsSheet> sheet;
};

// --- what every kind shows

TEST_F(EffectSheetTest, WithoutAPhoneEveryKindShowsOnlyItsTitleTheNotConnectedTextAndItsFooter) {
  // Each kind with its expected English title and the localization key of its footer.
  struct Case {
    EffectKind kind;
    const char* title;
    const char* footer;
  };
  const Case cases[] = {
      {EffectKind::mosaic, "Face Blur", "mosaic.footer"},
      {EffectKind::voice, "Voice Changer", "voice.footer"},
      {EffectKind::avatar, "Avatar", "avatar.footer"},
  };
  // Each open() replaces the previous sheet, so every iteration checks a fresh one. Without a
  // phone, only the title, the not-connected text and the footer show.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind.rawValue()));
    open(c.kind);
    EXPECT_EQ(str(sheet->title()->text()), c.title);
    EXPECT_TRUE(sheet->notConnectedText()->isVisible());
    EXPECT_EQ(str(sheet->notConnectedText()->text()), localized("mac.controls.not_connected"));
    // The text is checked against the literal English as well as the key's lookup. A missing
    // string therefore cannot pass by comparing a lookup with itself.
    EXPECT_EQ(str(sheet->notConnectedText()->text()), "No phone connected.");
    EXPECT_FALSE(sheet->content()->isVisible());
    EXPECT_EQ(str(sheet->footer()->text()), localized(c.footer));
    // The sheet keeps the same fixed width for every kind.
    EXPECT_EQ(sheet->width(), MacEffectSettingsSheet::kWidth);
  }

  // The phone connects and reports: the kind's content replaces the text.
  phoneReports(phoneState());
  // The same three kinds are opened again, now that the phone has connected and reported a state.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind.rawValue()));
    open(c.kind);
    EXPECT_FALSE(sheet->notConnectedText()->isVisible());
    EXPECT_TRUE(sheet->content()->isVisible());
  }
  // And goes again.
  model->handleStatus("Disconnected", false);
  settle();
  ASSERT_FALSE(model->displayState());
  EXPECT_TRUE(sheet->notConnectedText()->isVisible());
  EXPECT_FALSE(sheet->content()->isVisible());
}

TEST_F(EffectSheetTest, InDemoModeEveryKindShowsTheDemoStateAndTheDemoNote) {
  // Runs once without a phone and once with one, showing that demo mode replaces a real phone's
  // state in the sheet. The phone stays connected for the second pass.
  for (bool phoneConnected : {false, true}) {
    if (phoneConnected) phoneReports(phoneState());
    // toggleDemo flips the mode. The toggle at the end of the loop turns it off again, so the next
    // pass starts outside demo mode.
    model->toggleDemo();
    settle();
    for (EffectKind kind : EffectKind::allCases()) {
      SCOPED_TRACE(std::string(kind.rawValue()) + (phoneConnected ? " with a phone" : ""));
      open(kind);
      EXPECT_FALSE(sheet->notConnectedText()->isVisible());
      EXPECT_TRUE(sheet->content()->isVisible());
      EXPECT_EQ(str(sheet->footer()->text()), localized("mac.demo.sheet.note"));
    }
    // The sheet is dropped before leaving demo mode, so the toggle's announcement finds no sheet
    // to refresh.
    sheet.reset();
    model->toggleDemo();
    settle();
  }
}

TEST_F(EffectSheetTest, OpeningTheAvatarKindInDemoModeTurnsTheDemoAvatarOnAndTheOthersDoNot) {
  // Demo mode is entered before any sheet exists. The checks below then show that opening the
  // avatar sheet, with no click, is what turns the demo avatar on.
  model->toggleDemo();
  settle();
  // Opening the mosaic and voice sheets must leave the demo avatar off.
  for (EffectKind kind : {EffectKind::mosaic, EffectKind::voice}) {
    open(kind);
    EXPECT_FALSE(model->demoState().avatarOn) << kind.rawValue();
  }
  open(EffectKind::avatar);
  EXPECT_TRUE(model->demoState().avatarOn);
  EXPECT_TRUE(avatar().toggle()->isChecked()) << "the switch follows the demo state";

  // Turned off in the sheet, it comes back on the next time the sheet is shown.
  click(avatar().toggle());
  EXPECT_FALSE(model->demoState().avatarOn);
  // Hiding and showing the same sheet, without rebuilding it, is enough to turn the demo avatar
  // back on.
  sheet->hide();
  sheet->show();
  settle();
  EXPECT_TRUE(model->demoState().avatarOn);
}

// --- mosaic

TEST_F(EffectSheetTest, TheBlurSwitchAsksForTheOtherValueAndShowsOnlyWhatThePhoneReports) {
  // The phone reports "strong", so the click's command can be seen to carry the reported strength
  // rather than a default.
  StreamState state = phoneState();
  state.blurStrength = "strong";
  phoneReports(state);
  open(EffectKind::mosaic);
  SwitchToggle& toggle = *sheet->mosaicToggle();
  EXPECT_EQ(str(toggle.text()), localized("mosaic.toggle"));
  EXPECT_FALSE(toggle.isChecked());

  // Counting the frames before the click separates the click's frame from the connection's earlier
  // traffic.
  std::size_t before = sent().size();
  click(&toggle);
  EXPECT_EQ(sentSince(before),
            (Frames{command(MessageType::cmdSetFaceBlur,
                            payload::cmdSetFaceBlur(true, BlurStrength::strong))}));
  // The switch shows only the model's displayed state. It does not move to the requested value
  // before the phone reports it.
  EXPECT_FALSE(toggle.isChecked()) << "not before the phone reports it";

  state.faceBlurOn = true;
  phoneReports(state);
  EXPECT_TRUE(toggle.isChecked());

  before = sent().size();
  click(&toggle);
  EXPECT_EQ(sentSince(before),
            (Frames{command(MessageType::cmdSetFaceBlur,
                            payload::cmdSetFaceBlur(false, BlurStrength::strong))}));
  // The switch is still on after asking for off, because the phone has not reported the change.
  EXPECT_TRUE(toggle.isChecked());
}

TEST_F(EffectSheetTest, TheStrengthPickerShowsTheReportedStrengthAndSendsAChoiceWithTheBlurAsItIs) {
  StreamState state = phoneState();
  phoneReports(state);
  open(EffectKind::mosaic);
  SegmentedPicker& picker = *sheet->strengthPicker();
  EXPECT_EQ(str(sheet->strengthTitle()->text()), localized("mosaic.section.strength"));
  EXPECT_EQ(str(picker.accessibleName()), localized("mosaic.section.strength"));
  // Three segments in the order of BlurStrength::allCases(). The sending loop below relies on this
  // order when it indexes allCases() by segment position.
  ASSERT_EQ(picker.count(), 3);
  EXPECT_EQ(str(picker.segment(0)->text()), "Light");
  EXPECT_EQ(str(picker.segment(1)->text()), "Medium");
  EXPECT_EQ(str(picker.segment(2)->text()), "Strong");

  struct Case {
    std::string reported;
    int shown;
  };
  // Matching is exact. Both "Strong" with a capital and an empty string go unrecognised and show
  // segment 1, Medium.
  for (const Case& c :
       {Case{"light", 0}, Case{"medium", 1}, Case{"strong", 2}, Case{"Strong", 1}, Case{"", 1}}) {
    state.blurStrength = c.reported;
    phoneReports(state);
    EXPECT_EQ(picker.selectedIndex(), c.shown) << c.reported;
  }

  // The blur is off: a strength is sent with the blur still off, and the picker stays usable.
  for (bool on : {false, true}) {
    state.faceBlurOn = on;
    state.blurStrength = "medium";
    phoneReports(state);
    ASSERT_TRUE(picker.isEnabled());
    // The order 0, 2, 1 ends on the reported value, medium. That segment sends its strength too,
    // although it is already selected.
    for (int i : {0, 2, 1}) {
      const std::size_t before = sent().size();
      click(picker.segment(i));
      EXPECT_EQ(
          sentSince(before),
          (Frames{command(MessageType::cmdSetFaceBlur,
                          payload::cmdSetFaceBlur(on, BlurStrength::allCases()[std::size_t(i)]))}))
          << on << " " << i;
      // No pick is reported back, so the picker keeps showing medium throughout.
      EXPECT_EQ(picker.selectedIndex(), 1) << "still the reported one";
    }
  }
}

// In demo mode, operations change the model's demo state at once. The controls therefore follow on
// the click itself, where with a phone they would wait for a report.
TEST_F(EffectSheetTest, InDemoModeTheMosaicControlsFollowTheDemoStateAtOnce) {
  model->toggleDemo();
  open(EffectKind::mosaic);
  click(sheet->mosaicToggle());
  EXPECT_TRUE(model->demoState().faceBlurOn);
  EXPECT_TRUE(sheet->mosaicToggle()->isChecked());
  click(sheet->strengthPicker()->segment(0));
  EXPECT_EQ(model->demoState().blurStrengthValue(), BlurStrength::light);
  EXPECT_EQ(sheet->strengthPicker()->selectedIndex(), 0);
  // With no phone ever connected, connections.made must still be empty after the clicks.
  EXPECT_TRUE(connections.made.empty()) << "nothing reaches a phone";
}

// --- voice

TEST_F(EffectSheetTest, TheVoiceStylesAreRowsOfAScrollingListThatMarkTheReportedStyle) {
  StreamState state = phoneState();
  phoneReports(state);
  open(EffectKind::voice);
  QScrollArea& area = *sheet->voiceArea();
  // The list sits inside a scroll area capped at kVoiceMaxHeight. Each row must be inside the
  // area's widget.
  EXPECT_EQ(area.maximumHeight(), MacEffectSettingsSheet::kVoiceMaxHeight);
  EXPECT_EQ(str(sheet->voiceTitle()->text()), localized("voice.section.style"));
  const auto& rows = sheet->voiceRows();
  // Four rows, one per VoiceStyle in allCases() order. Both the title list and the send loop below
  // index by that order.
  ASSERT_EQ(rows.size(), 4u);
  const char* titles[] = {"Off", "Chipmunk", "Deep", "Alien"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(area.widget()->isAncestorOf(rows[i])) << i;
    EXPECT_EQ(str(rows[i]->title()), titles[i]);
    if (i > 0) {
      // Rows placed lower on the sheet for later styles confirm the displayed order.
      EXPECT_GT(rows[i]->y(), rows[i - 1]->y()) << "in the order of the styles";
    }
  }
  EXPECT_LE(area.height(), MacEffectSettingsSheet::kVoiceMaxHeight);

  struct Case {
    std::string reported;
    std::size_t selected;
  };
  // Matching is exact and case-sensitive. "Deep" and the unknown "robot" both mark row 0, Off.
  for (const Case& c : {Case{"off", 0}, Case{"chipmunk", 1}, Case{"deep", 2}, Case{"alien", 3},
                        Case{"Deep", 0}, Case{"robot", 0}}) {
    state.voiceStyle = c.reported;
    phoneReports(state);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i]->isChecked(), i == c.selected) << c.reported << " row " << i;
    }
  }

  // Every row sends its style, also the selected one, and the mark stays where it was.
  state.voiceStyle = "deep";
  phoneReports(state);
  // The order 3, 2, 0, 1 includes row 2, the reported deep, which still sends its style. The mark
  // stays on row 2 because nothing is reported back.
  for (std::size_t i : {3u, 2u, 0u, 1u}) {
    const std::size_t before = sent().size();
    click(rows[i]);
    const VoiceStyle style = VoiceStyle::allCases()[i];
    EXPECT_EQ(sentSince(before),
              (Frames{command(MessageType::cmdSetVoiceStyle, payload::cmdSetVoiceStyle(style))}))
        << i;
    EXPECT_TRUE(rows[2]->isChecked());
  }
}

TEST_F(EffectSheetTest, AVoiceListTallerThanItsAreaScrolls) {
  phoneReports(phoneState());
  open(EffectKind::voice);
  QScrollArea& area = *sheet->voiceArea();
  // Big text makes the four rows taller than the area may grow.
  QFont big = area.widget()->font();
  big.setPixelSize(90);
  // Index 1 is the second QLabel child of each row. A 90-pixel font on it makes the four rows
  // together far taller than kVoiceMaxHeight.
  for (SelectableRow* row : sheet->voiceRows()) row->findChildren<QLabel*>()[1]->setFont(big);
  // The new sizes travel up one layout per turn of the event loop.
  for (int i = 0; i < 5; ++i) settle();
  // Once the layouts have caught up, the sheet is resized from its hints. The area then stops at
  // its cap and the overflow scrolls.
  sheet->adjustSize();
  settle();
  EXPECT_EQ(area.height(), MacEffectSettingsSheet::kVoiceMaxHeight);
  EXPECT_GT(area.verticalScrollBar()->maximum(), 0);
}

// --- the avatar switch, the rear-camera warning and the alert

TEST_F(EffectSheetTest, TheAvatarSwitchSendsTheOtherValueWithTheShownCharacter) {
  StreamState state = phoneState();
  // The phone reports "female", so the sent command can be seen to carry the shown character
  // rather than a default.
  state.avatarCharacter = "female";
  phoneReports(state);
  open(EffectKind::avatar);
  SwitchToggle& toggle = *avatar().toggle();
  EXPECT_EQ(str(toggle.text()), localized("avatar.toggle"));
  EXPECT_FALSE(toggle.isChecked());

  std::size_t before = sent().size();
  click(&toggle);
  EXPECT_EQ(sentSince(before),
            (Frames{command(MessageType::cmdSetAvatar,
                            payload::cmdSetAvatar(true, AvatarCharacter::female))}));
  // The switch stays off until the phone reports avatarOn.
  EXPECT_FALSE(toggle.isChecked());

  state.avatarOn = true;
  phoneReports(state);
  EXPECT_TRUE(toggle.isChecked());
  before = sent().size();
  click(&toggle);
  EXPECT_EQ(sentSince(before),
            (Frames{command(MessageType::cmdSetAvatar,
                            payload::cmdSetAvatar(false, AvatarCharacter::female))}));
}

TEST_F(EffectSheetTest, TheRearCameraWarningShowsForEverySelectedCameraThatIsNotExactlyFront) {
  struct Case {
    const char* position;
    bool matching;  // a camera with the selected identifier exists
    bool warned;
  };
  // Only exactly "front" with a matching camera shows no warning. "Front", an empty position and
  // "external" all warn. A selected identifier with no matching device shows no warning.
  const Case cases[] = {
      {"front", true, false}, {"back", true, true},     {"Front", true, true},
      {"", true, true},       {"external", true, true}, {"back", false, false},
  };
  StreamState state = phoneState();
  phoneReports(state);
  open(EffectKind::avatar);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.position) + (c.matching ? "" : " (no such camera)"));
    state.devices = {{"cam", "Camera", c.position}};
    state.selectedDeviceID = c.matching ? "cam" : "other";
    // Checked with the avatar off and on. The warning depends only on the selected camera.
    for (bool on : {false, true}) {
      state.avatarOn = on;
      phoneReports(state);
      EXPECT_EQ(avatar().rearCameraWarning()->isVisible(), c.warned) << "avatar on: " << on;
    }
  }
  EXPECT_EQ(str(avatar().rearCameraWarning()->text()), localized("avatar.error.rear_camera"));
}

TEST_F(EffectSheetTest, TheRearCameraRefusalShowsItsAlertUntilItIsDismissedByAnyMeans) {
  // The three ways the user can close the alert. Each one must clear the model's effect message
  // and remove the alert.
  enum class Dismissal { button, escape, closingTheSheet };
  for (Dismissal dismissal : {Dismissal::button, Dismissal::escape, Dismissal::closingTheSheet}) {
    SCOPED_TRACE(int(dismissal));
    // Each iteration starts with a fresh report that selects the back camera. The previous
    // iteration's sheet was reset at its end.
    phoneReports(phoneState("back"));
    open(EffectKind::avatar);
    EXPECT_EQ(sheet->presentedAlert(), nullptr);

    const std::size_t before = sent().size();
    click(avatar().toggle());
    // With the back camera selected, the model refuses to turn the avatar on. Nothing is sent, and
    // the model sets its effect message instead.
    EXPECT_TRUE(sentSince(before).empty()) << "refused";
    ASSERT_EQ(model->effectMessage(), localized("avatar.error.rear_camera"));
    QMessageBox* alert = sheet->presentedAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(str(alert->text()), localized("effect.alert.title"));
    EXPECT_NE(alert->informativeText().indexOf(QString::fromStdString(*model->effectMessage())), -1)
        << str(alert->informativeText());
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(str(alert->buttons().front()->text()), localized("common.got_it"));
    // A single button with the reject role acts as the box's escape button. Pressing Escape
    // therefore closes the box just as clicking the button does.
    EXPECT_EQ(alert->buttonRole(alert->buttons().front()), QMessageBox::RejectRole);

    switch (dismissal) {
      case Dismissal::button:
        QTest::mouseClick(alert->buttons().front(), Qt::LeftButton);
        break;
      case Dismissal::escape:
        QTest::keyClick(alert, Qt::Key_Escape);
        break;
      case Dismissal::closingTheSheet:
        // Hiding the sheet stands for closing it. The alert belongs to the sheet and must go with
        // it.
        sheet->hide();
        break;
    }
    // Dismissing clears the model's message, so later refreshes have nothing to present.
    settle();
    EXPECT_EQ(model->effectMessage(), std::nullopt);
    EXPECT_EQ(sheet->presentedAlert(), nullptr);

    // Later redraws do not bring it back; a new refusal does.
    sheet->show();
    // The new report refreshes the sheet, but the alert must not come back, since the message is
    // gone.
    phoneReports(phoneState("back"));
    EXPECT_EQ(sheet->presentedAlert(), nullptr);
    click(avatar().toggle());
    EXPECT_NE(sheet->presentedAlert(), nullptr);
    // The second alert is dismissed and the sheet dropped, so the next iteration starts with no
    // message and no sheet.
    QTest::mouseClick(sheet->presentedAlert()->buttons().front(), Qt::LeftButton);
    settle();
    sheet.reset();
  }
}

TEST_F(EffectSheetTest, OnlyTheAvatarKindPresentsTheEffectAlert) {
  phoneReports(phoneState("back"));
  // The refusal is caused through the model directly, before any sheet exists.
  model->setAvatar(true, AvatarCharacter::male);
  ASSERT_TRUE(model->effectMessage());
  for (EffectKind kind : {EffectKind::mosaic, EffectKind::voice}) {
    open(kind);
    EXPECT_EQ(sheet->presentedAlert(), nullptr) << kind.rawValue();
    // The mosaic and voice sheets leave the message in place, so it is still there for the avatar
    // sheet opened next.
    EXPECT_TRUE(model->effectMessage()) << "left for the avatar sheet";
  }
  open(EffectKind::avatar);
  EXPECT_NE(sheet->presentedAlert(), nullptr) << "a message set before the sheet opened";
}

// --- the look pickers

TEST_F(EffectSheetTest, ThePickerGroupsAreInTheirOrderWithTheirLabelsAndTitles) {
  StreamState state = phoneState();
  // The look is sent encoded, and the dereference expects encode() to succeed for it. The unusual
  // look makes every group mark a non-default value.
  state.avatarCustomization = *unusualLook().encode();
  phoneReports(state);
  open(EffectKind::avatar);
  EXPECT_EQ(avatar().customizationArea()->maximumHeight(), AvatarSection::kCustomizationMaxHeight);
  EXPECT_EQ(avatar().preview()->height(), AvatarSection::kPreviewHeight);
  // The preview spans the sheet's width less one inset on each side.
  EXPECT_EQ(avatar().preview()->width(),
            MacEffectSettingsSheet::kWidth - 2 * MacEffectSettingsSheet::kInset);

  struct Expected {
    const char* key;
    const char* label;
    std::size_t cases;
    bool swatches;
  };
  // The groups from top to bottom. Each has its key, its English label, its number of options, and
  // whether its options are colour swatches or segments of a picker.
  const Expected expected[] = {
      {"avatar.color.skin", "Skin", 6, true},
      {"avatar.style.hair", "Hair", 3, false},
      {"avatar.color.hair", "Hair Color", 6, true},
      {"avatar.style.brow", "Eyebrows", 3, false},
      {"avatar.color.eye", "Eye Color", 8, true},
      {"avatar.style.nose", "Nose", 3, false},
      {"avatar.style.mouth", "Mouth", 3, false},
      {"avatar.color.background", "Background", 6, true},
  };
  const auto& groups = avatar().groups();
  ASSERT_EQ(groups.size(), std::size(expected));
  for (std::size_t i = 0; i < groups.size(); ++i) {
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(groups[i].labelKey, expected[i].key);
    EXPECT_EQ(str(groups[i].label->text()), expected[i].label);
    if (i > 0) {
      // Labels are mapped into sheet coordinates because they may have different parents. Rising y
      // values then confirm the on-screen order.
      EXPECT_GT(groups[i].label->mapTo(sheet.get(), QPoint()).y(),
                groups[i - 1].label->mapTo(sheet.get(), QPoint()).y());
    }
    if (expected[i].swatches) {
      EXPECT_EQ(groups[i].swatches.size(), expected[i].cases);
    } else {
      ASSERT_NE(groups[i].segments, nullptr);
      EXPECT_EQ(std::size_t(groups[i].segments->count()), expected[i].cases);
      EXPECT_EQ(str(groups[i].segments->accessibleName()), expected[i].label);
    }
  }

  // Swatches carry their colour and, for the skin, the colour's title after a full-width colon.
  const auto& skin = group("avatar.color.skin").swatches;
  // The swatch's accessible name is the group's label, a full-width colon (U+FF1A), then the
  // colour's title.
  EXPECT_EQ(str(skin[0]->accessibleName()), "Skin\uFF1APorcelain");
  EXPECT_EQ(skin[5]->fill(), QColor::fromRgbF(0.38f, 0.25f, 0.17f));
  // For the eye colour, the accessible name ends at the colon.
  EXPECT_EQ(str(group("avatar.color.eye").swatches[0]->accessibleName()), "Eye Color\uFF1A");
  EXPECT_EQ(group("avatar.color.background").swatches[1]->fill(),
            QColor::fromRgbF(0.55f, 0.78f, 0.98f))
      << "the backdrop's light colour";
  const SegmentedPicker& hair = *group("avatar.style.hair").segments;
  EXPECT_EQ(str(hair.segment(0)->text()), "Short");
  EXPECT_EQ(str(hair.segment(2)->text()), "Bun");

  // Each group marks the reported look's value.
  const AvatarCustomization look = unusualLook();
  // The marks follow the unusual look. For example, skin deep is swatch 5, and each style picker
  // selects index 2.
  EXPECT_TRUE(skin[5]->isChecked());
  EXPECT_FALSE(skin[0]->isChecked());
  EXPECT_TRUE(group("avatar.color.hair").swatches[5]->isChecked());
  EXPECT_TRUE(group("avatar.color.eye").swatches[7]->isChecked());
  EXPECT_TRUE(group("avatar.color.background").swatches[5]->isChecked());
  EXPECT_EQ(hair.selectedIndex(), 2);
  EXPECT_EQ(group("avatar.style.brow").segments->selectedIndex(), 2);
  EXPECT_EQ(group("avatar.style.nose").segments->selectedIndex(), 2);
  EXPECT_EQ(group("avatar.style.mouth").segments->selectedIndex(), 2);
  // The preview receives the same reported look that the pickers mark.
  EXPECT_EQ(preview().look(), look);
}

TEST_F(EffectSheetTest, EveryPickSendsTheReportedLookWithOneFieldChangedAndChangesNothingHere) {
  StreamState state = phoneState();
  state.avatarCharacter = "female";
  state.avatarCustomization = *unusualLook().encode();
  phoneReports(state);
  open(EffectKind::avatar);
  // Every pick is built from this reported look, never from an earlier pick.
  const AvatarCustomization reported = unusualLook();

  // Every case of every group, in the groups' order; the expected look for each.
  struct Pick {
    QAbstractButton* control;
    AvatarCustomization sent;
  };
  std::vector<Pick> picks;
  // Takes a pointer to a field and strips the field's type of const and reference to reach its
  // enum's allCases(). That order must match the order of the swatches in the group.
  auto swatches = [&](const char* key, auto field) {
    const auto& g = group(key);
    const auto cases = std::remove_cvref_t<decltype(AvatarCustomization{}.*field)>::allCases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      AvatarCustomization look = reported;
      look.*field = cases[i];
      picks.push_back({g.swatches[i], look});
    }
  };
  // Works like the swatch builder, but each option is the i-th segment of the group's picker.
  auto segments = [&](const char* key, auto field) {
    const auto& g = group(key);
    const auto cases = std::remove_cvref_t<decltype(AvatarCustomization{}.*field)>::allCases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      AvatarCustomization look = reported;
      look.*field = cases[i];
      picks.push_back({g.segments->segment(int(i)), look});
    }
  };
  swatches("avatar.color.skin", &AvatarCustomization::skinColor);
  segments("avatar.style.hair", &AvatarCustomization::hairStyle);
  swatches("avatar.color.hair", &AvatarCustomization::hairColor);
  segments("avatar.style.brow", &AvatarCustomization::browStyle);
  swatches("avatar.color.eye", &AvatarCustomization::eyeColor);
  segments("avatar.style.nose", &AvatarCustomization::noseStyle);
  segments("avatar.style.mouth", &AvatarCustomization::mouthStyle);
  swatches("avatar.color.background", &AvatarCustomization::backgroundColor);
  // 38 controls in all: four swatch groups of 6, 6, 8 and 6, and four style pickers of 3 each.
  ASSERT_EQ(picks.size(), 6u + 3 + 6 + 3 + 8 + 3 + 3 + 6);

  // The model's stored look text before any pick. It must stay the same, because the state changes
  // only on a phone report.
  const std::string stateBefore = model->state()->avatarCustomization;
  for (std::size_t i = 0; i < picks.size(); ++i) {
    SCOPED_TRACE(i);
    // Far down the scrolling list, a picker is scrolled into view to be clicked.
    avatar().customizationArea()->ensureWidgetVisible(picks[i].control);
    const std::size_t before = sent().size();
    click(picks[i].control);
    // Also the swatch of the current value sends the (unchanged) look once more.
    EXPECT_EQ(sentSince(before), (Frames{lookCommand(picks[i].sent)}));
    // A pick changes neither the model's state nor the section's captured look nor the preview.
    // Each pick sends a look and leaves the rest to the phone's report.
    EXPECT_EQ(model->state()->avatarCustomization, stateBefore);
    EXPECT_EQ(avatar().capturedLook(), reported);
    EXPECT_EQ(preview().look(), reported);
  }
  // After all 38 picks, the marks still show the reported look.
  EXPECT_TRUE(group("avatar.color.skin").swatches[5]->isChecked()) << "nothing moved";
  EXPECT_EQ(group("avatar.style.mouth").segments->selectedIndex(), 2);
}

TEST_F(EffectSheetTest, TwoQuickPicksBothBuildOnTheLookLastReported) {
  StreamState state = phoneState();
  state.avatarCustomization = *unusualLook().encode();
  phoneReports(state);
  open(EffectKind::avatar);

  const std::size_t before = sent().size();
  // The two picks are sent back to back, with no report in between.
  click(group("avatar.color.hair").swatches[0]);  // black
  avatar().customizationArea()->ensureWidgetVisible(group("avatar.style.brow").segments);
  click(group("avatar.style.brow").segments->segment(1));  // arc
  AvatarCustomization first = unusualLook();
  first.hairColor = AvatarHairColor::black;
  AvatarCustomization second = unusualLook();
  second.browStyle = AvatarBrowStyle::arc;
  // The second look carries the reported silver hair colour, not the black asked for just before.
  EXPECT_EQ(sentSince(before), (Frames{lookCommand(first), lookCommand(second)}))
      << "the second pick sends the hair colour last reported again";

  // The phone applies the second; the pickers and the preview follow its report.
  state.avatarCustomization = *second.encode();
  phoneReports(state);
  EXPECT_EQ(avatar().capturedLook(), second);
  EXPECT_EQ(preview().look(), second);
  // The report holds the second look, so hair-colour swatch 5 (silver) is marked again.
  EXPECT_TRUE(group("avatar.color.hair").swatches[5]->isChecked());
  EXPECT_EQ(group("avatar.style.brow").segments->selectedIndex(), 1);
}

TEST_F(EffectSheetTest, WithoutAReadableLookThePickersShowTheCharactersDefaults) {
  // An empty text, text that is not JSON, and JSON with an unknown value. Each one leaves the
  // section on the defaults.
  for (const char* text : {"", "not json", R"({"hairStyle":"mohawk"})"}) {
    SCOPED_TRACE(text);
    StreamState state = phoneState();
    state.avatarCharacter = "female";
    state.avatarCustomization = text;
    phoneReports(state);
    open(EffectKind::avatar);
    // The fall-back is the defaults of the reported character, female here.
    const AvatarCustomization defaults = AvatarCustomization::defaults(AvatarCharacter::female);
    EXPECT_EQ(avatar().capturedLook(), defaults);
    EXPECT_EQ(preview().look(), defaults);
    EXPECT_EQ(preview().character(), AvatarCharacter::female);

    const std::size_t before = sent().size();
    // The pick is built on those defaults, since they stand in for the unreadable look.
    click(group("avatar.color.skin").swatches[0]);
    AvatarCustomization picked = defaults;
    picked.skinColor = AvatarSkinColor::porcelain;
    EXPECT_EQ(sentSince(before), (Frames{lookCommand(picked)}));
  }
}

TEST_F(EffectSheetTest, ASwatchTakesClicksOnlyWithinItsCircle) {
  phoneReports(phoneState());
  open(EffectKind::avatar);
  ColorSwatch* swatch = group("avatar.color.skin").swatches[2];
  const std::size_t before = sent().size();
  // (A null point would mean the centre to QTest.)
  QTest::mouseClick(swatch, Qt::LeftButton, {}, QPoint(1, 1));
  QTest::mouseClick(swatch, Qt::LeftButton, {}, QPoint(ColorSwatch::kDiameter - 1, 1));
  settle();
  EXPECT_TRUE(sentSince(before).empty()) << "the corners are outside the circle";
  // The top-centre point lies inside the circle, so this one click sends exactly one frame.
  QTest::mouseClick(swatch, Qt::LeftButton, {}, QPoint(ColorSwatch::kDiameter / 2, 1));
  settle();
  EXPECT_EQ(sentSince(before).size(), 1u);
}

TEST_F(EffectSheetTest, InDemoModeAPickGoesToTheClientAndLeavesTheDemoLookAlone) {
  // Demo mode with no phone ever connected.
  model->toggleDemo();
  open(EffectKind::avatar);
  click(group("avatar.color.hair").swatches[3]);
  // The pick still goes to the client, which drops it because there is no phone.
  EXPECT_TRUE(connections.made.empty()) << "no phone: the client drops it";
  // The demo look stays an empty text, and the section keeps the male defaults. In demo mode,
  // picks do not change the look shown.
  EXPECT_EQ(model->demoState().avatarCustomization, "");
  EXPECT_EQ(avatar().capturedLook(), AvatarCustomization::defaults(AvatarCharacter::male));
}

// --- texts

TEST_F(EffectSheetTest, EveryTextOfTheSheetIsInEnglishAndInSimplifiedChinese) {
  // Every localization key used for the sheet's texts. Each must have its own English text and a
  // different Chinese one.
  const std::vector<std::string> keys = {
      "mac.controls.not_connected",
      "mac.demo.sheet.note",
      "mosaic.toggle",
      "mosaic.section.strength",
      "mosaic.footer",
      "voice.section.style",
      "voice.footer",
      "avatar.toggle",
      "avatar.footer",
      "avatar.section.customize",
      "avatar.color.skin",
      "avatar.style.hair",
      "avatar.color.hair",
      "avatar.style.brow",
      "avatar.color.eye",
      "avatar.style.nose",
      "avatar.style.mouth",
      "avatar.color.background",
      "effect.alert.title",
      "common.got_it",
  };
  std::vector<std::string> english;
  for (const std::string& key : keys) english.push_back(localized(key));
  // The English texts are collected before the app is switched to Simplified Chinese strings from
  // the temporary folder.
  test::useStrings(temp.path(), "zh-Hans", {"zh-Hans-CN"});
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A text equal to its key counts as missing. The Chinese text must also differ from the
    // English.
    EXPECT_NE(english[i], keys[i]) << "no English text";
    EXPECT_NE(localized(keys[i]), english[i]) << keys[i] << ": no Chinese text";
  }

  // The sheet shows the language of the moment it is drawn.
  phoneReports(phoneState());
  open(EffectKind::avatar);
  EXPECT_EQ(str(avatar().toggle()->text()), localized("avatar.toggle"));
  EXPECT_EQ(str(group("avatar.color.skin").swatches[0]->accessibleName()),
            localized("avatar.color.skin") + "\uFF1A" + localized("avatar.skin.porcelain"));
}

// --- pictures

// <build>/ui-shots, made if need be.
std::filesystem::path shotsFolder() {
  // The build directory comes from the environment. Without it, the pictures go under the working
  // directory.
  const char* build = std::getenv("ORVANTA_BUILD_DIR");
  const auto folder = std::filesystem::path(build != nullptr ? build : ".") / "ui-shots";
  std::filesystem::create_directories(folder);
  return folder;
}

TEST_F(EffectSheetTest, PicturesOfTheSheetForEachKind) {
  // The sheet is sized to its contents and settled before it is grabbed, so each picture shows the
  // whole sheet.
  auto save = [&](const std::string& name) {
    sheet->adjustSize();
    settle();
    const QImage picture = sheet->grab().toImage();
    // The grabbed image is in device pixels, so its width is kWidth times the device pixel ratio.
    EXPECT_EQ(picture.width(), MacEffectSettingsSheet::kWidth * int(picture.devicePixelRatio()));
    const auto file = shotsFolder() / ("effect-sheet-" + name + ".png");
    EXPECT_TRUE(picture.save(QString::fromStdString(file.string()))) << file;
  };

  // This picture is taken before any phone reports, so it shows the not-connected text.
  open(EffectKind::mosaic);
  save("not-connected");

  // One state serves every kind's picture. It has the blur on and strong, the deep voice, and the
  // avatar off with a female look on a changed background. The back camera is selected, which
  // brings up the rear-camera warning on the avatar sheet.
  StreamState state = phoneState("back");
  state.faceBlurOn = true;
  state.blurStrength = "strong";
  state.voiceStyle = "deep";
  state.avatarOn = false;
  state.avatarCharacter = "female";
  AvatarCustomization look = AvatarCustomization::defaults(AvatarCharacter::female);
  look.backgroundColor = AvatarBackgroundColor::sunset;
  state.avatarCustomization = *look.encode();
  phoneReports(state);
  for (EffectKind kind : EffectKind::allCases()) {
    open(kind);
    // Each file is named after the kind's raw value.
    save(std::string(kind.rawValue()));
  }
}

}  // namespace
}  // namespace orvanta
