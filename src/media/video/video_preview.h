// The preview's feeding side, without any drawing: the display layer that holds the pictures the
// app shows (decoded by the camera's decoder), and the rules for handing it samples. The app model
// owns one for the life of the process and feeds it; the window's widget (VideoLayerView) draws the
// layer's current picture. Keeping this apart from the widget lets the model and its tests run
// without a display.
//
// enqueue, flush and statusText run on the main thread.
#pragma once

#include <memory>
#include <string>

#include "media/video/sample_buffer_display_layer.h"
#include "platform/dispatch.h"

namespace orvanta {

class VideoPreview {
 public:
  // A preview with a new display layer whose worker queue comes from `dispatcher`.
  static std::shared_ptr<VideoPreview> make(dispatch::Dispatcher& dispatcher);
  // A preview over a given layer.
  explicit VideoPreview(std::shared_ptr<SampleBufferDisplayLayer> layer);

  // Hands a sample to the layer: a failed layer is reset first; a layer whose worker is behind
  // drops the sample, and then the compressed samples that depend on others until the next key
  // frame (the layer counts them).
  void enqueue(media::SampleBufferPtr sample);
  // Empties the layer and removes the picture it shows.
  void flush();
  // "预览图层=<status> 可收帧=<true|false> 积压丢=<n>" for the stream watchdog's diagnostic line;
  // n counts the samples the layer dropped because its worker was behind.
  std::string statusText() const;

  const std::shared_ptr<SampleBufferDisplayLayer>& displayLayer() const { return displayLayer_; }

 private:
  std::shared_ptr<SampleBufferDisplayLayer> displayLayer_;
};

}  // namespace orvanta
