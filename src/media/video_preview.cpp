/*
 * Feeds samples to the preview's display layer. enqueue resets a failed layer, then passes
 * compressed samples through gate_, and hands a sample over only while the layer says it can take
 * more. A compressed sample refused at that point is reported with gate_.noteDropped(). flush
 * empties the layer and removes its picture, and statusText builds a one-line diagnostic from the
 * layer's status, error and readiness.
 */
#include "media/video_preview.h"

namespace orvanta {

std::shared_ptr<VideoPreview> VideoPreview::make(dispatch::Dispatcher& dispatcher) {
  return std::make_shared<VideoPreview>(SampleBufferDisplayLayer::make(dispatcher));
}

VideoPreview::VideoPreview(std::shared_ptr<SampleBufferDisplayLayer> layer)
    : displayLayer_(std::move(layer)) {}

void VideoPreview::enqueue(media::SampleBufferPtr sample) {
  if (!sample) return;
  if (displayLayer_->status() == SampleBufferDisplayLayer::Status::failed) {
    displayLayer_->flushAndRemoveImage();
  }
  // A sample whose bytes() is null counts as not compressed: it skips gate_, and when the layer is
  // busy it is dropped without noteDropped.
  const bool compressed = sample->bytes() != nullptr;
  if (compressed && !gate_.admit(*sample)) return;  // waiting for a key frame after a drop
  if (displayLayer_->isReadyForMoreMediaData()) {
    displayLayer_->enqueue(std::move(sample));
  } else if (compressed) {
    gate_.noteDropped();
  }
}

void VideoPreview::flush() {
  displayLayer_->flush();
  displayLayer_->flushAndRemoveImage();
}

std::string VideoPreview::statusText() const {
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
         " 可收帧=" + (displayLayer_->isReadyForMoreMediaData() ? "true" : "false");
}

}  // namespace orvanta
