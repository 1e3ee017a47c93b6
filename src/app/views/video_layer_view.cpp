#include "app/views/video_layer_view.h"

#include <QImage>
#include <QMetaObject>
#include <QPaintEvent>
#include <QPainter>

namespace orvanta {

VideoLayerView::VideoLayerView(dispatch::Dispatcher& dispatcher, QWidget* parent)
    : VideoLayerView(VideoPreview::make(dispatcher), parent) {}

VideoLayerView::VideoLayerView(std::shared_ptr<SampleBufferDisplayLayer> layer, QWidget* parent)
    : VideoLayerView(std::make_shared<VideoPreview>(std::move(layer)), parent) {}

VideoLayerView::VideoLayerView(std::shared_ptr<VideoPreview> preview, QWidget* parent)
    : QWidget(parent), preview_(std::move(preview)) {
  // Every pixel is painted (black around the picture).
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
  // A new picture may come from the layer's worker: ask the GUI thread for a repaint. The
  // destructor removes the observer before the widget goes, and Qt discards calls queued for a
  // widget that is gone.
  displayLayer()->setImageObserver([this] {
    QMetaObject::invokeMethod(
        this, [this] { update(); }, Qt::QueuedConnection);
  });
}

VideoLayerView::~VideoLayerView() { displayLayer()->setImageObserver(nullptr); }

void VideoLayerView::flush() {
  preview_->flush();
  update();
}

namespace {

// The whole picture, scaled to fit and centred in a w x h view.
QRectF fitted(const media::PixelBuffer& picture, int width, int height) {
  if (picture.width() <= 0 || picture.height() <= 0 || width <= 0 || height <= 0) return {};
  const double scale = std::min(double(width) / picture.width(), double(height) / picture.height());
  const double w = picture.width() * scale;
  const double h = picture.height() * scale;
  return {(width - w) / 2.0, (height - h) / 2.0, w, h};
}

}  // namespace

QRectF VideoLayerView::pictureRect() const {
  const media::PixelBufferPtr picture = displayLayer()->currentImage();
  return picture ? fitted(*picture, width(), height()) : QRectF();
}

void VideoLayerView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.fillRect(event->rect(), Qt::black);
  // Holding the buffer keeps its memory mapped while it is drawn.
  const media::PixelBufferPtr picture = displayLayer()->currentImage();
  if (!picture) return;
  // The rest stays black.
  const QRectF target = fitted(*picture, width(), height());
  if (target.isEmpty()) return;
  // BGRA in memory is 0xAARRGGBB as a 32-bit word; drawn as RGB32, alpha plays no part.
  const QImage image(picture->baseAddress(), picture->width(), picture->height(),
                     static_cast<qsizetype>(picture->bytesPerRow()), QImage::Format_RGB32);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, image);
}

}  // namespace orvanta
