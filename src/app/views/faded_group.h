// A widget and its children drawn at an opacity as one picture, the way a disabled group of
// controls is shown faded: what QGraphicsOpacityEffect draws, pixel for pixel. Qt's own effect
// renders the whole widget, every child included, into a fresh picture each time any part of it
// is repainted; a child that redraws 60 times a second (the level waveform) would have every
// control beside it painted again each time. This one renders only the part being repainted,
// and when that part lies within one child, only that child over a kept picture of the widget's
// own painting (the widget's whole subtree is not walked for it).
#pragma once

#include <QGraphicsOpacityEffect>
#include <QPixmap>
#include <QPointer>

namespace orvanta {

// A child that can draw a part of itself onto any painter, the same pixels its paint event draws
// (it has no background of its own to fill, and no children): the faded group then draws it
// straight into its picture, without QWidget::render (which first sends the pending moves and
// resizes of the whole window's widgets, every time).
class PaintsItsPart {
 public:
  // Draws `area` (the child's coordinates) onto `painter`, which stands at the child's origin on
  // a device that covers `area` alone; what lies under the child is already there.
  virtual void paintPart(QPainter& painter, const QRect& area) = 0;

 protected:
  ~PaintsItsPart() = default;
};

class FadedGroupEffect : public QGraphicsOpacityEffect {
 public:
  // For `widget` (which owns the effect once it is set as its graphics effect).
  explicit FadedGroupEffect(QWidget* widget);

 protected:
  void draw(QPainter* painter) override;

 private:
  // The one visible child that holds all of `area` (widget coordinates), with no other visible
  // child over any of it; null when there is none.
  QWidget* soleChildOver(const QRect& area) const;

  QPointer<QWidget> widget_;
  QPixmap picture_;  // what the last partial repaint rendered
  // The widget's own painting, without its children, over its whole rect: what lies under a
  // child. Taken again after any repaint that is not within one child (the widget's own look
  // changes only with such a repaint: a new size, palette or state repaints it whole).
  QPixmap own_;
};

}  // namespace orvanta
