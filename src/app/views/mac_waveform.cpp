#include "app/views/mac_waveform.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include "app/views/style.h"
#include "platform/dispatch_check.h"

namespace orvanta {

void MacWaveform::appendSample(double now) {
  double shaped = 0;
  if (!muted && level > 0) {  // a negative level or one that is not a number counts as silence
    shaped = std::min(static_cast<double>(level) / 0.42, 1.0);
  }
  samples_.push_back({now, static_cast<float>(std::pow(shaped, 0.8))});
  // Samples are in time order, so only a prefix is ever old enough to go; the new one never is.
  const double cutoff = now - windowSeconds - 1.0;
  const auto firstKept = std::find_if(samples_.begin(), samples_.end(),
                                      [cutoff](const Sample& s) { return s.t > cutoff; });
  samples_.erase(samples_.begin(), firstKept);
}

std::vector<MacWaveform::Bar> MacWaveform::draw(double w, double h, double now) const {
  std::vector<Bar> bars;
  if (!(w > 2) || !(h > 2) || samples_.size() < 2) return bars;
  const double slot = barW + gap;
  const double pixelsPerSecond = w / windowSeconds;
  const double slotSeconds = slot / pixelsPerSecond;
  if (!(slotSeconds > 0)) return bars;

  // Each slot of time keeps the peak of its samples.
  std::map<std::int64_t, float> buckets;
  for (const Sample& s : samples_) {
    const auto b = static_cast<std::int64_t>(std::floor(s.t / slotSeconds));
    auto [it, inserted] = buckets.try_emplace(b, 0.0f);
    it->second = std::max(it->second, s.v);
  }

  const auto nowBucket = static_cast<std::int64_t>(std::floor(now / slotSeconds));
  const auto barCount = static_cast<std::int64_t>(w / slot) + 2;
  for (std::int64_t i = 0; i < barCount; ++i) {
    const std::int64_t b = nowBucket - i;
    const auto it = buckets.find(b);
    if (it == buckets.end()) continue;
    const double x = w - (now - static_cast<double>(b + 1) * slotSeconds) * pixelsPerSecond - barW;
    if (x <= -slot) break;  // the rest lie left of the view
    const double peak = std::clamp(static_cast<double>(it->second), 0.0, 1.0);
    const double amplitude = std::max(peak * (h / 2 - 2), minimumAmplitude);
    bars.push_back({x, h / 2 - amplitude, barW, 2 * amplitude, barW / 2});
  }
  return bars;
}

MacWaveform::Tone MacWaveform::tone() const {
  if (muted) return Tone::muted;
  if (recording) return Tone::recording;
  return Tone::idle;
}

MacWaveformView::MacWaveformView(dispatch::QueuePtr mainQueue, const dispatch::Clock& clock,
                                 QWidget* parent)
    : QWidget(parent), mainQueue_(std::move(mainQueue)), clock_(clock) {}

MacWaveformView::~MacWaveformView() { stopTicking(); }

void MacWaveformView::setLevel(float level) { waveform_.level = level; }

void MacWaveformView::setMuted(bool muted) {
  if (waveform_.muted == muted) return;
  waveform_.muted = muted;
  update();
}

void MacWaveformView::setRecording(bool recording) {
  if (waveform_.recording == recording) return;
  waveform_.recording = recording;
  update();
}

QSize MacWaveformView::sizeHint() const { return {240, 56}; }

void MacWaveformView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  startTicking();
}

void MacWaveformView::hideEvent(QHideEvent* event) {
  stopTicking();
  QWidget::hideEvent(event);
}

void MacWaveformView::startTicking() {
  if (tick_) return;
  const auto period = dispatch::seconds(MacWaveform::tickSeconds);
  // The view is confined to the main queue, as is the timer's handler; the timer is cancelled
  // there before the view goes.
  tick_ = mainQueue_->schedule(period, period, [this] {
    ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
    waveform_.appendSample(clock_.nowSeconds());
    update();
  });
}

void MacWaveformView::stopTicking() {
  if (!tick_) return;
  tick_->cancel();
  tick_.reset();
}

void MacWaveformView::paintEvent(QPaintEvent*) {
  const auto bars = waveform_.draw(width(), height(), clock_.nowSeconds());
  if (bars.empty()) return;
  QColor fill;
  switch (waveform_.tone()) {
    case MacWaveform::Tone::muted:
      fill = style::colour(style::Colour::secondary, palette(), 0.3);
      break;
    case MacWaveform::Tone::recording:
      fill = style::colour(style::Colour::red, palette(), 0.9);
      break;
    case MacWaveform::Tone::idle:
      fill = style::colour(style::Colour::secondary, palette(), 0.55);
      break;
  }
  const double ratio = devicePixelRatioF();
  const QSize pixels(int(std::ceil(width() * ratio)), int(std::ceil(height() * ratio)));
  if (picture_.size() != pixels) {
    picture_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
  }
  picture_.setDevicePixelRatio(ratio);
  picture_.fill(Qt::transparent);
  QPainter painter(this);
  if (bars_.paint(picture_, bars, fill, ratio)) {
    painter.drawImage(QPointF(0, 0), picture_);
  } else {
    paintWithEngine(painter, bars, fill);
  }
}

void MacWaveformView::paintWithEngine(QPainter& painter, const std::vector<MacWaveform::Bar>& bars,
                                      const QColor& fill) {
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  const auto drawBar = [&painter](const MacWaveform::Bar& bar) {
    painter.drawRoundedRect(QRectF(bar.x, bar.y, bar.width, bar.height), bar.cornerRadius,
                            bar.cornerRadius);
  };

  // Qt's raster engine hands a fill of more than about 96 spans to its thread pool and waits
  // for it: for a bar a pixel or two wide the hand-over costs many times the fill. A bar covers
  // at most three spans a row, so a bar taller than kRowsPerFill device rows is drawn band by
  // band, each band clipped to at most that many rows. The clip cuts along whole rows: the
  // pixels are the same.
  const double ratio = devicePixelRatioF();
  std::vector<const MacWaveform::Bar*> tall;
  for (const MacWaveform::Bar& bar : bars) {
    if (bar.height * ratio + 2 <= kRowsPerFill) {
      drawBar(bar);
    } else {
      tall.push_back(&bar);
    }
  }
  if (tall.empty()) return;
  const int bands = std::max(1, int(std::ceil(height() * ratio / kRowsPerFill)));
  for (int band = 0; band < bands; ++band) {
    const int top = height() * band / bands;
    const int bottom = height() * (band + 1) / bands;
    painter.setClipRect(QRect(0, top, width(), bottom - top));
    for (const MacWaveform::Bar* bar : tall) {
      if (bar->y < bottom && bar->y + bar->height > top) drawBar(*bar);
    }
  }
}

}  // namespace orvanta
