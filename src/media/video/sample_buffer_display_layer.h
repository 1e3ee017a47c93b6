// The preview's display layer: takes the phone's compressed samples (or ready pictures), has them
// decoded, and keeps the latest picture for a view to draw, together with a copy scaled to the
// view's size. Pictures are shown as soon as they are decoded; presentation times are not waited
// for.
//
// The decoding is the virtual camera's decoder's (VideoDecoder::decodeForPreview): the app hands
// each phone sample to the preview and then to the camera, and the decoder decodes it once for
// both. A layer made without a decoder has one of its own.
//
// Only a few samples may wait for the decoder (kMaxPendingSamples): beyond them a sample is
// dropped at once and counted, and after a dropped compressed sample the samples that depend on
// others are dropped too until the next key frame, so a decoder that falls behind never collects
// the phone's stream and never shows a picture decoded from missing references. A flush makes the
// layer wait for a key frame in the same way (without counting).
//
// Each new picture is scaled to fit the display size (setDisplaySize) on the layer's picture queue,
// off the decoder's queue and off the caller's thread; a picture arriving while the one before is
// still being scaled replaces it there, so a slow scale never holds pictures back.
//
// enqueue, flush, status and readiness are called from the main thread; decoding runs on the
// decoder's queue, scaling on the picture queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "media/video/key_frame_gate.h"
#include "platform/dispatch.h"
#include "platform/h264/h264_decompressor.h"
#include "platform/h264/picture_scale.h"
#include "platform/media/core_media.h"

namespace orvanta {

class VideoDecoder;

class SampleBufferDisplayLayer : public std::enable_shared_from_this<SampleBufferDisplayLayer> {
 public:
  enum class Status { unknown, rendering, failed };

  // The queue pictures are scaled for display on.
  static constexpr std::string_view kQueueLabel = "orvanta.preview.picture";
  // Samples waiting for the decoder at which the layer stops being ready for more; more are
  // dropped.
  static constexpr int kMaxPendingSamples = 3;
  // Scaled pictures the layer may have out at once (shown, being drawn, being made).
  static constexpr std::size_t kMaxPictures = 4;

  // A layer that decodes with `decoder`, the virtual camera's.
  static std::shared_ptr<SampleBufferDisplayLayer> make(dispatch::Dispatcher& dispatcher,
                                                        std::shared_ptr<VideoDecoder> decoder);
  // A layer with a decoder of its own, whose decompressors `factory` makes (the platform's H.264
  // decompressor unless a test gives another).
  static std::shared_ptr<SampleBufferDisplayLayer> make(
      dispatch::Dispatcher& dispatcher, media::VideoDecompressorFactory factory = {});
  ~SampleBufferDisplayLayer();

  // The queue the layer's samples are decoded on (the decoder's), and the queue pictures are
  // scaled on. Work queued on the first may queue work on the second.
  const dispatch::QueuePtr& queue() const;
  const dispatch::QueuePtr& pictureQueue() const { return pictureQueue_; }

  // Takes a sample for display: compressed samples are decoded in order, a sample carrying a
  // picture is shown as it is. Samples enqueued while the layer has failed are ignored. While
  // the layer is not ready for more the sample is dropped, and after a dropped compressed sample
  // so is every sample that depends on others until the next key frame (pictures are never
  // held back for a key frame).
  void enqueue(media::SampleBufferPtr sample);
  // Discards the samples not yet decoded (the next compressed sample shown is a key frame) and
  // clears a failure; the picture shown stays.
  void flush();
  // flush, and no picture is shown any more.
  void flushAndRemoveImage();

  Status status() const;
  // What made the layer fail; nothing when it has not failed or the failure has no description.
  std::optional<std::string> error() const;
  bool isReadyForMoreMediaData() const;
  // Samples enqueue dropped because the decoder was behind, those waiting for a key frame after
  // such a drop included.
  std::uint64_t droppedSamples() const;

  // The picture to show, at the size it was decoded; nothing before the first one and after
  // flushAndRemoveImage.
  media::PixelBufferPtr currentImage() const;
  // The current picture scaled to fit the display size (the picture itself while there is no
  // display size, or when it fits as it is). Briefly, after the display size changed, it may
  // still have the size fitted to the old one.
  media::PixelBufferPtr displayImage() const;
  // The box, in pixels, that pictures are scaled to fit (aspect kept); 0 x 0: no scaling. A new
  // size rescales the current picture on the picture queue (one rescale waits there at most).
  void setDisplaySize(int width, int height);
  // Called whenever currentImage or displayImage changes: on the picture queue for a new or
  // rescaled picture, on the caller of flushAndRemoveImage for none. Setting another observer
  // (or none) waits for a call in progress, so the old observer is never called after this
  // returns.
  void setImageObserver(std::function<void()> observer);

 private:
  SampleBufferDisplayLayer(std::shared_ptr<VideoDecoder> decoder, dispatch::QueuePtr pictureQueue);

  bool takeTurn(std::uint64_t generation);
  void decoded(media::PixelBufferPtr image, std::optional<std::string> failure,
               std::uint64_t generation);
  void show(media::PixelBufferPtr image, std::uint64_t generation);
  void showWaitingPicture();
  void rescale();
  media::PixelBufferPtr scaledForDisplay(const media::PixelBufferPtr& image,
                                         media::PictureSize box);
  void fail(std::optional<std::string> description, std::uint64_t generation);
  void notifyObserver();

  const std::shared_ptr<VideoDecoder> decoder_;
  const dispatch::QueuePtr pictureQueue_;

  // Confined to the picture queue.
  std::shared_ptr<media::PixelBufferPool> pool_;

  std::atomic<int> pending_{0};
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;  // raised by every flush; older samples are discarded
  Status status_ = Status::unknown;
  std::optional<std::string> error_;
  KeyFrameGate backlogGate_;
  // Closed by a flush: the pictures before it are gone, so the next one comes from a key frame.
  KeyFrameGate flushGate_;
  std::uint64_t droppedSamples_ = 0;
  media::PixelBufferPtr image_;
  media::PixelBufferPtr displayImage_;
  media::PictureSize displaySize_;
  bool rescaleQueued_ = false;
  // A decoded picture waiting for the picture queue, and its generation; a newer one replaces it.
  media::PixelBufferPtr waiting_;
  std::uint64_t waitingGeneration_ = 0;

  std::mutex observerMutex_;
  std::function<void()> observer_;
};

}  // namespace orvanta
