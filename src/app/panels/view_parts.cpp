/*
 * Builds the window's shared widgets and the helpers that make and colour plain-text labels,
 * sheets and dividers from the style table. EllipsisLabel and EllipsisButton keep the whole text
 * in full_ and show a shortened copy, worked out again in elide() on every resize, while their
 * size hints are measured from full_. LineLimitedLabel lays its text out in linesFor(), which its
 * height-for-width, size hint and painting share. LabelledSwitch paints a track and knob from on_,
 * which only setOn changes, and reports clicks through onToggle. Spinner steps a twelve-position
 * arc on an 80 ms timer that runs only while it is shown.
 */
#include "app/panels/view_parts.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionButton>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "support/localization.h"

namespace orvanta {

namespace {

// Track size and the gap between label and track, in pixels; sizeHint and paintEvent both use
// them, so the widget's size and its drawing stay in step.
constexpr int kSwitchWidth = 26;
constexpr int kSwitchHeight = 15;
constexpr int kSwitchGap = 8;

}  // namespace

QString localizedQString(std::string_view key) { return QString::fromStdString(localized(key)); }

// Qt reads a single '&' as a shortcut marker, so each one is doubled: "A&B" becomes "A&&B" and is
// shown as "A&B" with no shortcut letter.
QString buttonTitle(const QString& text) {
  QString escaped = text;
  escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return escaped;
}

// WindowText is what QLabel draws with and Text is what text-entry widgets use, so both get the
// colour, resolved against the application's palette for this widget.
void setTextColour(QWidget* widget, style::Colour colour) {
  QPalette palette = widget->palette();
  const QPalette base = QApplication::palette(widget);
  palette.setColor(QPalette::WindowText, style::colour(colour, base));
  palette.setColor(QPalette::Text, style::colour(colour, base));
  widget->setPalette(palette);
}

QLabel* makeLabel(const QString& text, style::TextStyle textStyle, style::Weight weight,
                  style::Colour colour, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setFont(style::font(textStyle, weight));
  // Primary leaves the palette untouched, so the label keeps the colour it inherits.
  if (colour != style::Colour::primary) setTextColour(label, colour);
  return label;
}

// The caller adds its rows to the returned column under the title and sets the title's text
// itself.
SheetFrame makeSheetFrame(QDialog* sheet, int width) {
  sheet->setWindowModality(Qt::WindowModal);
  sheet->setFixedWidth(width);
  auto* column = new QVBoxLayout(sheet);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(14);
  column->setSizeConstraint(QLayout::SetFixedSize);
  QLabel* title = makeLabel(QString(), style::TextStyle::headline, style::Weight::regular,
                            style::Colour::primary, sheet);
  column->addWidget(title);
  return {column, title};
}

QWidget* makeDivider(Qt::Orientation orientation, int length, QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(orientation == Qt::Vertical ? QFrame::VLine : QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  QPalette palette = line->palette();
  palette.setColor(QPalette::WindowText,
                   style::colour(style::Colour::tertiary, QApplication::palette(line)));
  line->setPalette(palette);
  // A length of 0 or less fixes only the thickness, leaving the long side to the layout.
  if (orientation == Qt::Vertical) {
    line->setFixedWidth(1);
    if (length > 0) line->setFixedHeight(length);
  } else {
    line->setFixedHeight(1);
    if (length > 0) line->setFixedWidth(length);
  }
  return line;
}

// ---- EllipsisLabel ------------------------------------------------------------------------------

EllipsisLabel::EllipsisLabel(Qt::TextElideMode mode, QWidget* parent)
    : QLabel(parent), mode_(mode) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// An unchanged non-empty text returns early; an empty text always goes through elide and
// updateGeometry.
void EllipsisLabel::setFullText(const QString& text) {
  if (text == full_ && !text.isEmpty()) return;
  full_ = text;
  elide();
  updateGeometry();
}

void EllipsisLabel::setMaxPreferredWidth(int pixels) {
  maxPreferred_ = pixels;
  updateGeometry();
}

void EllipsisLabel::setSelectable(bool selectable) {
  setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                     : Qt::NoTextInteraction);
}

// The whole text's advance plus margins and one spare pixel, capped by maxPreferred_: a 400-pixel
// name with a cap of 280 asks for 280 and is then shortened by elide().
QSize EllipsisLabel::sizeHint() const {
  const QFontMetrics metrics(font());
  const QMargins margins = contentsMargins();
  int width =
      metrics.horizontalAdvance(full_) + 2 * margin() + margins.left() + margins.right() + 1;
  if (maxPreferred_ > 0) width = std::min(width, maxPreferred_);
  return {width, metrics.height() + 2 * margin() + margins.top() + margins.bottom()};
}

// Two wide letters and an ellipsis are the least it asks for, unless the whole text is narrower
// still.
QSize EllipsisLabel::minimumSizeHint() const {
  const QSize preferred = sizeHint();
  const QFontMetrics metrics(font());
  const int least = metrics.horizontalAdvance(QStringLiteral("MM\u2026"));
  return {std::min(preferred.width(), least), preferred.height()};
}

// The shown text depends on the width, so every resize shortens full_ again to fit.
void EllipsisLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void EllipsisLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    elide();
    updateGeometry();
  }
}

// Only a selection of everything shown copies full_; a partial selection goes to QLabel and copies
// the shortened characters as they are.
void EllipsisLabel::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy) && hasSelectedText() && selectedText() == text()) {
    QApplication::clipboard()->setText(full_);
    event->accept();
    return;
  }
  QLabel::keyPressEvent(event);
}

// text() holds the shortened copy and full_ the whole; elide() compares the two before setText so
// an unchanged result causes no relayout.
void EllipsisLabel::elide() {
  const QFontMetrics metrics(font());
  const int width = std::max(0, contentsRect().width() - 2 * margin());
  const QString shown = metrics.elidedText(full_, mode_, width);
  if (shown != text()) setText(shown);
}

// ---- EllipsisButton -----------------------------------------------------------------------------

EllipsisButton::EllipsisButton(QWidget* parent) : QPushButton(parent) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void EllipsisButton::setFullText(const QString& text) {
  if (text == full_ && !text.isEmpty()) return;
  full_ = text;
  elide();
  updateGeometry();
}

void EllipsisButton::setMaxPreferredWidth(int pixels) {
  maxPreferred_ = pixels;
  updateGeometry();
}

// The style adds the button's padding around the whole title's size, and the result is then capped
// like the label's.
QSize EllipsisButton::sizeHint() const {
  QStyleOptionButton option;
  initStyleOption(&option);
  const QFontMetrics metrics(font());
  const QSize content(metrics.horizontalAdvance(full_), metrics.height());
  QSize size = style()->sizeFromContents(QStyle::CT_PushButton, &option, content, this);
  if (maxPreferred_ > 0) size.setWidth(std::min(size.width(), maxPreferred_));
  return size;
}

// The option's text is cleared so that only the "MM…" content is measured, not the current title.
QSize EllipsisButton::minimumSizeHint() const {
  QStyleOptionButton option;
  initStyleOption(&option);
  option.text.clear();
  const QFontMetrics metrics(font());
  const QSize content(metrics.horizontalAdvance(QStringLiteral("MM\u2026")), metrics.height());
  const QSize least = style()->sizeFromContents(QStyle::CT_PushButton, &option, content, this);
  return {std::min(least.width(), sizeHint().width()), sizeHint().height()};
}

void EllipsisButton::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  elide();
}

// Padding is the style's button width for zero-wide content; room is the rest of the width,
// clamped at 0.
void EllipsisButton::elide() {
  QStyleOptionButton option;
  initStyleOption(&option);
  option.text.clear();
  const QFontMetrics metrics(font());
  const int padding =
      style()
          ->sizeFromContents(QStyle::CT_PushButton, &option, QSize(0, metrics.height()), this)
          .width();
  const int room = std::max(0, width() - padding);
  // The shortened title is escaped after eliding so a '&' in a name is shown; text() holds the
  // escaped form, which is what it is compared with.
  const QString shown = buttonTitle(metrics.elidedText(full_, Qt::ElideRight, room));
  if (shown != text()) setText(shown);
}

// ---- LineLimitedLabel -------------------------------------------------------------------------

LineLimitedLabel::LineLimitedLabel(int maxLines, QWidget* parent)
    : QWidget(parent), maxLines_(std::max(1, maxLines)) {
  // maxLines_ is at least 1, and the height-for-width policy makes layouts ask heightForWidth for
  // the height at the width they give.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void LineLimitedLabel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

void LineLimitedLabel::setColour(style::Colour colour) {
  colour_ = colour;
  update();
}

// An empty text or a width of 0 or less gives no lines.
QStringList LineLimitedLabel::linesFor(int width) const {
  QStringList lines;
  if (text_.isEmpty() || width <= 0) return lines;
  QString text = text_;
  // Every line ending is turned into a line separator so QTextLayout breaks there within one
  // paragraph.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  text.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(text, font());
  QTextOption option;
  // Words too long for the width are broken anywhere rather than overflowing.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  const QFontMetrics metrics(font());
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    QString piece = text.mid(line.textStart(), line.textLength());
    piece.remove(QChar::LineSeparator);
    piece = piece.trimmed();
    const bool more = line.textStart() + line.textLength() < text.size();
    // With maxLines_ 2 and three lines' worth of text, the first line is kept and the second gets
    // "…" added and is shortened to the width, ending the loop.
    if (static_cast<int>(lines.size()) + 1 == maxLines_ && more) {
      // The last line shown, with more text after it: cut, ending in an ellipsis.
      lines.append(metrics.elidedText(piece + QChar(0x2026), Qt::ElideRight, width));
      break;
    }
    lines.append(piece);
  }
  layout.endLayout();
  return lines;
}

QStringList LineLimitedLabel::shownLines() const { return linesFor(width()); }

int LineLimitedLabel::heightForWidth(int width) const {
  // An empty label still reserves one line; more lines take lineSpacing each.
  const auto count = std::max<qsizetype>(1, linesFor(width).size());
  return static_cast<int>(count) * QFontMetrics(font()).lineSpacing();
}

// The widest hard line plus one pixel, capped at 360, so a long message wraps onto lines instead
// of widening the row.
QSize LineLimitedLabel::sizeHint() const {
  const QFontMetrics metrics(font());
  int width = 0;
  for (const QString& part : text_.split(QLatin1Char('\n'))) {
    width = std::max(width, metrics.horizontalAdvance(part));
  }
  width = std::min(width + 1, 360);
  return {width, heightForWidth(width)};
}

QSize LineLimitedLabel::minimumSizeHint() const {
  const QFontMetrics metrics(font());
  // It may shrink to 60 pixels and one line.
  return {std::min(sizeHint().width(), 60), metrics.lineSpacing()};
}

// Lines are laid out again at each paint, so a width or font change shows without caching.
void LineLimitedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(style::colour(colour_, QApplication::palette(this)));
  const QFontMetrics metrics(font());
  int y = 0;
  for (const QString& line : shownLines()) {
    painter.drawText(
        style::centredTextBox(font(), QRectF(0, y, width(), metrics.lineSpacing()), line),
        Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine, line);
    y += metrics.lineSpacing();
  }
}

void LineLimitedLabel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Only the geometry needs updating, as linesFor reads the font each time.
  if (event->type() == QEvent::FontChange) updateGeometry();
}

// ---- LabelledSwitch -----------------------------------------------------------------------------

LabelledSwitch::LabelledSwitch(const QString& label, QWidget* parent) : QAbstractButton(parent) {
  setText(label);
  // Not checkable, so a click changes nothing by itself; the handler asks onToggle for the
  // opposite of on_.
  setCheckable(false);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (onToggle) onToggle(!on_);
  });
}

void LabelledSwitch::setOn(bool on) {
  // Redraws only when the position changes.
  if (on == on_) return;
  on_ = on;
  update();
}

QSize LabelledSwitch::sizeHint() const {
  const QFontMetrics metrics(font());
  // A 50-pixel label gives 50 + 8 gap + 26 track + 2 = 86 pixels wide, at least 17 high.
  const int textWidth = text().isEmpty() ? 0 : metrics.horizontalAdvance(text()) + kSwitchGap;
  return {textWidth + kSwitchWidth + 2, std::max(metrics.height(), kSwitchHeight + 2)};
}

void LabelledSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled()) painter.setOpacity(0.45);
  const QPalette base = QApplication::palette(this);
  const bool rtl = layoutDirection() == Qt::RightToLeft;

  const QFontMetrics metrics(font());
  const int textWidth = text().isEmpty() ? 0 : metrics.horizontalAdvance(text());
  // Right to left puts the track one pixel in from the left edge and the label after the track and
  // gap; otherwise the label starts at 0 and the track ends one pixel before the right edge.
  const int trackX = rtl ? 1 : width() - kSwitchWidth - 1;
  const QRectF track(trackX, (height() - kSwitchHeight) / 2.0, kSwitchWidth, kSwitchHeight);
  if (textWidth > 0) {
    painter.setPen(style::colour(style::Colour::primary, base));
    painter.setFont(font());
    const QRect textRect = rtl ? QRect(kSwitchWidth + kSwitchGap + 1, 0, textWidth, height())
                               : QRect(0, 0, textWidth, height());
    painter.drawText(style::centredTextBox(font(), textRect, text()),
                     Qt::AlignVCenter | Qt::TextSingleLine, text());
  }

  painter.setPen(Qt::NoPen);
  painter.setBrush(on_ ? style::colour(style::Colour::tint, base)
                       : style::colour(style::Colour::tertiary, base));
  painter.drawRoundedRect(track, kSwitchHeight / 2.0, kSwitchHeight / 2.0);
  const double knob = kSwitchHeight - 3.0;
  // The knob, 12 pixels across, sits at the right end when on in left-to-right and when off in
  // right-to-left, 1.5 pixels inside the track.
  const double knobX = on_ != rtl ? track.right() - 1.5 - knob : track.left() + 1.5;
  painter.setBrush(style::colour(style::Colour::white, base));
  painter.drawEllipse(QRectF(knobX, track.top() + 1.5, knob, knob));

  if (hasFocus()) {
    QPen focus(style::colour(style::Colour::tint, base, 0.5));
    focus.setWidthF(1.5);
    painter.setPen(focus);
    painter.setBrush(Qt::NoBrush);
    // The focus ring is drawn one pixel outside the track in half-strength tint.
    painter.drawRoundedRect(track.adjusted(-1, -1, 1, 1), kSwitchHeight / 2.0 + 1,
                            kSwitchHeight / 2.0 + 1);
  }
}

// ---- LinkButton -------------------------------------------------------------------------------

LinkButton::LinkButton(const QString& title, QWidget* parent) : QPushButton(parent) {
  setText(buttonTitle(title));
  setFlat(true);
  // Not auto-default, so it does not become the button a dialog presses on Return when it gets
  // focus.
  setAutoDefault(false);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  recolour();
}

void LinkButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  // The tint is taken from the application palette when set, so a palette change needs it taken
  // again.
  if (event->type() == QEvent::ApplicationPaletteChange) recolour();
}

void LinkButton::recolour() {
  QPalette palette = this->palette();
  palette.setColor(QPalette::ButtonText,
                   style::colour(style::Colour::tint, QApplication::palette(this)));
  setPalette(palette);
}

// ---- Spinner ----------------------------------------------------------------------------------

Spinner::Spinner(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Twelve steps of 80 ms turn the arc once every 960 ms.
  timer_->setInterval(80);
  connect(timer_, &QTimer::timeout, this, [this] {
    // Each step moves the arc's start 30 degrees clockwise.
    step_ = (step_ + 1) % 12;
    update();
  });
}

bool Spinner::isSpinning() const { return timer_->isActive(); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(style::colour(style::Colour::secondary, QApplication::palette(this)));
  pen.setWidthF(2.0);
  pen.setCapStyle(Qt::FlatCap);
  painter.setPen(pen);
  // The 2-pixel inset keeps the 2-pixel pen inside the widget.
  const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
  // Qt's angles are in sixteenths of a degree, counter-clockwise.
  painter.drawArc(box, -step_ * 30 * 16, 270 * 16);
}

// The timer runs only while the spinner is visible.
void Spinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  timer_->start();
}

void Spinner::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer_->stop();
}

}  // namespace orvanta
