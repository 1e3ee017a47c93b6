// The small panel in which the user sets one of the phone's three effects: the face blur (mosaic)
// with its strength, the voice style, or the avatar (AvatarSection). The main window shows it as
// the popover of the effect's button, made with the model and the kind.
//
// It keeps no state of its own: refresh() (which the window calls on the model's change
// announcements) shows AppModel::displayState, demoMode and effectMessage as they are, and every
// choice becomes an AppModel operation that changes nothing on screen by itself: the controls
// follow the model's next state (at once in demo mode, after the phone's next report otherwise).
// Only the avatar's look pickers talk to the phone directly (see AvatarSection).
//
// The avatar kind presents the effect alert while AppModel::effectMessage holds a text; any
// dismissal of the alert, the sheet closing included, clears the message. Showing the avatar
// kind turns the demo avatar on in demo mode (AppModel::enableDemoAvatarIfNeeded).
//
// Main thread, the model's main queue.
#pragma once

#include <QWidget>
#include <memory>
#include <vector>

#include "app/app_model.h"
#include "app/effect_sheet/avatar_section.h"
#include "link/options.h"

class QLabel;
class QMessageBox;
class QScrollArea;

namespace orvanta {

class SegmentedPicker;
class SelectableRow;
class SwitchToggle;

class MacEffectSettingsSheet : public QWidget {
 public:
  static constexpr int kWidth = 360;
  static constexpr int kInset = 18;
  static constexpr int kSpacing = 14;
  static constexpr int kSectionSpacing = 12;
  static constexpr int kVoiceRowSpacing = 2;
  static constexpr int kVoiceMaxHeight = 300;

  // `makePreview`: the avatar's live preview (null: makeAvatarPreview).
  MacEffectSettingsSheet(std::shared_ptr<AppModel> model, EffectKind feature,
                         QWidget* parent = nullptr, AvatarSection::PreviewFactory makePreview = {});
  ~MacEffectSettingsSheet() override;

  EffectKind feature() const { return feature_; }

  // Shows the model as it is now.
  void refresh();

  // The parts, for the window's tests. Null where the kind has no such part.
  QLabel* title() const { return title_; }
  QLabel* notConnectedText() const { return notConnected_; }
  QLabel* footer() const { return footer_; }
  QWidget* content() const { return content_; }
  SwitchToggle* mosaicToggle() const { return mosaicToggle_; }
  QLabel* strengthTitle() const { return strengthTitle_; }
  SegmentedPicker* strengthPicker() const { return strengthPicker_; }
  QScrollArea* voiceArea() const { return voiceArea_; }
  QLabel* voiceTitle() const { return voiceTitle_; }
  const std::vector<SelectableRow*>& voiceRows() const { return voiceRows_; }
  AvatarSection* avatarSection() const { return avatarSection_; }
  // The effect alert while it is presented, else null.
  QMessageBox* presentedAlert() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QWidget* makeMosaicSection();
  QWidget* makeVoiceSection();
  void showMosaic(const std::optional<StreamState>& state);
  void showVoice(const std::optional<StreamState>& state);
  void showAlert(const std::optional<StreamState>& state);
  void alertDismissed();
  void drawSymbol();

  std::shared_ptr<AppModel> model_;
  const EffectKind feature_;

  QLabel* symbol_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* notConnected_ = nullptr;
  // The kind's section; hidden while there is no displayed state.
  QWidget* content_ = nullptr;
  QLabel* footer_ = nullptr;

  SwitchToggle* mosaicToggle_ = nullptr;
  QLabel* strengthTitle_ = nullptr;
  SegmentedPicker* strengthPicker_ = nullptr;

  QScrollArea* voiceArea_ = nullptr;
  QLabel* voiceTitle_ = nullptr;
  std::vector<SelectableRow*> voiceRows_;

  AvatarSection* avatarSection_ = nullptr;
  QMessageBox* alert_ = nullptr;
};

}  // namespace orvanta
