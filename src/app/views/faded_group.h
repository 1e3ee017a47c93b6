// A widget and its children drawn at an opacity as one picture, the way a disabled group of
// controls is shown faded: what QGraphicsOpacityEffect draws, pixel for pixel. Qt's own effect
// renders the whole widget, every child included, into a fresh picture each time any part of it
// is repainted; a child that redraws 60 times a second (the level waveform) would have every
// control beside it painted again each time. This one renders only the part being repainted.
#pragma once

#include <QGraphicsOpacityEffect>
#include <QPixmap>
#include <QPointer>

namespace orvanta {

class FadedGroupEffect : public QGraphicsOpacityEffect {
 public:
  // For `widget` (which owns the effect once it is set as its graphics effect).
  explicit FadedGroupEffect(QWidget* widget);

 protected:
  void draw(QPainter* painter) override;

 private:
  QPointer<QWidget> widget_;
  QPixmap picture_;  // what the last partial repaint rendered
};

}  // namespace orvanta
