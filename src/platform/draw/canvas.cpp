#include "platform/draw/canvas.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QString>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvanta::draw {

namespace {

// 72 dots per inch, in dots per metre: font sizes become pixel heights.
constexpr int kDotsPerMeter72 = 2835;

QColor toQColor(const Color& c) {
  auto clamp = [](double v) { return std::clamp(v, 0.0, 1.0); };
  return QColor::fromRgbF(float(clamp(c.red)), float(clamp(c.green)), float(clamp(c.blue)),
                          float(clamp(c.alpha)));
}

QRectF toQRect(const Rect& r) { return QRectF(r.x, r.y, r.width, r.height); }

double degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

// Text needs the application's font machinery, which exists only with a GUI application.
bool canSetText() {
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

}  // namespace

struct Canvas::Impl {
  QImage image;
  QPainter painter;
};

std::unique_ptr<Canvas> Canvas::make(media::PixelBuffer& buffer) {
  std::uint8_t* data = buffer.mutableBaseAddress();
  if (data == nullptr) return nullptr;
  auto impl = std::make_unique<Impl>();
  // BGRA in memory with the fourth byte ignored is Qt's 0xffRRGGBB on a little-endian machine.
  impl->image = QImage(data, buffer.width(), buffer.height(), qsizetype(buffer.bytesPerRow()),
                       QImage::Format_RGB32);
  if (impl->image.isNull()) return nullptr;
  impl->image.setDotsPerMeterX(kDotsPerMeter72);
  impl->image.setDotsPerMeterY(kDotsPerMeter72);
  if (!impl->painter.begin(&impl->image)) return nullptr;
  impl->painter.setRenderHint(QPainter::Antialiasing, true);
  impl->painter.setRenderHint(QPainter::TextAntialiasing, true);
  impl->painter.setPen(Qt::NoPen);
  // Bottom-up coordinates: y = 0 is the last row of the buffer.
  impl->painter.setTransform(QTransform(1, 0, 0, -1, 0, buffer.height()));
  return std::unique_ptr<Canvas>(new Canvas(std::move(impl)));
}

Canvas::Canvas(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Canvas::~Canvas() {
  if (impl_->painter.isActive()) impl_->painter.end();
}

int Canvas::width() const { return impl_->image.width(); }
int Canvas::height() const { return impl_->image.height(); }

void Canvas::translate(double dx, double dy) { impl_->painter.translate(dx, dy); }
void Canvas::scale(double sx, double sy) { impl_->painter.scale(sx, sy); }

void Canvas::fillRect(const Rect& rect, const Color& color) {
  impl_->painter.fillRect(toQRect(rect), toQColor(color));
}

void Canvas::fillEllipse(const Rect& bounds, const Color& color) {
  QPainter& p = impl_->painter;
  p.setPen(Qt::NoPen);
  p.setBrush(toQColor(color));
  p.drawEllipse(toQRect(bounds));
  p.setBrush(Qt::NoBrush);
}

void Canvas::fillRoundedRect(const Rect& rect, double cornerRadius, const Color& color) {
  QPainter& p = impl_->painter;
  const double radius =
      std::max(0.0, std::min(cornerRadius, std::min(rect.width, rect.height) / 2));
  p.setPen(Qt::NoPen);
  p.setBrush(toQColor(color));
  p.drawRoundedRect(toQRect(rect), radius, radius);
  p.setBrush(Qt::NoBrush);
}

void Canvas::strokeArc(double centerX, double centerY, double radius, double startAngle,
                       double endAngle, bool clockwise, double lineWidth, const Color& color) {
  if (radius <= 0 || lineWidth <= 0) return;
  constexpr double twoPi = 2 * std::numbers::pi;
  // The sweep in the drawing's own sense, within one turn.
  double sweep = clockwise ? startAngle - endAngle : endAngle - startAngle;
  sweep = std::fmod(sweep, twoPi);
  if (sweep < 0) sweep += twoPi;
  // Qt measures arc angles with y pointing down; in our y-up coordinates its angle a lands
  // where ours is -a, so both the start and the direction change sign.
  const double qtStart = -degrees(startAngle);
  const double qtSweep = clockwise ? degrees(sweep) : -degrees(sweep);
  const QRectF box(centerX - radius, centerY - radius, 2 * radius, 2 * radius);
  QPainterPath path;
  path.arcMoveTo(box, qtStart);
  path.arcTo(box, qtStart, qtSweep);

  QPainter& p = impl_->painter;
  QPen pen(toQColor(color), lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
  p.setPen(Qt::NoPen);
}

namespace {

QFont badgeFont(double fontSize) {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setWeight(QFont::Bold);
  font.setPointSizeF(fontSize);
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

}  // namespace

std::optional<double> Canvas::textWidth(std::string_view text, double fontSize) const {
  if (!canSetText() || fontSize <= 0) return std::nullopt;
  const QFontMetricsF metrics(badgeFont(fontSize), &impl_->image);
  return metrics.horizontalAdvance(QString::fromUtf8(text.data(), qsizetype(text.size())));
}

bool Canvas::drawText(std::string_view text, double fontSize, double x, double y,
                      const Color& color) {
  if (!canSetText() || fontSize <= 0) return false;
  QPainter& p = impl_->painter;
  p.save();
  p.setFont(badgeFont(fontSize));
  p.setPen(toQColor(color));
  // Glyphs are drawn top-down: flip back locally around the baseline origin.
  p.translate(x, y);
  p.scale(1, -1);
  p.drawText(QPointF(0, 0), QString::fromUtf8(text.data(), qsizetype(text.size())));
  p.restore();
  return true;
}

}  // namespace orvanta::draw
