// Where the avatar section's live preview plugs in: the section asks for a widget and hands it
// the current character and look on every redraw. makeAvatarPreview gives the 3D preview
// (AvatarRigPreview); AvatarPreviewPlaceholder stands in where nothing can draw 3D (tests on the
// offscreen platform): it draws the look's backdrop and skin colour and remembers what it was
// given. Main thread only.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>

#include "link/avatar.h"
#include "link/options.h"
#include "platform/dispatch.h"

namespace orvanta {

struct AvatarPreviewSlot {
  QWidget* widget = nullptr;
  // Shows a character and a look; called on every redraw of the section, so the view keeps
  // what it shows when they are unchanged.
  std::function<void(AvatarCharacter, const AvatarCustomization&)> show;

  // A slot over any view with setAvatar(character, look).
  template <class View>
  static AvatarPreviewSlot of(View* view) {
    return {view, [view](AvatarCharacter character, const AvatarCustomization& look) {
              view->setAvatar(character, look);
            }};
  }
};

// The 3D preview, animated on `mainQueue` (the model's).
AvatarPreviewSlot makeAvatarPreview(const dispatch::QueuePtr& mainQueue, QWidget* parent);

class AvatarPreviewPlaceholder : public QWidget {
 public:
  explicit AvatarPreviewPlaceholder(QWidget* parent = nullptr);

  void setAvatar(AvatarCharacter character, const AvatarCustomization& look);

  const std::optional<AvatarCharacter>& character() const { return character_; }
  const std::optional<AvatarCustomization>& look() const { return look_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<AvatarCharacter> character_;
  std::optional<AvatarCustomization> look_;
};

}  // namespace orvanta
