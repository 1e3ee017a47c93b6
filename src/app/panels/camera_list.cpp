/*
 * Builds the camera picker's content from the model's display state. Without a state it shows a
 * label; with one it shows front and back groups of RowButton rows, a divider and a switch-camera
 * row. refresh compares a snapshot of the devices and selection with the one last built, and
 * rebuilds the whole content widget only when they differ. Each row's click calls the model and
 * then closes the picker through the view-state owner. RowButton lays out and paints its own
 * symbol, cut text, checkmark and focus frame, mirrored in right-to-left layouts.
 */
#include "app/panels/camera_list.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

#include "app/panels/view_parts.h"
#include "app/views/style.h"

namespace orvanta {

namespace {

constexpr int kRowPadding = 3;   // above and below a row
constexpr int kRowSpacing = 6;   // between a row's pieces
constexpr int kMarkGap = 8;      // the least space before the checkmark
constexpr int kSymbolSize = 16;  // a row's leading symbol
constexpr int kMarkSize = 12;    // the checkmark, at the caption's size

}  // namespace

// ---- RowButton --------------------------------------------------------------------------------

RowButton::RowButton(const QString& text, std::string symbol, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)) {
  setText(text);
  setFocusPolicy(Qt::StrongFocus);
  // Rows take the width they are given and keep the height of their hint.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void RowButton::setMarked(bool marked) {
  // Repaints only when the mark actually changes.
  if (marked == marked_) return;
  marked_ = marked;
  update();
}

QRect RowButton::textRect() const {
  int leading = 0;
  // Without a symbol the text starts at the leading edge.
  if (!symbol_.empty()) leading = kSymbolSize + kRowSpacing;
  const int trailing = kMarkGap + kMarkSize;
  const QRect area = rect().adjusted(0, kRowPadding, 0, -kRowPadding);
  // The rectangle is built left to right and mirrored by visualRect, so symbol and text swap sides
  // in right-to-left layouts. Example: a row 200 wide with a symbol has leading 22 and trailing
  // 20, which leaves a text width of 158.
  return QStyle::visualRect(layoutDirection(), rect(),
                            QRect(area.left() + leading, area.top(),
                                  std::max(0, area.width() - leading - trailing), area.height()));
}

QString RowButton::shownText() const {
  // Cut at the end with an ellipsis to fit textRect; paintEvent draws this same string.
  return QFontMetrics(font()).elidedText(text(), Qt::ElideRight, textRect().width());
}

QSize RowButton::sizeHint() const {
  const QFontMetrics metrics(font());
  // A long title adds at most 320 pixels, so one long camera name cannot widen the whole picker.
  // Room for the checkmark is reserved even on unmarked rows, which keeps texts aligned.
  int width = std::min(metrics.horizontalAdvance(text()), 320) + kMarkGap + kMarkSize;
  if (!symbol_.empty()) width += kSymbolSize + kRowSpacing;
  // The row is at least as tall as the symbol plus padding: with a 13-pixel font line it is 16 + 6
  // = 22 high.
  const int height = std::max(metrics.height(), kSymbolSize) + 2 * kRowPadding;
  return {width, height};
}

QSize RowButton::minimumSizeHint() const {
  const QFontMetrics metrics(font());
  // Room for two letters and an ellipsis, so a squeezed row still shows the start of its text.
  return {metrics.horizontalAdvance(QStringLiteral("MM\u2026")) + kMarkGap + kMarkSize,
          sizeHint().height()};
}

void RowButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPalette base = QApplication::palette(this);
  if (!isEnabled()) painter.setOpacity(0.45);
  // A pressed row gets a faint fill behind everything else.
  if (isDown()) painter.fillRect(rect(), style::colour(style::Colour::quaternary, base));
  const QRect area = rect().adjusted(0, kRowPadding, 0, -kRowPadding);
  const qreal ratio = devicePixelRatioF();
  if (!symbol_.empty()) {
    const QRect box = QStyle::visualRect(
        layoutDirection(), rect(),
        QRect(area.left(), area.center().y() - kSymbolSize / 2, kSymbolSize, kSymbolSize));
    painter.drawPixmap(box.topLeft(),
                       style::symbolPixmap(symbol_, kSymbolSize,
                                           style::colour(style::Colour::primary, base), ratio));
  }
  painter.setPen(style::colour(style::Colour::primary, base));
  painter.setFont(font());
  painter.drawText(style::centredTextBox(font(), textRect(), shownText()),
                   Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
  if (marked_) {
    const QRect box =
        QStyle::visualRect(layoutDirection(), rect(),
                           QRect(area.right() - kMarkSize + 1, area.center().y() - kMarkSize / 2,
                                 kMarkSize, kMarkSize));
    painter.drawPixmap(box.topLeft(),
                       style::symbolPixmap("checkmark", kMarkSize,
                                           style::colour(style::Colour::tint, base), ratio));
  }
  if (hasFocus()) {
    // The focus frame uses the tint at half strength and is inset by one pixel, so its right and
    // bottom lines fall inside the widget.
    painter.setPen(style::colour(style::Colour::tint, base, 0.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
}

// ---- CameraList -------------------------------------------------------------------------------

CameraList::CameraList(std::shared_ptr<AppModel> model, ViewStateOwner& states, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), states_(states) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  // built_ is still empty, so this first refresh always builds the content.
  refresh();
}

void CameraList::refresh() {
  Shown shown;
  if (const std::optional<StreamState> state = model_->displayState()) {
    shown.hasState = true;
    shown.devices = state->devices;
    shown.selected = state->selectedDeviceID;
  }
  // An identical snapshot keeps the existing rows, and with them any focus or pressed state.
  if (built_ && *built_ == shown) return;
  rebuild(shown);
}

void CameraList::closePicker() { states_.setShowCameraPicker(false); }

void CameraList::addGroup(QVBoxLayout* layout, const Shown& shown, const char* position,
                          const char* headingKey, QLabel*& heading) {
  std::vector<const CameraInfo*> cameras;
  for (const CameraInfo& camera : shown.devices) {
    // A camera joins a group only when its position string matches exactly; any other position
    // appears in neither group.
    if (camera.position == position) cameras.push_back(&camera);
  }
  // An empty group adds no heading and no rows, and its heading pointer stays null.
  if (cameras.empty()) return;
  auto* group = new QVBoxLayout;
  group->setSpacing(2);
  group->addSpacing(4);
  heading = makeLabel(localizedQString(headingKey), style::TextStyle::caption2,
                      style::Weight::semibold, style::Colour::secondary);
  group->addWidget(heading);
  group->addSpacing(2);
  for (const CameraInfo* camera : cameras) {
    auto* row = new RowButton(displayText(camera->name));
    row->setObjectName(QString::fromStdString(camera->id));
    row->setMarked(camera->id == shown.selected);
    // The id is captured by value, so the handler does not refer into the snapshot that built it.
    connect(row, &QAbstractButton::clicked, this, [this, id = camera->id] {
      model_->selectDevice(id);
      closePicker();
    });
    group->addWidget(row);
    rows_.push_back(row);
  }
  layout->addLayout(group);
}

void CameraList::rebuild(const Shown& shown) {
  // The old rows may be in the middle of handling their own click: they go once it returns.
  if (content_) {
    // Hidden and taken out of the layout now, so the new content lays out alone while the old
    // widget waits for deleteLater.
    content_->hide();
    layout_->removeWidget(content_);
    content_->deleteLater();
  }
  // The accessors' pointers are cleared before rebuilding, so none of them point at widgets
  // awaiting deletion.
  none_ = nullptr;
  frontHeading_ = nullptr;
  backHeading_ = nullptr;
  rows_.clear();
  switch_ = nullptr;

  auto* content = new QWidget(this);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  // No display state: only the none text, and no switch button.
  if (!shown.hasState) {
    none_ = makeLabel(localizedQString("mac.camera.none"), style::TextStyle::footnote,
                      style::Weight::regular, style::Colour::secondary);
    layout->addWidget(none_);
  } else {
    addGroup(layout, shown, "front", "camera.position.front", frontHeading_);
    addGroup(layout, shown, "back", "camera.position.back", backHeading_);
    layout->addSpacing(4);
    layout->addWidget(makeDivider(Qt::Horizontal));
    layout->addSpacing(4);
    switch_ = new RowButton(localizedQString("mac.action.switch_camera"),
                            "arrow.triangle.2.circlepath.camera");
    connect(switch_, &QAbstractButton::clicked, this, [this] {
      model_->switchCamera();
      closePicker();
    });
    layout->addWidget(switch_);
  }
  layout_->addWidget(content);
  content_ = content;
  // Remembered so that the next refresh can skip an identical rebuild.
  built_ = shown;
}

}  // namespace orvanta
