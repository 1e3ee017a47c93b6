/*
 * Supplies the sheet's small custom controls and two label helpers: a scroll area that takes its
 * content's height up to a cap, and four checkable buttons built on ShownStateButton that paint
 * themselves from the palette. Clicks leave the buttons through onToggle or onPick callbacks;
 * their shown state is set by the owner through setChecked, setSelectedIndex or setSelected. Every
 * painter lays out for left-to-right and flips through visual() or the layout direction for
 * right-to-left. Focus rings appear only after keyboard navigation (showsFocus).
 */
#include "app/effect_sheet/sheet_controls.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QScrollBar>
#include <QStyle>
#include <algorithm>
#include <cmath>

#include "app/views/style.h"

namespace orvanta {

namespace {

// Pixel sizes: the switch's track is kSwitchWidth by kSwitchHeight and sits kSwitchGap past the
// text.
constexpr int kSwitchWidth = 32;
constexpr int kSwitchHeight = 18;
constexpr int kSwitchGap = 12;
// Segments are kSegmentHeight minus 2 tall, the 2 being the picker's 1-pixel margins above and
// below, so the picker comes to 22.
constexpr int kSegmentHeight = 22;
constexpr int kSegmentPadding = 10;
constexpr int kRowSpacing = 8;
constexpr int kRowPadding = 5;
// The row's symbol and checkmark frames are 22 by 18, each holding a 13-pixel symbol centred
// inside.
constexpr int kSymbolFrameWidth = 22;
constexpr int kSymbolFrameHeight = 18;
constexpr int kSymbolPixels = 13;

// A rectangle laid out for left-to-right, flipped for right-to-left.
QRect visual(const QWidget* widget, const QRect& logical) {
  // For example, in a 200-pixel-wide widget a logical rectangle at x 168 and 32 wide becomes x 0
  // in right-to-left.
  return QStyle::visualRect(widget->layoutDirection(), widget->rect(), logical);
}

// Whether to ring the widget as focused: only once the keyboard has moved the focus in its
// window, as the desktop style does, so a sheet does not open with a ring on its first control.
bool showsFocus(const QWidget* widget) {
  return widget->hasFocus() && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

}  // namespace

// --- ContentScrollArea

void setForeground(QWidget* widget, style::Colour colour) {
  // Only WindowText changes; style::colour resolves the colour against the widget's own palette,
  // and all other roles stay.
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, style::colour(colour, palette));
  widget->setPalette(palette);
}

QLabel* plainLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  // Plain text, so a string holding markup characters shows exactly as it is typed.
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The width follows the layout, while the height is fixed to sizeHint, which caps it at maxHeight;
// scrolling is vertical only.
ContentScrollArea::ContentScrollArea(int maxHeight, QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setMaximumHeight(maxHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// For example, content 260 tall under a 300 cap gives height 260 and no scroll bar width; content
// 420 tall gives 300, and the width grows by the scroll bar so the rows are not squeezed under it.
QSize ContentScrollArea::sizeHint() const {
  if (widget() == nullptr) return {0, 0};
  const QSize content = widget()->sizeHint();
  const bool scrolls = content.height() > maximumHeight();
  return {content.width() + (scrolls ? verticalScrollBar()->sizeHint().width() : 0),
          std::min(content.height(), maximumHeight())};
}

bool ContentScrollArea::eventFilter(QObject* watched, QEvent* event) {
  // When the content's layout changes, updateGeometry makes the surrounding layout ask sizeHint
  // again, so the area grows or shrinks with its rows.
  if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
  return QScrollArea::eventFilter(watched, event);
}

bool ContentScrollArea::viewportEvent(QEvent* event) {
  // The content's new size hint arrives here when the content has no layout of its own above.
  if (event->type() == QEvent::LayoutRequest) updateGeometry();
  return QScrollArea::viewportEvent(event);
}

// --- ShownStateButton

ShownStateButton::ShownStateButton(QWidget* parent) : QAbstractButton(parent) {
  // Every control is checkable, so its checked state is what it shows as on or selected.
  setCheckable(true);
}

// --- SwitchToggle

SwitchToggle::SwitchToggle(QWidget* parent) : ShownStateButton(parent) {
  setFont(style::font(style::TextStyle::body));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::StrongFocus);
  // The click did not flip the shown value: ask for the other one.
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (onToggle) onToggle(!isChecked());
  });
}

QRect SwitchToggle::switchRect() const {
  // The track is pinned to the right edge and centred vertically; in a 200 by 26 widget it sits at
  // x 168, y 4 before the right-to-left flip.
  const QRect logical(width() - kSwitchWidth, (height() - kSwitchHeight) / 2, kSwitchWidth,
                      kSwitchHeight);
  return visual(this, logical);
}

QSize SwitchToggle::sizeHint() const {
  const QFontMetrics metrics(font());
  // When the font's line is not taller than the track, the extra 4 leaves 2 pixels above and below
  // it for the focus ring drawn outside the track.
  return {metrics.horizontalAdvance(text()) + kSwitchGap + kSwitchWidth,
          std::max(metrics.height(), kSwitchHeight) + 4};
}

QSize SwitchToggle::minimumSizeHint() const {
  // The text may shrink to nothing; paintEvent elides it.
  return {kSwitchGap + kSwitchWidth, sizeHint().height()};
}

void SwitchToggle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPalette& colours = palette();

  // The text takes everything left of the gap and track (clamped at zero), on the side opposite
  // the track after the flip.
  const QRect textArea =
      visual(this, QRect(0, 0, std::max(0, width() - kSwitchWidth - kSwitchGap), height()));
  painter.setPen(style::colour(style::Colour::primary, colours));
  const QString shown = QFontMetrics(font()).elidedText(text(), Qt::ElideRight, textArea.width());
  painter.drawText(style::centredTextBox(font(), textArea, shown),
                   int(Qt::AlignVCenter | Qt::AlignLeading), shown);

  // Radius is half the height, which gives fully round ends.
  const QRectF track = QRectF(switchRect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const double radius = track.height() / 2;
  painter.setPen(Qt::NoPen);
  painter.setBrush(isChecked() ? style::colour(style::Colour::tint, colours)
                               : style::colour(style::Colour::primary, colours, 0.18));
  painter.drawRoundedRect(track, radius, radius);

  // The knob sits at the trailing end while on (the leading end in right-to-left).
  const double knob = track.height() - 3;
  // On in left-to-right, or off in right-to-left, puts the knob at the right.
  const bool atRight = isChecked() != (layoutDirection() == Qt::RightToLeft);
  const double x = atRight ? track.right() - 1.5 - knob : track.left() + 1.5;
  painter.setBrush(style::colour(style::Colour::white, colours));
  painter.setPen(QPen(style::colour(style::Colour::black, colours, 0.15), 0.5));
  painter.drawEllipse(QRectF(x, track.top() + 1.5, knob, knob));

  // The ring lies one pixel outside the track.
  if (showsFocus(this)) {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(style::colour(style::Colour::tint, colours, 0.5), 2));
    painter.drawRoundedRect(track.adjusted(-1, -1, 1, 1), radius + 1, radius + 1);
  }
}

// --- SegmentedPicker

class SegmentedPicker::Segment : public ShownStateButton {
 public:
  explicit Segment(QWidget* parent) : ShownStateButton(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

  QSize sizeHint() const override {
    // Text plus 10 pixels on each side; 20 tall, to fit inside the picker's margins.
    return {QFontMetrics(font()).horizontalAdvance(text()) + 2 * kSegmentPadding,
            kSegmentHeight - 2};
  }
  QSize minimumSizeHint() const override { return {2 * kSegmentPadding, kSegmentHeight - 2}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colours = palette();
    // Only the selected segment draws a pill; the others let the picker's background show through.
    if (isChecked()) {
      const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
      painter.setPen(QPen(style::colour(style::Colour::black, colours, 0.12), 0.5));
      painter.setBrush(colours.color(QPalette::Active, QPalette::Base));
      painter.drawRoundedRect(pill, 4, 4);
    }
    if (showsFocus(this)) {
      painter.setBrush(Qt::NoBrush);
      painter.setPen(QPen(style::colour(style::Colour::tint, colours, 0.6), 1.5));
      painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
    painter.setPen(style::colour(style::Colour::primary, colours));
    // The title keeps 4 pixels from each side and is elided to fit.
    const QRect area = rect().adjusted(4, 0, -4, 0);
    const QString shown = QFontMetrics(font()).elidedText(text(), Qt::ElideRight, area.width());
    painter.drawText(style::centredTextBox(font(), area, shown), Qt::AlignCenter, shown);
  }
};

SegmentedPicker::SegmentedPicker(QWidget* parent) : QWidget(parent) {
  setFont(style::font(style::TextStyle::body));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(1, 1, 1, 1);
  row_->setSpacing(0);
}

void SegmentedPicker::setSegments(const QStringList& titles) {
  // The buttons are rebuilt only when the count changes, so repeated calls with as many titles
  // keep the same buttons, and keyboard focus with them.
  if (int(titles.size()) != count()) {
    for (QAbstractButton* segment : segments_) delete segment;
    segments_.clear();
    for (int i = 0; i < int(titles.size()); ++i) {
      auto* segment = new Segment(this);
      // Each segment captures its own index, so onPick receives the position in titles.
      connect(segment, &QAbstractButton::clicked, this, [this, i] {
        if (onPick) onPick(i);
      });
      row_->addWidget(segment, 1);
      segments_.push_back(segment);
    }
    // Reapplies the remembered selection to the new buttons, or clears it if it no longer fits: a
    // selection of 3 with two new titles becomes -1.
    setSelectedIndex(selected_ < count() ? selected_ : -1);
  }
  // titles and segments_ have the same size at this point.
  for (int i = 0; i < count(); ++i) {
    segments_[std::size_t(i)]->setText(titles[i]);
  }
}

void SegmentedPicker::setSelectedIndex(int index) {
  // Any index outside 0 to count minus 1, -1 included, means no selection; for example, 5 with
  // three segments selects nothing.
  selected_ = index >= 0 && index < count() ? index : -1;
  for (int i = 0; i < count(); ++i) segments_[std::size_t(i)]->setChecked(i == selected_);
  // The picker repaints because its dividers depend on selected_.
  update();
}

void SegmentedPicker::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPalette& colours = palette();
  painter.setPen(Qt::NoPen);
  // The shared background behind all the segments.
  painter.setBrush(style::colour(style::Colour::primary, colours, 0.08));
  painter.drawRoundedRect(QRectF(rect()), 5, 5);
  // A divider between two segments unless one of them is the selected one.
  painter.setPen(QPen(style::colour(style::Colour::quaternary, colours), 1));
  // With three segments and the middle one selected, i 1 and i 2 both touch it, so no divider is
  // drawn; with the first selected, only the divider at i 2 remains.
  for (int i = 1; i < count(); ++i) {
    if (i == selected_ || i - 1 == selected_) continue;
    // The leading edge of whichever of the two is on the right (the order flips right to left).
    const double x = std::max(segments_[std::size_t(i - 1)]->geometry().left(),
                              segments_[std::size_t(i)]->geometry().left());
    painter.drawLine(QPointF(x, 5), QPointF(x, height() - 5));
  }
}

// --- ColorSwatch

ColorSwatch::ColorSwatch(const QColor& fill, QWidget* parent)
    : ShownStateButton(parent), fill_(fill) {
  // A fixed square that the circle fills.
  setFixedSize(kDiameter, kDiameter);
  // Tab focus only: a mouse click does not take the focus.
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (onPick) onPick();
  });
}

bool ColorSwatch::hitButton(const QPoint& position) const {
  const QPointF centre = QRectF(rect()).center();
  const double dx = position.x() + 0.5 - centre.x();
  const double dy = position.y() + 0.5 - centre.y();
  return std::hypot(dx, dy) <= kDiameter / 2.0;
}

void ColorSwatch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF circle(0, 0, kDiameter, kDiameter);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill_);
  painter.drawEllipse(circle);
  // The ring lies inside the circle's edge.
  const double ring = isChecked() ? 2.5 : 1.0;
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(isChecked() ? style::colour(style::Colour::tint, palette())
                                  : style::colour(style::Colour::quaternary, palette()),
                      ring));
  painter.drawEllipse(circle.adjusted(ring / 2, ring / 2, -ring / 2, -ring / 2));
  if (showsFocus(this)) {
    painter.setPen(QPen(style::colour(style::Colour::tint, palette(), 0.5), 1));
    // The focus ring sits 4 pixels inside the edge, within the selection ring.
    painter.drawEllipse(circle.adjusted(4, 4, -4, -4));
  }
}

// --- SelectableRow

SelectableRow::SelectableRow(std::string_view symbolName, QWidget* parent)
    : ShownStateButton(parent), symbolName_(symbolName) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::StrongFocus);
  auto* row = new QHBoxLayout(this);
  // 5 pixels above and below the row's content give its height.
  row->setContentsMargins(0, kRowPadding, 0, kRowPadding);
  row->setSpacing(kRowSpacing);
  symbol_ = new QLabel(this);
  symbol_->setFixedSize(kSymbolFrameWidth, kSymbolFrameHeight);
  symbol_->setAlignment(Qt::AlignCenter);
  title_ = new QLabel(this);
  title_->setTextFormat(Qt::PlainText);
  title_->setFont(style::font(style::TextStyle::body));
  checkmark_ = new QLabel(this);
  checkmark_->setFixedSize(kSymbolFrameWidth, kSymbolFrameHeight);
  checkmark_->setAlignment(Qt::AlignCenter);
  for (QLabel* label : {symbol_, title_, checkmark_}) {
    // The whole row is the button.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  row->addWidget(symbol_);
  row->addWidget(title_);
  row->addStretch(1);
  row->addWidget(checkmark_);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (onPick) onPick();
  });
  // Also draws the symbols for the first time: the symbol's pixmap is still null, so setSelected
  // redraws.
  setSelected(false);
}

void SelectableRow::setTitle(const QString& title) {
  // title() reads back this label.
  title_->setText(title);
  // Also the row's accessible name.
  setText(title);
}

QString SelectableRow::title() const { return title_->text(); }

void SelectableRow::setSelected(bool selected) {
  // The symbols are drawn anew only when their colour changes: the sheet redraws often.
  const bool redraw = selected != isChecked() || symbol_->pixmap().isNull();
  setChecked(selected);
  // The checkmark's pixmap is always drawn; only its visibility follows the selection.
  checkmark_->setVisible(selected);
  if (redraw) redrawSymbols();
}

QSize SelectableRow::sizeHint() const {
  // The layout set in the constructor gives the hint: symbol, title, stretch and checkmark plus
  // the vertical padding.
  const QSize inner = layout()->sizeHint();
  return {inner.width(), inner.height()};
}

void SelectableRow::paintEvent(QPaintEvent*) {
  // Only the focus ring is painted here; the child labels draw everything else.
  if (!showsFocus(this)) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(style::colour(style::Colour::tint, palette(), 0.5), 1.5));
  painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
}

void SelectableRow::changeEvent(QEvent* event) {
  // The symbols' colours come from the palette, so they are drawn again when it changes.
  if (event->type() == QEvent::PaletteChange) redrawSymbols();
  ShownStateButton::changeEvent(event);
}

void SelectableRow::redrawSymbols() {
  const QPalette& colours = palette();
  const qreal ratio = devicePixelRatioF();
  // The symbol is tinted when selected and secondary otherwise; the checkmark is always tinted.
  symbol_->setPixmap(style::symbolPixmap(
      symbolName_, kSymbolPixels,
      style::colour(isChecked() ? style::Colour::tint : style::Colour::secondary, colours), ratio));
  checkmark_->setPixmap(style::symbolPixmap("checkmark", kSymbolPixels,
                                            style::colour(style::Colour::tint, colours), ratio));
}

}  // namespace orvanta
