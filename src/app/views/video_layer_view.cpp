#include "app/views/video_layer_view.h"

#include <QImage>
#include <QMetaObject>
#include <QPaintEvent>
#include <QPainter>

namespace orvanta {

VideoLayerView::VideoLayerView(dispatch::Dispatcher& dispatcher, QWidget* parent)
    : VideoLayerView(SampleBufferDisplayLayer::make(dispatcher), parent) {}

VideoLayerView::VideoLayerView(std::shared_ptr<SampleBufferDisplayLayer> layer, QWidget* parent)
    : QWidget(parent), displayLayer_(std::move(layer)) {
  // Every pixel is painted (black around the picture).
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
  // A new picture may come from the layer's worker: ask the GUI thread for a repaint. The
  // destructor removes the observer before the widget goes, and Qt discards calls queued for a
  // widget that is gone.
  displayLayer_->setImageObserver([this] {
    QMetaObject::invokeMethod(
        this, [this] { update(); }, Qt::QueuedConnection);
  });
}

VideoLayerView::~VideoLayerView() { displayLayer_->setImageObserver(nullptr); }

void VideoLayerView::enqueue(media::SampleBufferPtr sample) {
  if (!sample) return;
  if (displayLayer_->status() == SampleBufferDisplayLayer::Status::failed) {
    displayLayer_->flushAndRemoveImage();
  }
  displayLayer_->enqueue(std::move(sample));
}

void VideoLayerView::flush() {
  displayLayer_->flush();
  displayLayer_->flushAndRemoveImage();
  update();
}

std::string VideoLayerView::statusText() const {
  std::string status;
  switch (displayLayer_->status()) {
    case SampleBufferDisplayLayer::Status::unknown:
      status = "unknown";
      break;
    case SampleBufferDisplayLayer::Status::rendering:
      status = "rendering";
      break;
    case SampleBufferDisplayLayer::Status::failed:
      status = "failed " + displayLayer_->error().value_or("");
      break;
  }
  return "预览图层=" + status +
         " 可收帧=" + (displayLayer_->isReadyForMoreMediaData() ? "true" : "false") +
         " 积压丢=" + std::to_string(displayLayer_->droppedSamples());
}

void VideoLayerView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.fillRect(event->rect(), Qt::black);
  // Holding the buffer keeps its memory mapped while it is drawn.
  const media::PixelBufferPtr picture = displayLayer_->currentImage();
  if (!picture || picture->width() <= 0 || picture->height() <= 0 || width() <= 0 ||
      height() <= 0) {
    return;
  }
  // BGRA in memory is 0xAARRGGBB as a 32-bit word; drawn as RGB32, alpha plays no part.
  const QImage image(picture->baseAddress(), picture->width(), picture->height(),
                     static_cast<qsizetype>(picture->bytesPerRow()), QImage::Format_RGB32);
  // The whole picture, scaled to fit and centred; the rest stays black.
  const double scale =
      std::min(double(width()) / picture->width(), double(height()) / picture->height());
  const double w = picture->width() * scale;
  const double h = picture->height() * scale;
  const QRectF target((width() - w) / 2.0, (height() - h) / 2.0, w, h);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, image);
}

}  // namespace orvanta
