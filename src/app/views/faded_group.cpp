#include "app/views/faded_group.h"

#include <QPaintEngine>
#include <QPainter>
#include <QPixmap>
#include <QWidget>
#include <cmath>

namespace orvanta {

FadedGroupEffect::FadedGroupEffect(QWidget* widget)
    : QGraphicsOpacityEffect(widget), widget_(widget) {}

void FadedGroupEffect::draw(QPainter* painter) {
  const qreal fade = opacity();
  QPaintEngine* engine = painter->paintEngine();
  const QTransform toDevice = painter->deviceTransform();
  // Qt clips the effect's painting to the region being repainted (in the device's pixels); the
  // painter stands at the widget's origin. The part is drawn where whole points fall on whole
  // pixels (a pixel ratio of 1 or 2, not 1.5, where it would be resampled); anything else (no
  // clip, a rotation, nothing to fade) is left to Qt's own effect.
  const auto whole = [](qreal v) { return v == std::round(v); };
  if (widget_ == nullptr || engine == nullptr || engine->systemClip().isEmpty() ||
      !(fade > 0.0 && fade < 1.0) || toDevice.type() > QTransform::TxScale ||
      toDevice.m11() != toDevice.m22() || !whole(toDevice.m11()) || !whole(toDevice.dx()) ||
      !whole(toDevice.dy())) {
    own_ = QPixmap();
    QGraphicsOpacityEffect::draw(painter);
    return;
  }
  const QRect area =
      toDevice.inverted().mapRect(QRectF(engine->systemClip().boundingRect())).toAlignedRect() &
      widget_->rect();
  if (area.isEmpty()) return;
  if (area == widget_->rect()) {
    own_ = QPixmap();
    QGraphicsOpacityEffect::draw(painter);
    return;
  }
  // That part of the widget and its children, drawn over transparency, then laid over what is
  // beneath at the opacity: the same sum, pixel by pixel, as the whole group's.
  const qreal ratio = painter->device()->devicePixelRatio();
  const QSize pixels(int(std::ceil(area.width() * ratio)), int(std::ceil(area.height() * ratio)));
  QWidget* child = soleChildOver(area);
  if (child == nullptr) {
    own_ = QPixmap();
    if (picture_.size() != pixels || picture_.devicePixelRatio() != ratio) {
      picture_ = QPixmap(pixels);
      picture_.setDevicePixelRatio(ratio);
    }
    picture_.fill(Qt::transparent);
    widget_->render(&picture_, QPoint(), QRegion(area), QWidget::DrawChildren);
  } else {
    // The same two layers the whole render paints there: the widget's own painting, then the
    // child over it.
    const QSize allPixels(int(std::ceil(widget_->width() * ratio)),
                          int(std::ceil(widget_->height() * ratio)));
    if (own_.size() != allPixels || own_.devicePixelRatio() != ratio) {
      own_ = QPixmap(allPixels);
      own_.setDevicePixelRatio(ratio);
      own_.fill(Qt::transparent);
      widget_->render(&own_, QPoint(), QRegion(widget_->rect()), QWidget::RenderFlags());
    }
    picture_ = own_.copy(QRect(QPoint(int(area.x() * ratio), int(area.y() * ratio)), pixels));
    picture_.setDevicePixelRatio(ratio);
    const QRect part = area.translated(-child->pos());
    if (auto* direct = dynamic_cast<PaintsItsPart*>(child); direct && child->children().isEmpty()) {
      QPainter onPicture(&picture_);
      onPicture.translate(-part.topLeft());
      direct->paintPart(onPicture, part);
    } else {
      child->render(&picture_, QPoint(), QRegion(part), QWidget::DrawChildren);
    }
  }
  painter->save();
  painter->setOpacity(fade);
  painter->drawPixmap(area.topLeft(), picture_);
  painter->restore();
}

QWidget* FadedGroupEffect::soleChildOver(const QRect& area) const {
  QWidget* sole = nullptr;
  for (QObject* object : widget_->children()) {
    auto* child = qobject_cast<QWidget*>(object);
    if (child == nullptr || child->isWindow() || !child->isVisible() ||
        !child->geometry().intersects(area)) {
      continue;
    }
    if (sole != nullptr || !child->geometry().contains(area) || child->graphicsEffect() != nullptr)
      return nullptr;
    sole = child;
  }
  return sole;
}

}  // namespace orvanta
