/*
 * Builds the overlays of the preview area and lays them over the window's video widget. These are
 * a corner mask, a fixed-size column with the status pill and three effect badges, and the paused
 * notice. refresh() reads the model's display state: it sets the pill's text and dot colour, fills
 * the badges in order, hides the unused ones and shows or hides the notice. Then place() sizes
 * every child from the area's rectangle, mirrored for the writing direction. The video widget is
 * only borrowed: setPreview reparents it beneath the overlays and releasePreview hands it to
 * another parent.
 */
#include "app/views/preview_area.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QVBoxLayout>

#include "app/app_model.h"
#include "app/option_texts.h"
#include "app/views/control_faces.h"
#include "app/views/style.h"
#include "app/views/video_layer_view.h"
#include "support/localization.h"

namespace orvanta {

namespace {

// Alpha of the black backdrop behind the capsules and the notice.
constexpr double kBackdropOpacity = 0.55;
constexpr double kCornerRadius = 10;
// Side of the pill's dot and its gap to the text, in pixels.
constexpr int kDot = 7;
constexpr int kDotSpacing = 5;
constexpr int kColumnMargin = 10;
constexpr int kColumnSpacing = 6;
// Notice metrics: symbol side, gap between symbol and text, and padding; kNoticeOpacity is the
// alpha of its white symbol and text.
constexpr int kNoticeSymbol = 22;
constexpr int kNoticeSpacing = 6;
constexpr int kNoticePaddingX = 14;
constexpr int kNoticePaddingY = 10;
constexpr double kNoticeOpacity = 0.85;

// Converts the UTF-8 localized texts and titles for Qt.
QString qtText(const std::string& text) { return QString::fromStdString(text); }

// Paints the window's background over the picture's corners, outside a rounded rectangle, so the
// picture looks clipped to it; transparent to the mouse. It paints with every picture the preview
// shows: the outline is worked out once per size.
class RoundedCorners : public QWidget {
 public:
  explicit RoundedCorners(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // The path is rebuilt only when the size changes: the widget's rectangle minus the rounded
    // rectangle, which leaves four corner slivers.
    if (outlineSize_ != size()) {
      QPainterPath outside;
      outside.addRect(rect());
      QPainterPath inside;
      inside.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
      outline_ = outside.subtracted(inside);
      outlineSize_ = size();
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Filled in the window's background colour, so the slivers hide the picture's square corners.
    painter.fillPath(outline_, palette().color(QPalette::Window));
  }

 private:
  QPainterPath outline_;
  QSize outlineSize_;
};

}  // namespace

// ---- Capsule ----------------------------------------------------------------------------------

Capsule::Capsule(Look look, QWidget* parent) : QWidget(parent), look_(look) {
  // Clicks pass through to the picture below.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFont(style::font(style::TextStyle::caption, style::Weight::medium));
}

void Capsule::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  // A new text changes sizeHint, so the column's layout must size the capsule again.
  updateGeometry();
  update();
}

void Capsule::setDotColour(const QColor& colour) {
  dotColour_ = colour;
  update();
}

QSize Capsule::sizeHint() const {
  const QFontMetrics metrics(font());
  int width = metrics.horizontalAdvance(text_) + 2 * look_.paddingX;
  if (look_.dot) width += kDot + kDotSpacing;
  // For the pill with text 50 px wide and a font 15 px high: 50 + 20 + 7 + 5 = 82 by max(15, 7) +
  // 10 = 25.
  return {width, std::max(metrics.height(), kDot) + 2 * look_.paddingY};
}

void Capsule::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(style::colour(style::Colour::black, palette(), kBackdropOpacity));
  const QRectF whole(rect());
  // A radius of half the height makes fully round ends at any width.
  painter.drawRoundedRect(whole, whole.height() / 2.0, whole.height() / 2.0);

  // Dot first, then the text, in the writing direction.
  QRect inner = rect().adjusted(look_.paddingX, look_.paddingY, -look_.paddingX, -look_.paddingY);
  if (look_.dot) {
    const QRect dot = QStyle::visualRect(
        layoutDirection(), inner, QRect(inner.left(), inner.center().y() - kDot / 2, kDot, kDot));
    painter.setBrush(dotColour_);
    painter.drawEllipse(QRectF(dot).adjusted(0, 0, 0, 0));
    // The text keeps the inner rectangle minus the dot and its gap on the leading side; visualRect
    // moves that cut to the right side in right-to-left layouts.
    inner =
        QStyle::visualRect(layoutDirection(), inner, inner.adjusted(kDot + kDotSpacing, 0, 0, 0));
  }
  painter.setPen(style::colour(style::Colour::white, palette(), look_.textOpacity));
  painter.setFont(font());
  faces::drawText(painter, inner, Qt::AlignCenter, text_);
}

// ---- PausedNotice -----------------------------------------------------------------------------

PausedNotice::PausedNotice(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFont(style::font(style::TextStyle::footnote, style::Weight::medium));
}

void PausedNotice::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  updateGeometry();
  update();
}

QSize PausedNotice::sizeHint() const {
  const QFontMetrics metrics(font());
  const QRect text =
      metrics.boundingRect(QRect(0, 0, 400, 1000), Qt::AlignHCenter | Qt::TextWordWrap, text_);
  // Text 300 by 36 px gives max(300, 22) + 28 = 328 wide and 22 + 6 + 36 + 20 = 84 high.
  return {std::max(text.width(), kNoticeSymbol) + 2 * kNoticePaddingX,
          kNoticeSymbol + kNoticeSpacing + text.height() + 2 * kNoticePaddingY};
}

void PausedNotice::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(style::colour(style::Colour::black, palette(), kBackdropOpacity));
  painter.drawRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
  const QColor content = style::colour(style::Colour::white, palette(), kNoticeOpacity);
  const QPixmap symbol =
      style::symbolPixmap("mic.fill", kNoticeSymbol, content, devicePixelRatioF());
  // The symbol is centred horizontally at the top padding, and the text's rectangle below starts
  // one gap under it.
  painter.drawPixmap(QPointF((width() - kNoticeSymbol) / 2.0, kNoticePaddingY), symbol);
  painter.setPen(content);
  painter.setFont(font());
  const QRect text(kNoticePaddingX, kNoticePaddingY + kNoticeSymbol + kNoticeSpacing,
                   width() - 2 * kNoticePaddingX,
                   height() - 2 * kNoticePaddingY - kNoticeSymbol - kNoticeSpacing);
  faces::drawText(painter, text, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text_);
}

// ---- PreviewArea ------------------------------------------------------------------------------

PreviewArea::PreviewArea(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // A minimum of 1 by 1 lets the area shrink to nearly nothing inside the window's layout.
  setMinimumSize(1, 1);
  corners_ = new RoundedCorners(this);
  column_ = new QWidget(this);
  column_->setAttribute(Qt::WA_TransparentForMouseEvents);
  columnLayout_ = new QVBoxLayout(column_);
  columnLayout_->setContentsMargins(kColumnMargin, kColumnMargin, kColumnMargin, kColumnMargin);
  columnLayout_->setSpacing(kColumnSpacing);
  columnLayout_->setSizeConstraint(QLayout::SetFixedSize);
  // Pill look: 10 px by 5 px padding, text at 95% white, with a dot.
  pill_ = new Capsule({10, 5, 0.95, true}, column_);
  // Trailing alignment keeps each capsule flush with the column's trailing edge in either writing
  // direction.
  columnLayout_->addWidget(pill_, 0, Qt::AlignTrailing);
  // Three badges, as many as badgeTitles can return; they are hidden until refresh gives them
  // titles.
  for (int i = 0; i < 3; ++i) {
    auto* badge = new Capsule({10, 4, 0.92, false}, column_);
    badge->hide();
    columnLayout_->addWidget(badge, 0, Qt::AlignTrailing);
    badges_.push_back(badge);
  }
  paused_ = new PausedNotice(this);
  // Set once here, since the text depends only on the language.
  paused_->setText(qtText(localized("mac.status.video_paused")));
  paused_->hide();
  refresh();
}

PreviewArea::~PreviewArea() = default;

void PreviewArea::setPreview(VideoLayerView* preview) {
  preview_ = preview;
  if (preview_ == nullptr) return;
  // Reparented to the area; lower() puts it under the corners, the column and the notice.
  preview_->setParent(this);
  preview_->lower();
  preview_->show();
  place();
}

void PreviewArea::releasePreview(QWidget* parent) {
  if (preview_ == nullptr) return;
  preview_->hide();
  // Reparenting away from the area keeps the widget from being deleted with the area's children.
  preview_->setParent(parent);
  preview_ = nullptr;
}

// The order of the checks below is the badges' order, top to bottom.
std::vector<std::string> PreviewArea::badgeTitles(const std::optional<StreamState>& state) {
  std::vector<std::string> titles;
  if (!state) return titles;
  if (state->avatarOn) titles.push_back(titleOf(EffectKind(EffectKind::avatar)));
  if (state->faceBlurOn) titles.push_back(titleOf(EffectKind(EffectKind::mosaic)));
  if (state->voiceStyleValue() != VoiceStyle::off) {
    titles.push_back(titleOf(EffectKind(EffectKind::voice)));
  }
  return titles;
}

// isHidden reflects only hide() and setVisible(false), so the answer does not depend on whether
// the area itself is on screen.
std::vector<Capsule*> PreviewArea::badges() const {
  std::vector<Capsule*> shown;
  for (Capsule* badge : badges_) {
    if (!badge->isHidden()) shown.push_back(badge);
  }
  return shown;
}

void PreviewArea::refresh() {
  const std::optional<StreamState> state = model_->displayState();
  pill_->setText(
      qtText(localized(state ? "home.status.pill.streaming" : "home.status.pill.waiting")));
  pill_->setDotColour(
      style::colour(state ? style::Colour::green : style::Colour::orange, palette()));
  const std::vector<std::string> titles = badgeTitles(state);
  for (std::size_t i = 0; i < badges_.size(); ++i) {
    // Only badges in use get a new text; the others keep their old text and are hidden.
    if (i < titles.size()) badges_[i]->setText(qtText(titles[i]));
    badges_[i]->setVisible(i < titles.size());
  }
  // The notice needs both a state and its videoPaused flag.
  paused_->setVisible(state && state->videoPaused);
  // Texts and visibility changed the column's and the notice's size hints.
  place();
}

void PreviewArea::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void PreviewArea::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A change of writing direction mirrors where the column and the notice stand.
  if (event->type() == QEvent::LayoutDirectionChange) place();
}

void PreviewArea::place() {
  // The picture fills the whole area.
  if (preview_ != nullptr) preview_->setGeometry(rect());
  // Stacked as made: the corners over the picture, the column over them, the notice on top. No
  // raising here: a raise repaints everything under the widget, picture included.
  corners_->setGeometry(rect());
  // The column and the notice stand in the top-trailing corner, the notice over the column.
  column_->adjustSize();
  const QSize column = column_->sizeHint();
  // Laid out flush right and mirrored in right-to-left layouts: in an area 800 px wide, a column
  // 120 px wide starts at x 680, or at 0 in right-to-left.
  column_->setGeometry(
      QStyle::visualRect(layoutDirection(), rect(),
                         QRect(width() - column.width(), 0, column.width(), column.height())));
  const QSize notice = paused_->sizeHint();
  // Same corner as the column; made later, so it stacks above it.
  paused_->setGeometry(
      QStyle::visualRect(layoutDirection(), rect(),
                         QRect(width() - notice.width(), 0, notice.width(), notice.height())));
}

}  // namespace orvanta
