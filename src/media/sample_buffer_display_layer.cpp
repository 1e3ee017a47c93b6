/*
 * Decodes the samples handed to enqueue on one worker queue and keeps the newest picture for a
 * view. enqueue decides under mutex_ whether a sample is taken (not failed, passed by the backlog
 * gate, under the pending bound), stamps it with the current generation and posts it to the
 * worker. There displayOnWorker drops samples of an older generation, rebuilds the decompressor
 * after a flush or a format change, and hands each picture to show or each refusal to fail. A
 * flush raises generation_ so that queued tasks and late pictures or failures of the old stream
 * are ignored.
 */
#include "media/sample_buffer_display_layer.h"

#include <fmt/format.h>

#include "media/video_decoder.h"

namespace orvanta {

namespace {

// Only H.264 gets a decompressor; a null result makes displayOnWorker fail the layer. Its picture
// pool is capped at kMaxPictures.
media::VideoDecompressorPtr previewDecompressor(const media::VideoFormat& format) {
  if (format.codec != media::VideoFormat::Codec::h264) return nullptr;
  media::H264Decompressor::Options options;
  options.maxBuffers = SampleBufferDisplayLayer::kMaxPictures;
  return media::H264Decompressor::create(format, options);
}

}  // namespace

std::shared_ptr<SampleBufferDisplayLayer> SampleBufferDisplayLayer::make(
    dispatch::Dispatcher& dispatcher, media::VideoDecompressorFactory factory) {
  if (!factory) factory = previewDecompressor;
  // The constructor is private, so the shared_ptr is built from new; weak_from_this in enqueue
  // needs the layer to have a shared owner.
  return std::shared_ptr<SampleBufferDisplayLayer>(new SampleBufferDisplayLayer(
      dispatcher.makeQueue(std::string(kQueueLabel)), std::move(factory)));
}

SampleBufferDisplayLayer::SampleBufferDisplayLayer(dispatch::QueuePtr queue,
                                                   media::VideoDecompressorFactory factory)
    : queue_(std::move(queue)), factory_(std::move(factory)) {}

SampleBufferDisplayLayer::~SampleBufferDisplayLayer() = default;

void SampleBufferDisplayLayer::enqueue(media::SampleBufferPtr sample) {
  if (!sample) return;
  // Only samples with bytes count as compressed and go through backlogGate_; a picture-only sample
  // is never held back for a key frame.
  const bool compressed = sample->bytes() != nullptr;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (status_ == Status::failed) return;
    // The gate comes before the bound: while it waits for a key frame, dependent samples are
    // dropped and counted even when there is room.
    if (compressed && !backlogGate_.admit(*sample)) {
      ++droppedSamples_;
      return;
    }
    // Only enqueue raises the count, under the lock, so it never passes the bound.
    if (pending_.load(std::memory_order_relaxed) >= kMaxPendingSamples) {
      ++droppedSamples_;
      // With kMaxPendingSamples = 3 and three tasks posted, a fourth compressed sample is dropped
      // and closes the gate, so the dependent samples after it are dropped until a key frame
      // arrives.
      if (compressed) backlogGate_.noteDropped();
      return;
    }
    status_ = Status::rendering;
    // The task carries this generation so that it is discarded if a flush comes before it runs.
    generation = generation_;
    pending_.fetch_add(1, std::memory_order_relaxed);
  }
  queue_->async([weak = weak_from_this(), sample = std::move(sample), generation] {
    auto self = weak.lock();
    if (!self) return;
    // The slot is freed when the worker takes the sample, before decoding, including for samples
    // then discarded as stale.
    self->pending_.fetch_sub(1, std::memory_order_relaxed);
    self->displayOnWorker(sample, generation);
  });
}

void SampleBufferDisplayLayer::flush() {
  std::lock_guard lock(mutex_);
  // Queued tasks are not cancelled; the raised generation makes displayOnWorker, show and fail
  // ignore them.
  ++generation_;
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
    if (status_ == Status::failed) {
      status_ = Status::unknown;
      error_.reset();
    }
    hadImage = image_ != nullptr;
    image_.reset();
  }
  // The observer is called outside mutex_, so it may read currentImage.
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

void SampleBufferDisplayLayer::setImageObserver(std::function<void()> observer) {
  std::lock_guard lock(observerMutex_);
  observer_ = std::move(observer);
}

void SampleBufferDisplayLayer::notifyObserver() {
  std::lock_guard lock(observerMutex_);
  if (observer_) observer_();
}

void SampleBufferDisplayLayer::displayOnWorker(const media::SampleBufferPtr& sample,
                                               std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    // Flushed meanwhile, or failed: nothing more is decoded until a flush.
    if (generation != generation_ || status_ == Status::failed) return;
  }
  // A flush forgets the decoder's pictures: the next picture comes from a key frame.
  if (decoderGeneration_ != generation) {
    decompressor_.reset();
    decompressorKey_.clear();
    // The first sample of a new generation rebuilds the decompressor from its format.
    decoderGeneration_ = generation;
  }
  // A sample that carries a picture is shown as it is, without decoding.
  if (media::PixelBufferPtr image = sample->imageBuffer()) {
    show(std::move(image), generation);
    return;
  }
  if (sample->bytes() == nullptr || !sample->format) {
    fail("样本没有可显示的内容", generation);
    return;
  }
  // The same key keeps the decompressor; a new key (for example new parameter sets) makes a new
  // one.
  const std::string key = videoSessionKey(*sample->format);
  if (!decompressor_ || key != decompressorKey_) {
    decompressor_ = factory_(*sample->format);
    decompressorKey_ = key;
    if (!decompressor_) {
      fail(fmt::format("无法为 {}x{} 的格式建立解码器", sample->format->width,
                       sample->format->height),
           generation);
      return;
    }
  }
  std::uint32_t infoFlags = 0;
  const int status =
      decompressor_->decode(*sample, infoFlags,
                            [this, generation](int frameStatus, std::uint32_t,
                                               media::PixelBufferPtr image, media::MediaTime) {
                              // The generation captured here lets show drop a picture from a
                              // stream that was flushed meanwhile.
                              if (frameStatus == 0 && image) show(std::move(image), generation);
                            });
  // A picture that found no buffer is only skipped; anything else the decoder refuses fails
  // the layer until it is flushed.
  if (status != 0 && status != media::VideoDecompressor::kStatusAllocationFailed) {
    // Dropping the decompressor makes the next sample after a flush build a fresh one.
    decompressor_.reset();
    fail(fmt::format("解码失败 status={}", status), generation);
  }
}

void SampleBufferDisplayLayer::show(media::PixelBufferPtr image, std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    // Checked again because a flush may arrive while the sample is being decoded.
    if (generation != generation_) return;
    image_ = std::move(image);
  }
  notifyObserver();
}

void SampleBufferDisplayLayer::fail(std::optional<std::string> description,
                                    std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // A failure of flushed work does not fail the stream that followed the flush.
  if (generation != generation_) return;
  status_ = Status::failed;
  error_ = std::move(description);
}

}  // namespace orvanta
