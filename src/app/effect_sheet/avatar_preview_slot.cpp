/*
 * Makes the 3D preview for the avatar section and implements the placeholder that stands in for
 * it: the placeholder keeps the last character and look it was given and paints the look's
 * backdrop gradient with a skin-coloured disc.
 */
#include "app/effect_sheet/avatar_preview_slot.h"

#include <QLinearGradient>
#include <QPainter>

#include "app/avatar_preview/avatar_rig_preview.h"

namespace orvanta {

namespace {

QColor qColor(const Rgb& rgb) {
  return QColor::fromRgbF(float(rgb.red), float(rgb.green), float(rgb.blue));
}

}  // namespace

AvatarPreviewSlot makeAvatarPreview(const dispatch::QueuePtr& mainQueue, QWidget* parent) {
  // The widget is a Qt child of parent, and the slot's show forwards to its setAvatar.
  return AvatarPreviewSlot::of(new AvatarRigPreview({mainQueue, nullptr}, parent));
}

AvatarPreviewPlaceholder::AvatarPreviewPlaceholder(QWidget* parent) : QWidget(parent) {}

void AvatarPreviewPlaceholder::setAvatar(AvatarCharacter character,
                                         const AvatarCustomization& look) {
  // Unchanged values skip the repaint, since the section calls this on every redraw.
  if (character_ == character && look_ == look) return;
  character_ = character;
  look_ = look;
  update();
}

void AvatarPreviewPlaceholder::paintEvent(QPaintEvent*) {
  // Before any setAvatar, the default look of the male character is painted.
  const AvatarCustomization look =
      look_.value_or(AvatarCustomization::defaults(character_.value_or(AvatarCharacter::male)));
  QPainter painter(this);
  // The rig's backdrop: dark at the top, light at the bottom.
  QLinearGradient backdrop(0, 0, 0, height());
  backdrop.setColorAt(0, qColor(look.backgroundColor.darkColor()));
  backdrop.setColorAt(1, qColor(look.backgroundColor.lightColor()));
  painter.fillRect(rect(), backdrop);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(qColor(look.skinColor.rgb()));
  // A disc 55% of the height across, centred: at 176 pixels high it is about 97 pixels wide.
  const double size = height() * 0.55;
  painter.drawEllipse(QRectF((width() - size) / 2, (height() - size) / 2, size, size));
}

}  // namespace orvanta
