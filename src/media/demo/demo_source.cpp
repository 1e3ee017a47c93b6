/*
 * Generates the demo picture on the source queue: start posts a repeating timer whose ticks call
 * renderFrame, which takes a buffer from a pool sized to the current frame size and draws colour
 * bars or the avatar, an optional mosaic, a moving banner marker and the branding plate. It then
 * wraps the buffer in a sample stamped with host time and posts it to the main queue for the
 * sample callback. configure drops the pool and format on a size change so the next picture
 * rebuilds them. Every task captures the source weakly, so work still pending after it is
 * destroyed does nothing.
 */
#include "media/demo/demo_source.h"

#include <algorithm>
#include <array>
#include <numbers>

namespace orvanta {

namespace {

using draw::Color;
using draw::Rect;

constexpr std::array<Color, 7> kBars{{
    {0.95, 0.95, 0.95},
    {0.95, 0.90, 0.20},
    {0.20, 0.85, 0.90},
    {0.25, 0.75, 0.35},
    {0.85, 0.30, 0.75},
    {0.90, 0.25, 0.25},
    {0.20, 0.35, 0.85},
}};
constexpr Color kBackdrop{0.1, 0.12, 0.22};
constexpr Color kSkin{0.98, 0.83, 0.69};
constexpr Color kBanner{0.06, 0.06, 0.1};
constexpr Color kMarker{0.98, 0.85, 0.24};
constexpr Color kWhite{1, 1, 1};
constexpr Color kIconBlue{0.23, 0.51, 0.96};

// Cells across the face region: light gives the finest mosaic (9), strong the coarsest (4); medium
// and anything past the switch give 6.
int mosaicColumns(BlurStrength strength) {
  switch (strength) {
    case BlurStrength::light:
      return 9;
    case BlurStrength::strong:
      return 4;
    case BlurStrength::medium:
      break;
  }
  return 6;
}

}  // namespace

// Unknown raw values fall back to 16:9 and s360, so frameSizeFor(255, 255) asks for a 360 short
// edge; qualities above 720 are capped to 720.
FrameSize DemoSource::frameSizeFor(std::uint8_t aspect, std::uint8_t quality) {
  const StreamAspect a = StreamAspect::fromRaw(aspect).value_or(StreamAspect::r16x9);
  const VideoQuality q = VideoQuality::fromRaw(quality).value_or(VideoQuality::s360);
  return a.frameSize(std::min(q.height(), 720));
}

std::shared_ptr<DemoSource> DemoSource::make(dispatch::Dispatcher& dispatcher) {
  return std::shared_ptr<DemoSource>(
      new DemoSource(dispatcher.makeQueue(std::string(kQueueLabel)), dispatcher.mainQueue()));
}

DemoSource::DemoSource(dispatch::QueuePtr queue, dispatch::QueuePtr mainQueue)
    : queue_(std::move(queue)), mainQueue_(std::move(mainQueue)) {}

DemoSource::~DemoSource() {
  // Every task holds the source weakly, so nothing else can reach the timer now.
  if (timer_) timer_->cancel();
}

void DemoSource::configure(std::uint8_t aspect, std::uint8_t quality) {
  const FrameSize size = frameSizeFor(aspect, quality);
  queue_->async([weak = weak_from_this(), size] {
    auto self = weak.lock();
    if (!self) return;
    // Compared here because width_ and height_ are confined to the queue; an unchanged size keeps
    // the existing pool and its buffers.
    if (size.width == self->width_ && size.height == self->height_) return;
    self->width_ = size.width;
    self->height_ = size.height;
    // Both are rebuilt by ensurePool at the next picture with the new size.
    self->format_.reset();
    self->pool_.reset();
  });
}

void DemoSource::start() {
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    // A second start while running returns here, so only one timer ever exists.
    if (!self || self->isRunning_) return;
    self->isRunning_ = true;
    self->ensurePool();
    // First tick fires at once, then every 1/15 s with the default fps_; the timer holds the
    // source weakly and cannot keep it alive.
    self->timer_ = self->queue_->schedule(dispatch::Duration::zero(),
                                          dispatch::seconds(1.0 / self->fps_), [weak] {
                                            if (auto source = weak.lock()) source->renderFrame();
                                          });
  });
}

void DemoSource::stop() {
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (self->timer_) self->timer_->cancel();
    self->timer_.reset();
    self->isRunning_ = false;
  });
}

void DemoSource::ensurePool() {
  if (!pool_) pool_ = media::PixelBufferPool::make(width_, height_, kPoolBuffers);
  if (pool_ && !format_) {
    format_ = media::VideoFormat::forPixels(width_, height_, media::kPixelFormatBGRA);
  }
}

void DemoSource::renderFrame() {
  // Pool or format can be missing after configure or a failed creation; each tick retries, and the
  // tick is skipped while either is still null.
  if (!pool_ || !format_) ensurePool();
  if (!pool_ || !format_) return;
  // Null when every pooled buffer is still held downstream; this tick is skipped.
  media::PixelBufferPtr picture = pool_->create();
  if (!picture) return;

  picture->lock(false);
  if (auto canvas = draw::Canvas::make(*picture)) draw(*canvas);
  picture->unlock(false);

  auto sample = std::make_shared<media::SampleBuffer>();
  sample->format = format_;
  sample->data = picture;
  sample->presentationTime = media::MediaTime::hostNow();
  sample->duration = media::MediaTime::make(1, fps_);
  sample->decodeTime = media::MediaTime::invalid();

  // Advances only for delivered pictures; the marker, blink and mosaic shading all animate from
  // it.
  frameIndex_ += 1;
  // onSample_ is main-thread state, so it is read only inside the main-queue task.
  mainQueue_->async([weak = weak_from_this(), sample = media::SampleBufferPtr(std::move(sample))] {
    auto self = weak.lock();
    if (self && self->onSample_) self->onSample_(sample);
  });
}

void DemoSource::draw(draw::Canvas& canvas) {
  const double w = canvas.width();
  const double h = canvas.height();
  const bool avatar = avatarOn();

  // Flips x about the centre; everything drawn afterwards, banner and branding included, comes out
  // mirrored.
  if (mirrorOn()) {
    canvas.translate(w, 0);
    canvas.scale(-1, 1);
  }

  if (avatar) {
    AvatarArtwork::draw(canvas, avatarCharacter(), frameIndex_, w, h);
  } else {
    for (int i = 0; i < 7; ++i) canvas.fillRect({i * w / 7, 0, w / 7, h}, kBars[std::size_t(i)]);
  }

  if (faceBlurOn()) {
    const Rect face{0.3 * w, 0.42 * h, 0.4 * w, 0.4 * h};
    const int columns = mosaicColumns(blurStrength());
    // With 6 columns, rows is int(4.8) = 4.
    const int rows = int(0.8 * columns);
    const double cellWidth = face.width / columns;
    const double cellHeight = face.height / (0.8 * columns);
    // Changes every 5 frames, three times a second at 15 fps, shifting the shade pattern.
    const std::int64_t phase = frameIndex_ / 5;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        const double x = face.x + c * cellWidth;
        const double y = face.y + r * cellHeight;
        const double centerX = x + cellWidth / 2;
        Color base;
        if (avatar) {
          base = centerX < w / 2 ? kBackdrop : kSkin;
        } else {
          // Cell colour is the bar under the cell's centre; the clamp keeps index 0..6 at the
          // right edge.
          base = kBars[std::size_t(std::clamp(int(centerX / (w / 7)), 0, 6))];
        }
        static constexpr std::array<double, 3> kShades{0.75, 1.0, 1.25};
        // Picks 0.75, 1.0 or 1.25; the min calls keep brightened channels at or below 1.
        const double shade = kShades[std::size_t((r * 13 + c * 7 + phase) % 3)];
        const Color cell{std::min(1.0, base.red * shade), std::min(1.0, base.green * shade),
                         std::min(1.0, base.blue * shade)};
        canvas.fillRect({x, y, cellWidth, cellHeight}, cell);
      }
    }
  }

  const double banner = 0.14 * h;
  canvas.fillRect({0, 0, w, banner}, kBanner);
  // Sweeps from 0 to w minus its width over 60 frames (4 s at 15 fps), then jumps back to 0.
  const double markerX = (w - 1.6 * banner) * (double(frameIndex_ % 60) / 60.0);
  canvas.fillRect({markerX, 0.22 * banner, 1.6 * banner, 0.56 * banner}, kMarker);

  DemoBranding::draw(canvas, h);
}

namespace AvatarArtwork {

void draw(draw::Canvas& canvas, AvatarCharacter character, std::int64_t frameIndex, double width,
          double height) {
  // A canvas of one pixel or less on either side draws nothing.
  if (width <= 1 || height <= 1) return;
  canvas.fillRect({0, 0, width, height}, kBackdrop);
  const double cx = 0.5 * width;
  const double cy = 0.6 * height;
  // Sized from the shorter edge so the face fits either orientation.
  const double r = 0.17 * std::min(width, height);
  const bool female = character == AvatarCharacter::female;

  // Drawn before the face ellipse so the face covers most of it.
  if (female) {
    canvas.fillEllipse({cx - 1.35 * r, cy - 1.35 * r, 2.7 * r, 2.9 * r}, {0.32, 0.18, 0.12});
  }
  canvas.fillEllipse({cx - r, cy - r, 2 * r, 2.2 * r}, kSkin);
  canvas.fillEllipse({cx - r, cy + 0.35 * r, 2 * r, 1.15 * r},
                     female ? Color{0.42, 0.25, 0.17} : Color{0.16, 0.12, 0.10});

  // For 2 of every 90 frames the eyes shrink to a slit, a blink every 6 s at 15 fps.
  const double eye = frameIndex % 90 < 2 ? 0.04 * r : 0.14 * r;
  const Color eyeColor{0.12, 0.12, 0.14};
  for (const double dx : {-0.42 * r, 0.42 * r}) {
    canvas.fillEllipse({cx + dx - 0.11 * r, cy + 0.15 * r - eye / 2, 0.22 * r, eye}, eyeColor);
  }

  canvas.strokeArc(cx, cy - 0.42 * r, 0.45 * r, 1.15 * std::numbers::pi, 1.85 * std::numbers::pi,
                   false, 0.09 * r, {0.55, 0.25, 0.22});
}

}  // namespace AvatarArtwork

namespace DemoBranding {

void draw(draw::Canvas& canvas, double height) {
  // Every measure scales with the height: plate height p is 13 %, margin m 3 %, icon s, font size
  // f and gap g are fractions of p.
  const double p = 0.13 * height;
  const double m = 0.03 * height;
  const double s = 0.68 * p;
  const double f = 0.44 * p;
  const double g = 0.28 * p;
  static constexpr std::string_view kName = "Orvanta";
  const std::optional<double> lineWidth = canvas.textWidth(kName, f);
  // When the width is unknown t is 0, so the plate only fits the icon and the text is skipped
  // below.
  const double t = lineWidth.value_or(0);

  // Plate width is margin + icon + gap + text + margin, with the plate inset by m from the left
  // and bottom edge.
  const Rect plate{m, height - m - p, m + s + g + t + m, p};
  canvas.fillRoundedRect(plate, 0.22 * p, {0.04, 0.05, 0.09, 0.62});

  const Rect icon{plate.x + m, plate.y + (p - s) / 2, s, s};
  canvas.fillRoundedRect(icon, 0.24 * s, kIconBlue);
  const Rect body{icon.x + 0.16 * s, icon.y + 0.26 * s, 0.68 * s, 0.46 * s};
  canvas.fillRoundedRect(body, 0.1 * s, kWhite);
  canvas.fillRect({icon.x + s / 2 - 0.12 * s, icon.y + 0.62 * s, 0.24 * s, 0.16 * s}, kWhite);
  const double lens = 0.26 * s;
  canvas.fillEllipse(
      {body.x + body.width / 2 - lens / 2, body.y + body.height / 2 - lens / 2, lens, lens},
      kIconBlue);

  if (lineWidth) canvas.drawText(kName, f, icon.x + s + g, plate.y + (p - 0.7 * f) / 2, kWhite);
}

}  // namespace DemoBranding

}  // namespace orvanta
