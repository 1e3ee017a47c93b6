// The virtual camera's decoder: compressed samples from the phone become BGRA pictures in the
// camera's sink queue; ready-made pictures (demo, black frames) take the same road. Everything
// it does is counted and shows in one statistics line.
//
// One per process, private to the virtual camera manager. Every request runs on the decoder's
// own serial queue "orvanta.virtualcam.decode" and holds the decoder weakly, so a request that
// runs after the decoder is gone finds nothing to do.
//
// Only a few compressed samples may wait for the queue (kMaxPendingSamples). A decoder that falls
// behind (a busy machine, a burst from the network) would otherwise collect every sample the
// phone sends, and the health check, which reads the statistics line through the queue, would
// wait behind all of them. A sample beyond the bound is dropped at once, and so are the samples
// that depend on it, up to the next key frame, so no picture decoded from missing references
// reaches the camera.
//
// The preview shows the pictures of this decoder too (decodeForPreview): the app hands every
// phone sample to the preview and then to the camera, both requests land on the queue one after
// the other, and the second finds the pictures the first made, so each sample is decoded once
// whoever asks. The counters are the camera's: the preview's requests count only in the
// sessions made ("重建").
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/video/key_frame_gate.h"
#include "platform/dispatch.h"
#include "platform/h264/h264_decompressor.h"
#include "platform/media/core_media.h"

namespace orvanta {

// A four-character code as text: its four bytes from the most significant, when all are
// printable ASCII; its unsigned decimal value when one is a control character; "" when one is
// not ASCII at all.
std::string fourCCString(std::uint32_t code);

class VideoDecoder : public std::enable_shared_from_this<VideoDecoder> {
 public:
  static constexpr std::string_view kQueueLabel = "orvanta.virtualcam.decode";
  // Picture formats kept for reuse, the most recently used sizes first.
  static constexpr std::size_t kMaxCachedFormats = 8;
  // Compressed samples that may wait for the queue at once (about 130 ms of a 30 fps stream);
  // the one being decoded does not count.
  static constexpr int kMaxPendingSamples = 4;

  // A decoder with its queue from `dispatcher`. `factory` makes a decompressor for a sample's
  // format (the platform's H.264 decompressor unless a test gives another).
  static std::shared_ptr<VideoDecoder> make(
      dispatch::Dispatcher& dispatcher,
      media::VideoDecompressorFactory factory = media::makeVideoDecompressor);
  ~VideoDecoder();

  // The decoder's queue; the virtual camera's black-frame timer runs on it too.
  const dispatch::QueuePtr& queue() const { return queue_; }

  // Decodes a compressed sample into `sink`, later, on the queue. Drops it at once, counted as
  // "积压丢", when kMaxPendingSamples samples wait already, and after such a drop every sample
  // that depends on others until the next key frame. Main queue (one caller thread).
  void decode(media::SampleBufferPtr sample, std::shared_ptr<media::SinkQueue> sink);
  // What the preview gives with a sample: `wanted` is asked when the sample's turn comes (false:
  // the preview was flushed or failed meanwhile, and nothing is decoded for it); `done` gets each
  // picture the sample gave, or, when the sample cannot be decoded, why (the preview fails).
  struct PreviewRequest {
    std::function<bool()> wanted;
    std::function<void(media::PixelBufferPtr picture, std::optional<std::string> failure)> done;
  };
  // Decodes a compressed sample for the preview, later, on the queue; a sample the camera asked
  // for just before is not decoded again. Any thread; the preview bounds what it leaves waiting.
  void decodeForPreview(media::SampleBufferPtr sample, PreviewRequest request);
  // Offers a ready picture to `sink`, stamped with the host clock when its turn comes.
  void feed(media::PixelBufferPtr picture, std::shared_ptr<media::SinkQueue> sink);
  // Drops the decoding session, so that the next sample builds a new one.
  void reset();
  // The counters as one line; waits for the queue. Every compressed sample given to decode()
  // counts once, either as received ("收帧", it reached the queue) or as dropped at the door
  // ("积压丢").
  std::string statisticsLine();

  // Appends "[decoder] message" to diag.log whatever the diagnostic switches say.
  static void log(std::string_view message);

 private:
  VideoDecoder(dispatch::QueuePtr queue, dispatch::QueuePtr mainQueue,
               media::VideoDecompressorFactory factory);

  // What decoding one sample gave: kept until the next sample, for a second request of it.
  struct Decoded {
    enum class Kind { decoded, noFormat, skipped, noSession };
    struct Frame {
      int status = 0;
      std::uint32_t infoFlags = 0;
      media::PixelBufferPtr image;
      media::MediaTime presentationTime;
    };
    Kind kind = Kind::decoded;
    int status = 0;
    std::uint32_t infoFlags = 0;
    std::vector<Frame> frames;
  };

  void decodeOnQueue(const media::SampleBufferPtr& sample, std::shared_ptr<media::SinkQueue> sink);
  void decodeForPreviewOnQueue(const media::SampleBufferPtr& sample, const PreviewRequest& request);
  // Decodes the sample unless it is the one decoded last (whose outcome is given again).
  const Decoded& decodeOnce(const media::SampleBufferPtr& sample);
  // A picture (or the lack of one) the decompressor reports for the sample being decoded.
  void handleDecodedFrame(int status, std::uint32_t infoFlags, media::PixelBufferPtr image,
                          media::MediaTime presentationTime);
  void makeSampleAndEnqueue(const media::PixelBufferPtr& image, media::MediaTime presentationTime);
  void dropSession();
  media::VideoFormatPtr cachedFormat(const media::PixelBuffer& image);
  std::string statisticsOnQueue() const;

  const dispatch::QueuePtr queue_;
  // decode()'s one caller.
  const dispatch::QueuePtr mainQueue_;
  const media::VideoDecompressorFactory factory_;

  // Everything below is confined to queue_.
  media::VideoDecompressorPtr decompressionSession_;
  media::VideoFormatPtr decompressionFormat_;
  std::string currentFormatKey_;
  // The sample decoded last and what it gave; cleared with the session.
  media::SampleBufferPtr lastSample_;
  Decoded lastDecoded_;
  std::shared_ptr<media::SinkQueue> outputQueue_;
  // (image key, format), most recently used first, at most kMaxCachedFormats.
  std::vector<std::pair<std::string, media::VideoFormatPtr>> formatsBySize_;
  KeyFrameGate gate_;

  // The door of the queue: decode() checks and raises the count of waiting samples, the queue
  // lowers it when a sample's turn comes. The gate is the caller's (main queue); the drop count
  // is written there and read on the queue.
  std::atomic<int> pendingSamples_{0};
  KeyFrameGate backlogGate_;
  std::atomic<std::uint64_t> droppedByBacklog_{0};

  std::uint64_t receivedFrames_ = 0;
  std::uint64_t enqueuedFrames_ = 0;
  std::uint64_t droppedByCapacity_ = 0;
  std::uint64_t failedFrames_ = 0;
  std::string lastSize_ = "?";
  std::uint64_t decodedFrames_ = 0;
  // Frames the decompressor itself reported dropped ("VT丢").
  std::uint64_t vtDroppedFrames_ = 0;
  // Samples skipped after a loss while waiting for the next key frame ("等关键帧丢").
  std::uint64_t gateSkippedFrames_ = 0;
  std::int32_t lastVTStatus_ = 0;
  std::int32_t lastQueueLevel_ = -1;
  std::uint64_t sessionRebuilds_ = 0;
  std::uint64_t silentDrops_ = 0;
  std::string lastPixelFormat_ = "?";
  std::int32_t lastMakeSampleStatus_ = 0;
  std::uint64_t lastFrameHash_ = 0;
  std::uint64_t identicalFrameRun_ = 0;
  std::uint64_t maxIdenticalRun_ = 0;
};

// The session key of a compressed format: "WxH", then for each parameter set "-", its length
// and ":" with the 32-bit FNV-1a hash of its bytes. Just the size when there are none.
std::string videoSessionKey(const media::VideoFormat& format);

// 64-bit FNV-1a over every s-th byte of a picture's n = bytesPerRow * height bytes, s = 1 up to
// 4,096 bytes and n / 4,096 (rounded down) above: about 4,096 bytes read whatever the size.
std::uint64_t sampledPictureHash(const std::uint8_t* data, std::size_t size);

}  // namespace orvanta
