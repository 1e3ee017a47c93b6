// The effect sheet's content for the avatar: the live preview, the avatar switch, the warning
// that the phone's selected camera is not a front camera, and eight pickers that compose the
// avatar's look (skin colour, hair style and colour, brows, eye colour, nose, mouth, backdrop).
//
// It keeps no state of its own: refresh() shows the model's displayed state and captures the
// look last reported (AppModel::currentAvatarCustomization). A pick sends that captured look
// with one field changed, whole, straight to the phone through the model's stream client, and
// changes nothing here; the pickers and the preview follow when the phone reports the new look
// and the window calls refresh() again. So a pick always builds on what the phone confirmed,
// never on an earlier pick it has not confirmed yet. The switch goes through AppModel::setAvatar.
//
// Main thread, the model's main queue.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_model.h"
#include "app/effect_sheet/avatar_preview_slot.h"

class QLabel;
class QScrollArea;

namespace orvanta {

class ColorSwatch;
class SegmentedPicker;
class SwitchToggle;

class AvatarSection : public QWidget {
 public:
  static constexpr int kPreviewHeight = 176;
  static constexpr int kPreviewCornerRadius = 10;
  static constexpr int kCustomizationMaxHeight = 210;

  // `makePreview` null: makeAvatarPreview.
  using PreviewFactory = std::function<AvatarPreviewSlot(QWidget* parent)>;

  explicit AvatarSection(std::shared_ptr<AppModel> model, PreviewFactory makePreview = {},
                         QWidget* parent = nullptr);
  ~AvatarSection() override;

  // Shows the model's displayed state and captures the current look and character.
  void refresh();

  // One picker group: its label and either its swatches or its segmented picker.
  struct Group {
    std::string labelKey;
    QLabel* label = nullptr;
    std::vector<ColorSwatch*> swatches;
    SegmentedPicker* segments = nullptr;
    std::function<void(const AvatarCustomization&)> show;
  };

  // The parts, for the window's tests.
  QWidget* preview() const { return preview_.widget; }
  SwitchToggle* toggle() const { return toggle_; }
  QLabel* rearCameraWarning() const { return warning_; }
  QScrollArea* customizationArea() const { return area_; }
  const std::vector<Group>& groups() const { return groups_; }
  const AvatarCustomization& capturedLook() const { return look_; }

 private:
  class PreviewFrame;

  template <class Option>
  void addSwatches(const char* labelKey, Option AvatarCustomization::*field);
  template <class Option>
  void addSegments(const char* labelKey, Option AvatarCustomization::*field);
  Group& addGroup(const char* labelKey);
  // Sends the captured look with one field changed.
  template <class Option>
  void pick(Option AvatarCustomization::*field, Option option);

  std::shared_ptr<AppModel> model_;
  AvatarPreviewSlot preview_;
  SwitchToggle* toggle_ = nullptr;
  QLabel* warning_ = nullptr;
  QScrollArea* area_ = nullptr;
  QLabel* customizeTitle_ = nullptr;
  QWidget* pickers_ = nullptr;
  std::vector<Group> groups_;

  // Captured on the last refresh.
  AvatarCustomization look_;
  AvatarCharacter character_ = AvatarCharacter::male;
};

}  // namespace orvanta
