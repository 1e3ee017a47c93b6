// The preview: a widget that shows the phone's video (or the demo picture) from a VideoPreview's
// display layer, scaled to fit on black. The app model owns the VideoPreview and feeds it; the
// window layout places one widget over it wherever the preview goes, so the layer and its
// pictures survive every rebuild of the window.
//
// The widget tells the layer its size in pixels, and the layer scales each picture to it off the
// GUI thread: painting draws a picture of the size it is shown at.
#pragma once

#include <QWidget>
#include <memory>
#include <string>

#include "media/video/sample_buffer_display_layer.h"
#include "media/video/video_preview.h"
#include "platform/dispatch.h"

namespace orvanta {

class VideoLayerView : public QWidget {
 public:
  // A view over a given preview.
  explicit VideoLayerView(std::shared_ptr<VideoPreview> preview, QWidget* parent = nullptr);
  // A view over a new preview whose layer's worker queue comes from `dispatcher`.
  explicit VideoLayerView(dispatch::Dispatcher& dispatcher, QWidget* parent = nullptr);
  // A view over a new preview of a given layer.
  explicit VideoLayerView(std::shared_ptr<SampleBufferDisplayLayer> layer,
                          QWidget* parent = nullptr);
  ~VideoLayerView() override;

  // The preview's operations (VideoPreview), main thread; flush also repaints at once.
  void enqueue(media::SampleBufferPtr sample) { preview_->enqueue(std::move(sample)); }
  void flush();
  std::string statusText() const { return preview_->statusText(); }

  // Where the current picture is drawn, in the widget's coordinates; empty without one.
  QRectF pictureRect() const;

  const std::shared_ptr<VideoPreview>& preview() const { return preview_; }
  const std::shared_ptr<SampleBufferDisplayLayer>& displayLayer() const {
    return preview_->displayLayer();
  }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The widget's size in device pixels, the box the layer scales pictures to fit.
  QSize pixelSize() const;

  std::shared_ptr<VideoPreview> preview_;
};

}  // namespace orvanta
