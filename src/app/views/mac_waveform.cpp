#include "app/views/mac_waveform.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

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

  // Each slot of time keeps the peak of its samples. The samples come in time order, so their
  // slots do too: one pass gathers them in order (a clock that went back is put in order after).
  struct Bucket {
    std::int64_t number;
    float peak;
  };
  std::vector<Bucket> buckets;
  buckets.reserve(samples_.size());
  bool ordered = true;
  for (const Sample& s : samples_) {
    const auto b = static_cast<std::int64_t>(std::floor(s.t / slotSeconds));
    if (!buckets.empty() && buckets.back().number == b) {
      buckets.back().peak = std::max(buckets.back().peak, s.v);
      continue;
    }
    ordered = ordered && (buckets.empty() || buckets.back().number < b);
    buckets.push_back({b, std::max(0.0f, s.v)});
  }
  if (!ordered) {
    std::stable_sort(buckets.begin(), buckets.end(),
                     [](const Bucket& a, const Bucket& b) { return a.number < b.number; });
    std::vector<Bucket> merged;
    for (const Bucket& bucket : buckets) {
      if (!merged.empty() && merged.back().number == bucket.number) {
        merged.back().peak = std::max(merged.back().peak, bucket.peak);
      } else {
        merged.push_back(bucket);
      }
    }
    buckets = std::move(merged);
  }

  const auto nowBucket = static_cast<std::int64_t>(std::floor(now / slotSeconds));
  const auto barCount = static_cast<std::int64_t>(w / slot) + 2;
  // Newest first: walk the buckets from the end alongside the slots.
  auto it = buckets.rbegin();
  for (std::int64_t i = 0; i < barCount; ++i) {
    const std::int64_t b = nowBucket - i;
    while (it != buckets.rend() && it->number > b) ++it;
    if (it == buckets.rend()) break;
    if (it->number != b) continue;
    const double x = w - (now - static_cast<double>(b + 1) * slotSeconds) * pixelsPerSecond - barW;
    if (x <= -slot) break;  // the rest lie left of the view
    const double peak = std::clamp(static_cast<double>(it->peak), 0.0, 1.0);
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
  // Shown anew, it is drawn whole.
  lastBand_ = rect();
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
    const double now = clock_.nowSeconds();
    waveform_.appendSample(now);
    // The bars move on across the whole width, but only between the highest and the lowest
    // bar: the rows they cover now, and those they covered at the last tick (so that rows a bar
    // leaves are cleared, whatever made it go), are all that change. A silent waveform is a row
    // of dots a few rows high.
    const QRect band = barsBand(waveform_.draw(width(), height(), now));
    update(band.united(lastBand_));
    lastBand_ = band;
  });
}

QRect MacWaveformView::barsBand(const std::vector<MacWaveform::Bar>& bars) const {
  if (bars.empty()) return {};
  double top = height(), bottom = 0;
  for (const MacWaveform::Bar& bar : bars) {
    top = std::min(top, bar.y);
    bottom = std::max(bottom, bar.y + bar.height);
  }
  // Whole rows, and one more each side for the edges' antialiasing at any pixel ratio.
  const int first = std::max(0, int(std::floor(top)) - 1);
  const int end = std::min(height(), int(std::ceil(bottom)) + 1);
  return end > first ? QRect(0, first, width(), end - first) : QRect();
}

void MacWaveformView::stopTicking() {
  if (!tick_) return;
  tick_->cancel();
  tick_.reset();
}

void MacWaveformView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  paintPart(painter, event->rect());
}

void MacWaveformView::paintPart(QPainter& painter, const QRect& repainted) {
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
  // Only the part being repainted is cleared and shown: the bars outside it may land on what an
  // earlier picture left there, which is cleared before it is ever shown.
  const QRect area = repainted & rect();
  if (area.isEmpty()) return;
  const QRect part =
      QRect(QPoint(int(std::floor(area.left() * ratio)), int(std::floor(area.top() * ratio))),
            QPoint(int(std::ceil((area.right() + 1) * ratio)) - 1,
                   int(std::ceil((area.bottom() + 1) * ratio)) - 1)) &
      picture_.rect();
  const qsizetype rowBytes = qsizetype(part.width()) * 4;
  for (int y = part.top(); y <= part.bottom(); ++y) {
    std::memset(picture_.scanLine(y) + qsizetype(part.left()) * 4, 0, std::size_t(rowBytes));
  }
  if (bars_.paint(picture_, bars, fill, ratio)) {
    painter.drawImage(QRectF(part.left() / ratio, part.top() / ratio, part.width() / ratio,
                             part.height() / ratio),
                      picture_, QRectF(part));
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
