// The preview's display layer: takes the phone's compressed samples (or ready pictures), decodes
// them with a decompressor of its own on a worker queue, and keeps the latest picture for a view
// to draw. Pictures are shown as soon as they are decoded; presentation times are not waited for.
//
// Only a few samples may wait for the worker (kMaxPendingSamples): beyond them a sample is dropped
// at once and counted, and after a dropped compressed sample the samples that depend on others
// are dropped too until the next key frame, so a worker that falls behind never collects the
// phone's stream and never shows a picture decoded from missing references.
//
// enqueue, flush, status and readiness are called from the main thread; decoding runs on the
// layer's own worker queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "media/key_frame_gate.h"
#include "platform/dispatch.h"
#include "platform/media/core_media.h"
#include "platform/media/h264_decompressor.h"

namespace orvanta {

class SampleBufferDisplayLayer : public std::enable_shared_from_this<SampleBufferDisplayLayer> {
 public:
  enum class Status { unknown, rendering, failed };

  static constexpr std::string_view kQueueLabel = "orvanta.preview.decode";
  // Samples waiting for the worker at which the layer stops being ready for more; more are
  // dropped.
  static constexpr int kMaxPendingSamples = 3;
  // Pictures the preview's decompressor may have out at once (shown, being drawn, being made).
  static constexpr std::size_t kMaxPictures = 4;

  // The worker queue comes from `dispatcher`; `factory` makes the decompressor for a format
  // (the platform's H.264 decompressor with a small picture pool unless a test gives another).
  static std::shared_ptr<SampleBufferDisplayLayer> make(
      dispatch::Dispatcher& dispatcher, media::VideoDecompressorFactory factory = {});
  ~SampleBufferDisplayLayer();

  // The worker queue the layer decodes on.
  const dispatch::QueuePtr& queue() const { return queue_; }

  // Takes a sample for display: compressed samples are decoded in order, a sample carrying a
  // picture is shown as it is. Samples enqueued while the layer has failed are ignored. While
  // the layer is not ready for more the sample is dropped, and after a dropped compressed sample
  // so is every sample that depends on others until the next key frame (pictures are never
  // held back for a key frame).
  void enqueue(media::SampleBufferPtr sample);
  // Discards the samples not yet decoded and the decoder's state (the next picture needs a key
  // frame) and clears a failure; the picture shown stays.
  void flush();
  // flush, and no picture is shown any more.
  void flushAndRemoveImage();

  Status status() const;
  // What made the layer fail; nothing when it has not failed or the failure has no description.
  std::optional<std::string> error() const;
  bool isReadyForMoreMediaData() const;
  // Samples enqueue dropped because the worker was behind, those waiting for a key frame after
  // such a drop included.
  std::uint64_t droppedSamples() const;

  // The picture to show; nothing before the first one and after flushAndRemoveImage.
  media::PixelBufferPtr currentImage() const;
  // Called whenever currentImage changes: on the worker for a new picture, on the caller of
  // flushAndRemoveImage for none. Setting another observer (or none) waits for a call in
  // progress, so the old observer is never called after this returns.
  void setImageObserver(std::function<void()> observer);

 private:
  SampleBufferDisplayLayer(dispatch::QueuePtr queue, media::VideoDecompressorFactory factory);

  void displayOnWorker(const media::SampleBufferPtr& sample, std::uint64_t generation);
  void show(media::PixelBufferPtr image, std::uint64_t generation);
  void fail(std::optional<std::string> description, std::uint64_t generation);
  void notifyObserver();

  const dispatch::QueuePtr queue_;
  const media::VideoDecompressorFactory factory_;

  // Confined to the worker.
  media::VideoDecompressorPtr decompressor_;
  std::string decompressorKey_;
  std::uint64_t decoderGeneration_ = 0;

  std::atomic<int> pending_{0};
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;  // raised by every flush; older samples are discarded
  Status status_ = Status::unknown;
  std::optional<std::string> error_;
  KeyFrameGate backlogGate_;
  std::uint64_t droppedSamples_ = 0;
  media::PixelBufferPtr image_;

  std::mutex observerMutex_;
  std::function<void()> observer_;
};

}  // namespace orvanta
