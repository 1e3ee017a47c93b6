/*
 * Draws the round control faces and their captions. Free functions in faces paint a filled circle
 * with a coloured symbol pixmap, four quality bars or a microphone icon, and place and elide one
 * line of text. ControlTile and CircleButton are focusless buttons whose setters store a face and
 * repaint only on change, and whose paintEvent draws the circle at the top and a caption below it.
 * CircleButton shrinks its caption font in whole-pixel steps down to a minimum scale before
 * eliding what still overflows.
 */
#include "app/views/control_faces.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "app/views/style.h"

namespace orvanta {

namespace faces {

namespace {

void paintSymbol(QPainter& painter, const QRectF& box, std::string_view symbol,
                 const QColor& colour, qreal dpr) {
  // A null pixmap draws nothing; otherwise the symbol's top-left sits half kSymbol left of and
  // above the box's centre.
  const QPixmap pixmap = style::symbolPixmap(symbol, kSymbol, colour, dpr);
  if (pixmap.isNull()) return;
  const QPointF centre = box.center();
  painter.drawPixmap(QPointF(centre.x() - kSymbol / 2.0, centre.y() - kSymbol / 2.0), pixmap);
}

}  // namespace

void paintControlCircle(QPainter& painter, const QRectF& circle, bool active,
                        std::string_view symbol, const QPalette& palette, qreal dpr) {
  // save and restore keep the antialiasing, pen and brush set here from leaking to the caller.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // Active faces are tint with a white symbol; inactive ones quaternary with a primary symbol.
  painter.setBrush(
      style::colour(active ? style::Colour::tint : style::Colour::quaternary, palette));
  painter.drawEllipse(circle);
  paintSymbol(painter, circle, symbol,
              style::colour(active ? style::Colour::white : style::Colour::primary, palette), dpr);
  painter.restore();
}

void paintMicIcon(QPainter& painter, const QRectF& box, bool muted, const QPalette& palette,
                  qreal dpr) {
  paintSymbol(painter, box, muted ? "mic.slash.fill" : "mic.fill",
              style::colour(muted ? style::Colour::red : style::Colour::primary, palette), dpr);
}

void paintQualityBars(QPainter& painter, const QRectF& box, int lit, const QPalette& palette) {
  constexpr double kBarWidth = 3, kSpacing = 2, kTallest = 16;
  // 4 bars of 3 plus 3 gaps of 2 give 18, centred horizontally; bottom sits 8 below the centre, so
  // the tallest bar spans the centre plus and minus 8.
  const double total = 4 * kBarWidth + 3 * kSpacing;
  const double left = box.center().x() - total / 2.0;
  const double bottom = box.center().y() + kTallest / 2.0;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  for (int i = 0; i < 4; ++i) {
    // Heights are 7, 10, 13 and 16; with lit at 2 the two leftmost bars are primary and the rest
    // quaternary, lit at 0 or less lights none, 4 or more lights all.
    const double height = 3.0 * i + 7.0;
    const QRectF bar(left + i * (kBarWidth + kSpacing), bottom - height, kBarWidth, height);
    painter.setBrush(
        style::colour(i < lit ? style::Colour::primary : style::Colour::quaternary, palette));
    painter.drawRoundedRect(bar, 1, 1);
  }
  painter.restore();
}

void drawText(QPainter& painter, const QRectF& box, int flags, const QString& text) {
  painter.save();
  // Direction follows the text itself, so right-to-left text lays out correctly even in a
  // left-to-right widget.
  painter.setLayoutDirection(text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  const bool centredLine = (flags & Qt::AlignVCenter) != 0 && (flags & Qt::TextWordWrap) == 0;
  // A vertically centred single line uses centredTextBox; wrapped text or other alignments use the
  // box as given. AlignAbsolute keeps left and right from being mirrored again.
  painter.drawText(centredLine ? style::centredTextBox(painter.font(), box, text) : box,
                   flags | Qt::AlignAbsolute, text);
  painter.restore();
}

QString elided(const QString& text, const QFont& font, int width) {
  // A negative width is clamped to 0.
  return QFontMetrics(font).elidedText(text, Qt::ElideRight, std::max(width, 0));
}

}  // namespace faces

namespace {

constexpr int kFaceSpacing = 6;

// Disabled controls are drawn faded, as the platform draws its own.
constexpr double kDisabledOpacity = 0.5;

}  // namespace

// ---- ControlTile ------------------------------------------------------------------------------

ControlTile::ControlTile(QWidget* parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::NoFocus);
  // Fixed size: the tile takes its sizeHint and no more.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ControlTile::setSymbolFace(std::string symbol) {
  // Setting the same face with the same value repaints nothing; switching faces keeps the other
  // faces' stored values.
  if (face_ == Face::symbol && symbol_ == symbol) return;
  face_ = Face::symbol;
  symbol_ = std::move(symbol);
  update();
}

void ControlTile::setQualityBarsFace(int lit) {
  if (face_ == Face::qualityBars && lit_ == lit) return;
  face_ = Face::qualityBars;
  lit_ = lit;
  update();
}

void ControlTile::setMicFace(bool muted) {
  if (face_ == Face::mic && muted_ == muted) return;
  face_ = Face::mic;
  muted_ = muted;
  update();
}

void ControlTile::setCaption(const QString& caption) {
  if (caption_ == caption) return;
  caption_ = caption;
  setAccessibleName(caption);
  update();
}

QSize ControlTile::sizeHint() const { return {kWidth, kHeight}; }

void ControlTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Disabled tiles draw everything, face and caption, at half opacity.
  if (!isEnabled()) painter.setOpacity(kDisabledOpacity);
  const qreal dpr = devicePixelRatioF();
  // The face stands at the top of the box, centred.
  const QRectF circle((width() - faces::kCircle) / 2.0, 0, faces::kCircle, faces::kCircle);
  switch (face_) {
    case Face::symbol:
      faces::paintControlCircle(painter, circle, false, symbol_, palette(), dpr);
      break;
    case Face::qualityBars:
      faces::paintControlCircle(painter, circle, false, {}, palette(), dpr);
      faces::paintQualityBars(painter, circle, lit_, palette());
      break;
    case Face::mic:
      faces::paintControlCircle(painter, circle, false, {}, palette(), dpr);
      faces::paintMicIcon(painter, circle, muted_, palette(), dpr);
      break;
  }
  const QFont font = style::font(style::TextStyle::caption2);
  const QFontMetrics metrics(font);
  painter.setFont(font);
  painter.setPen(style::colour(style::Colour::secondary, palette()));
  // The caption row starts 6 below the circle, one line tall and elided to the tile's width.
  const QRect text(0, faces::kCircle + kFaceSpacing, width(), metrics.height());
  faces::drawText(painter, text, Qt::AlignHCenter | Qt::AlignTop,
                  faces::elided(caption_, font, width()));
}

// ---- CircleButton -----------------------------------------------------------------------------

CircleButton::CircleButton(QWidget* parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::NoFocus);
  // Expanding lets a row of these buttons share its width.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void CircleButton::setFace(bool active, std::string symbol) {
  if (active_ == active && symbol_ == symbol) return;
  active_ = active;
  symbol_ = std::move(symbol);
  update();
}

void CircleButton::setCaption(const QString& caption) {
  if (caption_ == caption) return;
  caption_ = caption;
  setAccessibleName(caption);
  updateGeometry();
  update();
}

QFont CircleButton::captionFont(double scale) const {
  QFont font = style::font(style::TextStyle::caption, style::Weight::medium);
  // Below full scale the size is floor(pixelSize times scale), at least 1: 12 px at 0.75 gives 9
  // px.
  if (scale < 1.0) font.setPixelSize(std::max(1, int(std::floor(font.pixelSize() * scale))));
  // A tighter letter spacing goes with the smaller size.
  if (scale < 1.0) font.setLetterSpacing(QFont::PercentageSpacing, 95);
  return font;
}

double CircleButton::captionScale() const {
  const QFont full = captionFont(1.0);
  const int wanted = QFontMetrics(full).horizontalAdvance(caption_);
  // Text that fits, or has no width, keeps full size.
  if (wanted <= width() || wanted == 0) return 1.0;
  // The largest size, in whole pixels, whose text fits; no smaller than the least share.
  for (int pixels = full.pixelSize() - 1; pixels > 0; --pixels) {
    const double scale = double(pixels) / full.pixelSize();
    if (scale < kMinimumTextScale) break;
    QFont font = captionFont(scale);
    if (QFontMetrics(font).horizontalAdvance(caption_) <= width()) return scale;
  }
  return kMinimumTextScale;
}

bool CircleButton::captionCut() const {
  const QFont font = captionFont(captionScale());
  // True when even the chosen scale overflows, so paintEvent will cut the caption with an
  // ellipsis.
  return QFontMetrics(font).horizontalAdvance(caption_) > width();
}

QSize CircleButton::sizeHint() const {
  const QFontMetrics metrics(captionFont(1.0));
  return {std::max(faces::kCircle, metrics.horizontalAdvance(caption_)),
          faces::kCircle + kFaceSpacing + metrics.height()};
}

// The least width is only the circle, so a layout may give less than the caption needs and
// captionScale shrinks it.
QSize CircleButton::minimumSizeHint() const { return {faces::kCircle, sizeHint().height()}; }

void CircleButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!isEnabled()) painter.setOpacity(kDisabledOpacity);
  const QRectF circle((width() - faces::kCircle) / 2.0, 0, faces::kCircle, faces::kCircle);
  faces::paintControlCircle(painter, circle, active_, symbol_, palette(), devicePixelRatioF());
  const QFont font = captionFont(captionScale());
  painter.setFont(font);
  painter.setPen(style::colour(style::Colour::secondary, palette()));
  // The caption box takes all height left below the circle.
  const QRect text(0, faces::kCircle + kFaceSpacing, width(),
                   height() - faces::kCircle - kFaceSpacing);
  faces::drawText(painter, text, Qt::AlignHCenter | Qt::AlignTop,
                  faces::elided(caption_, font, width()));
}

}  // namespace orvanta
