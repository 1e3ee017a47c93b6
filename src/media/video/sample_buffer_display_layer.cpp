/*
 * Shows the phone's samples in a preview: compressed samples are decoded by a VideoDecoder, and
 * pictures are shown and scaled on the layer's own picture queue. enqueue admits a sample under
 * mutex_ through a backlog gate, a flush gate and the pending bound and stamps it with the
 * generation; a picture goes straight to the picture queue, a compressed sample goes to
 * decodeForPreview with callbacks that ask takeTurn and deliver to decoded. decoded parks only the
 * newest picture in waiting_ and posts at most one task to show it, so pictures that come faster
 * than they are shown replace one another. show and rescale fit each picture to the display size
 * through a pool of buffers, and every flush raises generation_ so older work is dropped.
 */
#include "media/video/sample_buffer_display_layer.h"

#include "media/video/video_decoder.h"

namespace orvanta {

namespace {

// Formats other than H.264 get no decompressor.
media::VideoDecompressorPtr previewDecompressor(const media::VideoFormat& format) {
  if (format.codec != media::VideoFormat::Codec::h264) return nullptr;
  return media::H264Decompressor::create(format);
}

}  // namespace

std::shared_ptr<SampleBufferDisplayLayer> SampleBufferDisplayLayer::make(
    dispatch::Dispatcher& dispatcher, std::shared_ptr<VideoDecoder> decoder) {
  // The constructor is private, so the shared_ptr is built from new; weak_from_this needs the
  // layer to have a shared owner.
  return std::shared_ptr<SampleBufferDisplayLayer>(new SampleBufferDisplayLayer(
      std::move(decoder), dispatcher.makeQueue(std::string(kQueueLabel))));
}

std::shared_ptr<SampleBufferDisplayLayer> SampleBufferDisplayLayer::make(
    dispatch::Dispatcher& dispatcher, media::VideoDecompressorFactory factory) {
  if (!factory) factory = previewDecompressor;
  // An empty factory falls back to previewDecompressor, and the layer builds its own VideoDecoder
  // with it.
  return make(dispatcher, VideoDecoder::make(dispatcher, std::move(factory)));
}

SampleBufferDisplayLayer::SampleBufferDisplayLayer(std::shared_ptr<VideoDecoder> decoder,
                                                   dispatch::QueuePtr pictureQueue)
    : decoder_(std::move(decoder)), pictureQueue_(std::move(pictureQueue)) {}

SampleBufferDisplayLayer::~SampleBufferDisplayLayer() = default;

// This is the decoder's queue, not pictureQueue_, where pictures are scaled and shown.
const dispatch::QueuePtr& SampleBufferDisplayLayer::queue() const { return decoder_->queue(); }

void SampleBufferDisplayLayer::enqueue(media::SampleBufferPtr sample) {
  if (!sample) return;
  const bool compressed = sample->bytes() != nullptr;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (status_ == Status::failed) return;
    if (compressed && !backlogGate_.admit(*sample)) {
      ++droppedSamples_;
      return;
    }
    // After a flush, compressed samples that depend on others are skipped, without being counted,
    // until a key frame passes.
    if (compressed && !flushGate_.admit(*sample)) return;
    // Only enqueue raises the count, under the lock, so it never passes the bound.
    if (pending_.load(std::memory_order_relaxed) >= kMaxPendingSamples) {
      ++droppedSamples_;
      if (compressed) backlogGate_.noteDropped();
      return;
    }
    status_ = Status::rendering;
    generation = generation_;
    // Both paths hold a slot until takeTurn gives it back.
    pending_.fetch_add(1, std::memory_order_relaxed);
  }
  // A sample that carries a picture skips the decoder and the flush gate.
  if (media::PixelBufferPtr picture = sample->imageBuffer()) {
    pictureQueue_->async([weak = weak_from_this(), picture = std::move(picture), generation] {
      auto self = weak.lock();
      // takeTurn both frees the slot and tells whether the picture still belongs to the current
      // stream and the layer has not failed.
      if (!self || !self->takeTurn(generation)) return;
      self->show(picture, generation);
    });
    return;
  }
  VideoDecoder::PreviewRequest request;
  // When decoder_ asks whether the sample is still wanted, the answer comes from takeTurn, which
  // frees its slot.
  request.wanted = [weak = weak_from_this(), generation] {
    auto self = weak.lock();
    return self && self->takeTurn(generation);
  };
  // The picture or the failure reaches decoded with the generation of its sample.
  request.done = [weak = weak_from_this(), generation](media::PixelBufferPtr picture,
                                                       std::optional<std::string> failure) {
    if (auto self = weak.lock()) self->decoded(std::move(picture), std::move(failure), generation);
  };
  decoder_->decodeForPreview(std::move(sample), std::move(request));
}

bool SampleBufferDisplayLayer::takeTurn(std::uint64_t generation) {
  // Decremented before the check, so a stale or refused sample still frees its slot.
  pending_.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  // Flushed meanwhile, or failed: nothing more is shown until a flush.
  return generation == generation_ && status_ != Status::failed;
}

void SampleBufferDisplayLayer::flush() {
  std::lock_guard lock(mutex_);
  ++generation_;
  flushGate_.noteDropped();
  // A picture decoded but not yet shown belongs to the old stream and is dropped.
  waiting_.reset();
  if (status_ == Status::failed) {
    status_ = Status::unknown;
    error_.reset();
  }
}

void SampleBufferDisplayLayer::flushAndRemoveImage() {
  bool hadImage = false;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    flushGate_.noteDropped();
    waiting_.reset();
    if (status_ == Status::failed) {
      status_ = Status::unknown;
      error_.reset();
    }
    hadImage = image_ != nullptr;
    image_.reset();
    // Both the picture and its scaled copy are cleared, so both getters return nothing.
    displayImage_.reset();
  }
  if (hadImage) notifyObserver();
}

SampleBufferDisplayLayer::Status SampleBufferDisplayLayer::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<std::string> SampleBufferDisplayLayer::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

bool SampleBufferDisplayLayer::isReadyForMoreMediaData() const {
  return pending_.load(std::memory_order_relaxed) < kMaxPendingSamples;
}

std::uint64_t SampleBufferDisplayLayer::droppedSamples() const {
  std::lock_guard lock(mutex_);
  return droppedSamples_;
}

media::PixelBufferPtr SampleBufferDisplayLayer::currentImage() const {
  std::lock_guard lock(mutex_);
  return image_;
}

media::PixelBufferPtr SampleBufferDisplayLayer::displayImage() const {
  std::lock_guard lock(mutex_);
  return displayImage_;
}

void SampleBufferDisplayLayer::setDisplaySize(int width, int height) {
  // Negative sizes are clamped to zero.
  const media::PictureSize size{std::max(width, 0), std::max(height, 0)};
  {
    std::lock_guard lock(mutex_);
    if (size == displaySize_) return;
    displaySize_ = size;
    // One rescale at a time: it takes the size in force when it runs.
    if (!image_ || rescaleQueued_) return;
    rescaleQueued_ = true;
  }
  pictureQueue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->rescale();
  });
}

void SampleBufferDisplayLayer::setImageObserver(std::function<void()> observer) {
  std::lock_guard lock(observerMutex_);
  observer_ = std::move(observer);
}

void SampleBufferDisplayLayer::notifyObserver() {
  std::lock_guard lock(observerMutex_);
  if (observer_) observer_();
}

void SampleBufferDisplayLayer::decoded(media::PixelBufferPtr image,
                                       std::optional<std::string> failure,
                                       std::uint64_t generation) {
  if (failure) {
    // Only a failure of the current generation fails the layer; no picture and no failure shows
    // nothing.
    fail(std::move(failure), generation);
    return;
  }
  if (!image) return;
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    // With three pictures decoded before the task runs, the first posts it and the other two
    // replace waiting_, so the task shows the third.
    idle = waiting_ == nullptr;
    waiting_ = std::move(image);
    waitingGeneration_ = generation;
  }
  if (!idle) return;  // the task already queued shows this one instead
  pictureQueue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->showWaitingPicture();
  });
}

void SampleBufferDisplayLayer::showWaitingPicture() {
  media::PixelBufferPtr image;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // Emptied under the lock, so the next decoded picture posts a new task; a flush may already
    // have emptied it.
    image = std::move(waiting_);
    waiting_.reset();
    generation = waitingGeneration_;
  }
  if (image) show(std::move(image), generation);
}

void SampleBufferDisplayLayer::show(media::PixelBufferPtr image, std::uint64_t generation) {
  media::PictureSize box;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    // The size is copied under the lock and the scaling done outside it, so the getters and
    // enqueue are not held up by it.
    box = displaySize_;
  }
  media::PixelBufferPtr scaled = scaledForDisplay(image, box);
  {
    std::lock_guard lock(mutex_);
    // A flush during the scaling discards the result.
    if (generation != generation_) return;
    image_ = std::move(image);
    displayImage_ = std::move(scaled);
  }
  notifyObserver();
}

void SampleBufferDisplayLayer::rescale() {
  media::PixelBufferPtr image;
  media::PictureSize box;
  {
    std::lock_guard lock(mutex_);
    // Cleared first, so a size change during this rescale queues another one.
    rescaleQueued_ = false;
    image = image_;
    box = displaySize_;
  }
  if (!image) return;
  media::PixelBufferPtr scaled = scaledForDisplay(image, box);
  {
    std::lock_guard lock(mutex_);
    // A newer picture shown meanwhile brings its own scaled copy, so this result is not applied.
    if (image_ != image) return;  // removed meanwhile
    displayImage_ = std::move(scaled);
  }
  notifyObserver();
}

media::PixelBufferPtr SampleBufferDisplayLayer::scaledForDisplay(const media::PixelBufferPtr& image,
                                                                 media::PictureSize box) {
  const media::PictureSize fit =
      media::fittedSize(image->width(), image->height(), box.width, box.height);
  // No fitted size, or one equal to the picture's, shows the picture itself.
  if (fit.width == 0 || (fit.width == image->width() && fit.height == image->height())) {
    return image;
  }
  // The pool is rebuilt when the fitted size changes and holds at most kMaxPictures buffers; only
  // tasks on pictureQueue_ use it.
  if (!pool_ || pool_->width() != fit.width || pool_->height() != fit.height) {
    pool_ = media::PixelBufferPool::make(fit.width, fit.height, kMaxPictures);
  }
  media::PixelBufferPtr scaled = pool_ ? pool_->create() : nullptr;
  // Without a buffer (every one still out) the view draws the picture as it is.
  if (!scaled || !media::scalePicture(*image, *scaled)) return image;
  return scaled;
}

void SampleBufferDisplayLayer::fail(std::optional<std::string> description,
                                    std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // A failure reported for a flushed stream leaves the current one alone.
  if (generation != generation_) return;
  status_ = Status::failed;
  error_ = std::move(description);
}

}  // namespace orvanta
