#include "media/video/video_preview.h"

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
  // The layer bounds what waits for its worker itself: it drops and counts what does not fit,
  // and the dependent samples after it up to the next key frame.
  displayLayer_->enqueue(std::move(sample));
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
         " 可收帧=" + (displayLayer_->isReadyForMoreMediaData() ? "true" : "false") +
         " 积压丢=" + std::to_string(displayLayer_->droppedSamples());
}

}  // namespace orvanta
