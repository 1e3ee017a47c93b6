/*
 * Implements the popover frame, the picker row and the picker list. The popover holds one content
 * widget in a fixed-size layout and places itself under its anchor. The dismissing_ flag is set
 * only around dismiss()'s own hide(), so hideEvent calls the closed-by-itself hook for every other
 * hide. Rows paint a hover background, their text and an optional checkmark, mirrored for the
 * writing direction. The list makes one row per choice and marks at most one.
 */
#include "app/views/popover.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "app/views/control_faces.h"
#include "app/views/style.h"

namespace orvanta {

namespace {

// Space between the anchor's bottom edge and the popover.
constexpr int kGap = 2;

// Row metrics in pixels: padding above and below the content, the least gap between text and
// checkmark, and the checkmark's side.
constexpr int kRowPadding = 3;
constexpr int kRowSpacing = 12;
constexpr int kCheckmark = 13;

}  // namespace

// ---- Popover ----------------------------------------------------------------------------------

Popover::Popover(QWidget* parent) : QFrame(parent, Qt::Popup) {
  setFrameShape(QFrame::StyledPanel);
  setAutoFillBackground(true);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  // With a fixed-size constraint the frame takes exactly its layout's size hint, so adjustSize()
  // in place() fits it to the content.
  layout_->setSizeConstraint(QLayout::SetFixedSize);
}

void Popover::setContent(QWidget* content) {
  if (content_ != nullptr) {
    layout_->removeWidget(content_);
    // Deferred deletion, so a content whose own signal led here is not destroyed while it is still
    // running.
    content_->deleteLater();
  }
  content_ = content;
  if (content_ != nullptr) layout_->addWidget(content_);
}

void Popover::showBelow(QWidget* anchor) {
  anchor_ = anchor;
  // The popover follows the window's writing direction, like the rest of the window.
  setLayoutDirection(anchor != nullptr ? anchor->layoutDirection() : layoutDirection());
  place();
  if (!isVisible()) show();
}

void Popover::place() {
  if (anchor_ == nullptr) return;
  // Sizes the frame first, so width() and height() below are current for centring and clamping.
  adjustSize();
  const QPoint below = anchor_->mapToGlobal(QPoint(anchor_->width() / 2, anchor_->height()));
  // Centred under the anchor: an anchor 100 px wide at global x 500 gives below.x 550, and a 200
  // px popover starts at 450.
  QPoint at(below.x() - width() / 2, below.y() + kGap);
  if (const QScreen* screen = anchor_->screen()) {
    const QRect room = screen->availableGeometry();
    // The max keeps the clamp's upper bound from falling below its lower bound when the popover is
    // wider or taller than the screen's free area; the popover then sticks to the left or top
    // edge.
    at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() - width())));
    at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() - height())));
  }
  move(at);
}

void Popover::dismiss() {
  if (!isVisible()) return;
  // The flag is only true during this hide(), which is how hideEvent tells this close from the
  // others.
  dismissing_ = true;
  hide();
  dismissing_ = false;
}

void Popover::mousePressEvent(QMouseEvent* event) {
  // A press on the anchor closes the popover and ends there: passed on, it would click the
  // anchor, whose action opens the popover again.
  if (anchor_ != nullptr && !rect().contains(event->position().toPoint())) {
    const QPoint onAnchor = anchor_->mapFromGlobal(event->globalPosition().toPoint());
    // The press is outside the popover. Qt does not replay the closing press when the attribute is
    // set, so it is set only for a press on the anchor; a press anywhere else is cleared to reach
    // whatever lies under it.
    setAttribute(Qt::WA_NoMouseReplay, anchor_->rect().contains(onAnchor));
  }
  QFrame::mousePressEvent(event);
}

void Popover::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  // Any hide other than dismiss() calls the hook, such as a press outside or Escape.
  if (!dismissing_ && closedByItself_) closedByItself_();
}

// ---- PickerRow --------------------------------------------------------------------------------

PickerRow::PickerRow(const QString& text, QWidget* parent) : QAbstractButton(parent) {
  setText(text);
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void PickerRow::setMarked(bool marked) {
  if (marked_ == marked) return;
  marked_ = marked;
  update();
}

QSize PickerRow::sizeHint() const {
  const QFontMetrics metrics(font());
  // With text 60 px wide and a font 16 px high, this gives 60 + 12 + 13 = 85 by max(16, 13) + 6 =
  // 22.
  return {metrics.horizontalAdvance(text()) + kRowSpacing + kCheckmark,
          std::max(metrics.height(), kCheckmark) + 2 * kRowPadding};
}

void PickerRow::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void PickerRow::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void PickerRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (hovered_ || isDown()) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(style::colour(style::Colour::quaternary, palette()));
    painter.drawRoundedRect(QRectF(rect()).adjusted(-4, 0, 4, 0), 4, 4);
  }
  // Leading text, trailing checkmark, in the row's own writing direction.
  const QRect text = QStyle::visualRect(layoutDirection(), rect(),
                                        QRect(0, 0, width() - kRowSpacing - kCheckmark, height()));
  const QRect mark = QStyle::visualRect(
      layoutDirection(), rect(),
      QRect(width() - kCheckmark, (height() - kCheckmark) / 2, kCheckmark, kCheckmark));
  painter.setPen(style::colour(style::Colour::primary, palette()));
  // The text is fitted to the text rectangle's width, so it never runs into the checkmark's space.
  faces::drawText(painter, text,
                  int(QStyle::visualAlignment(layoutDirection(), Qt::AlignLeft)) | Qt::AlignVCenter,
                  faces::elided(this->text(), font(), text.width()));
  if (marked_) {
    painter.drawPixmap(
        mark.topLeft(),
        style::symbolPixmap("checkmark", kCheckmark,
                            style::colour(style::Colour::primary, palette()), devicePixelRatioF()));
  }
}

// ---- PickerList -------------------------------------------------------------------------------

PickerList::PickerList(std::vector<Choice> choices, int minimumWidth, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(2);
  for (auto& choice : choices) {
    auto* row = new PickerRow(choice.text, this);
    // The choice's callback is moved into the handler, and an empty one makes a click do nothing.
    connect(row, &QAbstractButton::clicked, this, [choose = std::move(choice.choose)] {
      if (choose) choose();
    });
    layout->addWidget(row);
    rows_.push_back(row);
  }
  setMinimumWidth(minimumWidth);
}

void PickerList::setMarked(int index) {
  // Marks only the row equal to index, so an index out of range, such as -1, clears every mark.
  for (std::size_t i = 0; i < rows_.size(); ++i) rows_[i]->setMarked(int(i) == index);
}

}  // namespace orvanta
