// The preview: a widget that shows the phone's video (or the demo picture) through its own
// display layer, scaled to fit on black. One instance lives for the whole process; the window
// layout places that same widget wherever the preview goes, so its layer and pictures survive
// every rebuild of the window.
#pragma once

#include <QWidget>
#include <memory>
#include <string>

#include "media/sample_buffer_display_layer.h"
#include "platform/dispatch.h"

namespace orvanta {

class VideoLayerView : public QWidget {
 public:
  // A view with a new display layer whose worker queue comes from `dispatcher`.
  explicit VideoLayerView(dispatch::Dispatcher& dispatcher, QWidget* parent = nullptr);
  // A view over a given layer.
  explicit VideoLayerView(std::shared_ptr<SampleBufferDisplayLayer> layer,
                          QWidget* parent = nullptr);
  ~VideoLayerView() override;

  // Hands a sample to the layer: a failed layer is reset first; a layer that is not ready for
  // more loses the sample, and then the compressed samples that depend on others until the next
  // key frame (the layer drops and counts them). Main thread.
  void enqueue(media::SampleBufferPtr sample);
  // Empties the layer and removes the picture it shows. Main thread.
  void flush();
  // "预览图层=<status> 可收帧=<true|false> 积压丢=<n>" for the stream watchdog's diagnostic line;
  // n counts the samples the layer dropped because its worker was behind.
  std::string statusText() const;

  const std::shared_ptr<SampleBufferDisplayLayer>& displayLayer() const { return displayLayer_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::shared_ptr<SampleBufferDisplayLayer> displayLayer_;
};

}  // namespace orvanta
