#include "app/views/video_layer_view.h"

#include <QImage>
#include <QMetaObject>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>

#include "platform/h264/picture_scale.h"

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

// Where a w x h picture goes, scaled to fit and centred in a view of `box` device pixels: whole
// device pixels, the same size the layer scales the picture to.
QRect fittedPixels(int width, int height, QSize box) {
  const media::PictureSize fit = media::fittedSize(width, height, box.width(), box.height());
  if (fit.width == 0) return {};
  return {(box.width() - fit.width) / 2, (box.height() - fit.height) / 2, fit.width, fit.height};
}

}  // namespace

QSize VideoLayerView::pixelSize() const {
  const qreal ratio = devicePixelRatioF();
  return {qRound(width() * ratio), qRound(height() * ratio)};
}

QRectF VideoLayerView::pictureRect() const {
  const media::PixelBufferPtr picture = displayLayer()->currentImage();
  if (!picture) return {};
  const QRect pixels = fittedPixels(picture->width(), picture->height(), pixelSize());
  const qreal ratio = devicePixelRatioF();
  return {pixels.x() / ratio, pixels.y() / ratio, pixels.width() / ratio, pixels.height() / ratio};
}

void VideoLayerView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const QSize size = pixelSize();
  displayLayer()->setDisplaySize(size.width(), size.height());
}

void VideoLayerView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.fillRect(event->rect(), Qt::black);
  // Holding the buffer keeps its memory mapped while it is drawn.
  const media::PixelBufferPtr picture = displayLayer()->displayImage();
  if (!picture) return;
  // The rest stays black.
  const QSize box = pixelSize();
  const QRect target = fittedPixels(picture->width(), picture->height(), box);
  if (target.isEmpty()) return;
  // BGRA in memory is 0xAARRGGBB as a 32-bit word; drawn as RGB32, alpha plays no part.
  QImage image(picture->baseAddress(), picture->width(), picture->height(),
               static_cast<qsizetype>(picture->bytesPerRow()), QImage::Format_RGB32);
  const qreal ratio = devicePixelRatioF();
  if (target.size() == image.size()) {
    // Scaled for this size already: drawn pixel for pixel.
    image.setDevicePixelRatio(ratio);
    painter.drawImage(QPointF(target.x() / ratio, target.y() / ratio), image);
    return;
  }
  // Made for another size (the widget was just resized, or the layer has not heard of the size
  // yet): drawn scaled this once, and the layer is told the size it should scale to.
  displayLayer()->setDisplaySize(box.width(), box.height());
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(QRectF(target.x() / ratio, target.y() / ratio, target.width() / ratio,
                           target.height() / ratio),
                    image);
}

}  // namespace orvanta
