/*
 * Implements the virtual camera's decoder, with every request posted to the decoder's serial queue
 * and holding the decoder weakly. decode() bounds how many compressed samples wait there. On the
 * queue, decodeOnce runs the decompressor and keeps the outcome, keyed by the sample pointer, so
 * the camera's and the preview's requests for one sample share a single decode. Decoded pictures,
 * and pictures given through feed, pass through makeSampleAndEnqueue, which wraps each in a sample
 * with a cached pixel format and pushes it into the sink queue. The counters updated along the way
 * are read back by statisticsLine, which waits for the queue.
 */
#include "media/video/video_decoder.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/dispatch_check.h"
#include "support/diag_log.h"

namespace orvanta {

namespace {

// Status of a sample buffer that cannot be made because its format does not describe its picture.
constexpr std::int32_t kSampleInvalidFormat = -12743;

// Used by videoSessionKey to tell parameter sets apart without keeping their bytes; an empty set
// hashes to the starting value unchanged.
std::uint32_t fnv1a32(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t hash = 0x811C9DC5u;
  for (std::uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x01000193u;
  }
  return hash;
}

// For example, a 1280x720 picture gives "1280x720@" followed by its pixel format code as fmt
// formats it, so pictures differing only in format get separate cache entries.
std::string imageKey(const media::PixelBuffer& image) {
  return fmt::format("{}x{}@{}", image.width(), image.height(), image.pixelFormat());
}

// A sample buffer over a picture; the status says why there is none.
std::pair<std::int32_t, media::SampleBufferPtr> makeSampleForImage(
    const media::PixelBufferPtr& image, const media::VideoFormatPtr& format,
    media::MediaTime presentationTime) {
  // The format must describe pixels and match the picture exactly in width, height and pixel
  // format; a null picture or format fails the same way.
  if (!image || !format || format->codec != media::VideoFormat::Codec::pixels ||
      format->width != image->width() || format->height != image->height() ||
      format->pixelFormat != image->pixelFormat()) {
    return {kSampleInvalidFormat, nullptr};
  }
  auto sample = std::make_shared<media::SampleBuffer>();
  sample->format = format;
  sample->data = image;
  sample->presentationTime = presentationTime;
  // Every sample gets the same 1/30 s duration whatever the real rate, and no decode time.
  sample->duration = media::MediaTime::make(1, 30);
  sample->decodeTime = media::MediaTime::invalid();
  return {0, sample};
}

}  // namespace

// For example, 0x41424344 gives "ABCD", while 0x41424300 has a zero byte and gives "1094861568". A
// byte of 0x80 or above returns "" at once, even after an earlier control byte.
std::string fourCCString(std::uint32_t code) {
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(code >> 24), static_cast<std::uint8_t>(code >> 16),
      static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  bool printable = true;
  for (std::uint8_t b : bytes) {
    if (b >= 0x80) return "";
    if (b < 32 || b > 126) printable = false;
  }
  if (!printable) return fmt::format("{}", code);
  return std::string(bytes, bytes + 4);
}

// For example, 1920x1080 with parameter sets of 25 and 4 bytes gives "1920x1080-25:h1-4:h2". Any
// change in size or in parameter-set bytes changes the key, and decodeOnce then rebuilds the
// session.
std::string videoSessionKey(const media::VideoFormat& format) {
  std::string key = fmt::format("{}x{}", format.width, format.height);
  for (const auto& set : format.parameterSets) {
    key += fmt::format("-{}:{}", set.size(), fnv1a32(set));
  }
  return key;
}

std::uint64_t sampledPictureHash(const std::uint8_t* data, std::size_t size) {
  // For 1920x1080 BGRA (8,294,400 bytes) the step is 2,025, which reads 4,096 positions. A size of
  // 0 returns the starting value.
  const std::size_t step = size <= 4096 ? 1 : size >> 12;
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (std::size_t i = 0; i < size; i += step) {
    hash ^= data[i];
    hash *= 0x100000001B3ull;
  }
  return hash;
}

std::shared_ptr<VideoDecoder> VideoDecoder::make(dispatch::Dispatcher& dispatcher,
                                                 media::VideoDecompressorFactory factory) {
  // mainQueue_ is kept only for the queue check in decode().
  return std::shared_ptr<VideoDecoder>(new VideoDecoder(
      dispatcher.makeQueue(std::string(kQueueLabel)), dispatcher.mainQueue(), std::move(factory)));
}

VideoDecoder::VideoDecoder(dispatch::QueuePtr queue, dispatch::QueuePtr mainQueue,
                           media::VideoDecompressorFactory factory)
    : queue_(std::move(queue)), mainQueue_(std::move(mainQueue)), factory_(std::move(factory)) {}

VideoDecoder::~VideoDecoder() = default;

void VideoDecoder::decode(media::SampleBufferPtr sample, std::shared_ptr<media::SinkQueue> sink) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  // Only this caller raises the count, so it never passes the bound; the queue may lower it
  // meanwhile, which at worst drops a sample that would just have fitted.
  if (sample && !backlogGate_.admit(*sample)) {
    droppedByBacklog_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // With four samples already waiting, the fifth is dropped and the gate is closed. Even a key
  // frame that passed the gate is dropped here if the queue is full.
  if (pendingSamples_.load(std::memory_order_relaxed) >= kMaxPendingSamples) {
    droppedByBacklog_.fetch_add(1, std::memory_order_relaxed);
    backlogGate_.noteDropped();
    return;
  }
  pendingSamples_.fetch_add(1, std::memory_order_relaxed);
  // The count drops when the sample's turn comes, before decoding, so the sample being decoded no
  // longer holds a place.
  queue_->async([weak = weak_from_this(), sample = std::move(sample), sink = std::move(sink)] {
    auto self = weak.lock();
    if (!self) return;
    self->pendingSamples_.fetch_sub(1, std::memory_order_relaxed);
    self->decodeOnQueue(sample, sink);
  });
}

void VideoDecoder::feed(media::PixelBufferPtr picture, std::shared_ptr<media::SinkQueue> sink) {
  queue_->async([weak = weak_from_this(), picture = std::move(picture), sink = std::move(sink)] {
    auto self = weak.lock();
    if (!self) return;
    // The sink is remembered, so later decoded pictures also go to it until decode() gives
    // another. The time stamp is taken when the turn comes, not when feed is called.
    self->outputQueue_ = sink;
    self->makeSampleAndEnqueue(picture, media::MediaTime::hostNow());
  });
}

void VideoDecoder::reset() {
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->dropSession();
  });
}

std::string VideoDecoder::statisticsLine() {
  std::string line;
  // This waits behind every sample already queued, which is why decode() bounds the backlog.
  queue_->sync([this, &line] { line = statisticsOnQueue(); });
  return line;
}

void VideoDecoder::dropSession() {
  ORVANTA_DCHECK_ON_QUEUE(queue_);
  // Decoding is synchronous, so no frame is outstanding when the session goes.
  decompressionSession_.reset();
  decompressionFormat_.reset();
  currentFormatKey_.clear();
  // Forgetting the last sample means a sample asked for again after a reset is decoded by the new
  // session rather than answered from the old one.
  lastSample_.reset();
  lastDecoded_ = Decoded{};
}

void VideoDecoder::decodeForPreview(media::SampleBufferPtr sample, PreviewRequest request) {
  queue_->async(
      [weak = weak_from_this(), sample = std::move(sample), request = std::move(request)] {
        auto self = weak.lock();
        if (!self) return;
        self->decodeForPreviewOnQueue(sample, request);
      });
}

const VideoDecoder::Decoded& VideoDecoder::decodeOnce(const media::SampleBufferPtr& sample) {
  ORVANTA_DCHECK_ON_QUEUE(queue_);
  // The match is by pointer identity. The second request for the same SampleBufferPtr gets the
  // stored kind, status and frames, and the gate is not consulted again. A null sample never
  // matches.
  if (sample && sample == lastSample_) return lastDecoded_;
  // Cleared before any early return, so a failed sample never hands out the previous sample's
  // frames.
  lastSample_.reset();
  lastDecoded_ = Decoded{};
  auto finish = [&](Decoded::Kind kind) -> const Decoded& {
    lastSample_ = sample;
    lastDecoded_.kind = kind;
    return lastDecoded_;
  };
  if (!sample || !sample->format) {
    // A sample without a format counts as lost, so the samples that depend on it are skipped.
    gate_.noteDropped();
    return finish(Decoded::Kind::noFormat);
  }
  // After a lost sample, the samples that depend on it are skipped until the next key frame.
  if (!gate_.admit(*sample)) return finish(Decoded::Kind::skipped);
  const std::string key = videoSessionKey(*sample->format);
  // A new size or new parameter sets tears the old session down before a new one is built.
  if (decompressionSession_ && key != currentFormatKey_) dropSession();
  if (!decompressionSession_) {
    ++sessionRebuilds_;
    // The rebuild is counted before the attempt, so each failed attempt counts too. A missing
    // factory, or a null result, gives noSession and closes the gate; the next sample tries again.
    media::VideoDecompressorPtr session = factory_ ? factory_(*sample->format) : nullptr;
    if (!session) {
      gate_.noteDropped();
      return finish(Decoded::Kind::noSession);
    }
    decompressionSession_ = std::move(session);
    decompressionFormat_ = sample->format;
    currentFormatKey_ = key;
  }
  // The decompressor reports each picture through handleDecodedFrame before decode() returns.
  lastDecoded_.status = decompressionSession_->decode(
      *sample, lastDecoded_.infoFlags,
      [this](int frameStatus, std::uint32_t frameFlags, media::PixelBufferPtr image,
             media::MediaTime time) {
        // The decompressor calls back synchronously, so the frames are collected into
        // lastDecoded_.frames before finish runs.
        handleDecodedFrame(frameStatus, frameFlags, std::move(image), time);
      });
  // A sample the decoder could not take leaves its references behind; a picture that found no
  // buffer was decoded all the same.
  if (lastDecoded_.status != 0 &&
      lastDecoded_.status != media::VideoDecompressor::kStatusAllocationFailed) {
    gate_.noteDropped();
  }
  // The kind stays decoded even when status is non-zero; callers read status separately.
  return finish(Decoded::Kind::decoded);
}

void VideoDecoder::decodeOnQueue(const media::SampleBufferPtr& sample,
                                 std::shared_ptr<media::SinkQueue> sink) {
  ORVANTA_DCHECK_ON_QUEUE(queue_);
  outputQueue_ = std::move(sink);
  // Counted before decoding, so skipped and failed samples also count as received, matching the
  // header's accounting.
  ++receivedFrames_;
  const Decoded& decoded = decodeOnce(sample);
  switch (decoded.kind) {
    case Decoded::Kind::noFormat:
      return;
    case Decoded::Kind::skipped:
      ++gateSkippedFrames_;
      return;
    case Decoded::Kind::noSession:
      ++failedFrames_;
      return;
    case Decoded::Kind::decoded:
      break;
  }
  // Only frames with status 0 and a picture reach the sink. The dropped flag is counted once per
  // frame and once more for the sample's own flags.
  for (const Decoded::Frame& frame : decoded.frames) {
    if ((frame.infoFlags & media::VideoDecompressor::kInfoFrameDropped) != 0) ++vtDroppedFrames_;
    if (frame.status == 0 && frame.image) {
      ++decodedFrames_;
      makeSampleAndEnqueue(frame.image, frame.presentationTime);
    }
  }
  lastVTStatus_ = decoded.status;
  if (decoded.status != 0) ++failedFrames_;
  if ((decoded.infoFlags & media::VideoDecompressor::kInfoFrameDropped) != 0) ++vtDroppedFrames_;
}

void VideoDecoder::decodeForPreviewOnQueue(const media::SampleBufferPtr& sample,
                                           const PreviewRequest& request) {
  ORVANTA_DCHECK_ON_QUEUE(queue_);
  // If the preview no longer wants the sample, nothing is decoded and done is never called.
  // Without a done callback the request is ignored.
  if (request.wanted && !request.wanted()) return;
  if (!request.done) return;
  if (!sample || !sample->format || sample->bytes() == nullptr) {
    request.done(nullptr, "样本没有可显示的内容");
    return;
  }
  const Decoded& decoded = decodeOnce(sample);
  switch (decoded.kind) {
    case Decoded::Kind::noFormat:
      request.done(nullptr, "样本没有可显示的内容");
      return;
    // A skipped sample reports neither a picture nor a failure, so the preview keeps waiting for a
    // key frame instead of failing.
    case Decoded::Kind::skipped:
      return;
    case Decoded::Kind::noSession:
      request.done(nullptr, fmt::format("无法为 {}x{} 的格式建立解码器", sample->format->width,
                                        sample->format->height));
      return;
    case Decoded::Kind::decoded:
      break;
  }
  for (const Decoded::Frame& frame : decoded.frames) {
    // done can be called several times for one sample, and once more with a failure after pictures
    // if the sample's status is bad.
    if (frame.status == 0 && frame.image) request.done(frame.image, std::nullopt);
  }
  // A picture that found no buffer is only skipped; anything else the decoder refuses fails
  // the preview until it is flushed.
  if (decoded.status != 0 && decoded.status != media::VideoDecompressor::kStatusAllocationFailed) {
    request.done(nullptr, fmt::format("解码失败 status={}", decoded.status));
  }
}

void VideoDecoder::handleDecodedFrame(int status, std::uint32_t infoFlags,
                                      media::PixelBufferPtr image,
                                      media::MediaTime presentationTime) {
  ORVANTA_DCHECK_ON_QUEUE(queue_);
  lastDecoded_.frames.push_back({status, infoFlags, std::move(image), presentationTime});
}

media::VideoFormatPtr VideoDecoder::cachedFormat(const media::PixelBuffer& image) {
  ORVANTA_DCHECK_ON_QUEUE(queue_);
  const std::string key = imageKey(image);
  auto found = std::find_if(formatsBySize_.begin(), formatsBySize_.end(),
                            [&key](const auto& entry) { return entry.first == key; });
  if (found != formatsBySize_.end()) {
    // The linear search covers at most kMaxCachedFormats entries. rotate moves the hit to the
    // front and keeps the others in order: [A, B, C] with C found becomes [C, A, B].
    std::rotate(formatsBySize_.begin(), found, found + 1);
    return formatsBySize_.front().second;
  }
  media::VideoFormatPtr format =
      media::VideoFormat::forPixels(image.width(), image.height(), image.pixelFormat());
  // A format that cannot be made is not cached; the caller counts it as a silent drop.
  if (!format) return nullptr;
  formatsBySize_.insert(formatsBySize_.begin(), {key, format});
  // A ninth distinct key evicts the least recently used entry at the back.
  if (formatsBySize_.size() > kMaxCachedFormats) formatsBySize_.pop_back();
  return format;
}

void VideoDecoder::makeSampleAndEnqueue(const media::PixelBufferPtr& image,
                                        media::MediaTime presentationTime) {
  ORVANTA_DCHECK_ON_QUEUE(queue_);
  // Nothing happens, and nothing is counted, before decode() or feed has given a sink.
  if (!outputQueue_ || !image) return;
  const int level = outputQueue_->count();
  lastQueueLevel_ = level;
  // A full queue drops the newest picture before any other work: a stalled reader costs nothing.
  if (level >= outputQueue_->capacity()) {
    ++droppedByCapacity_;
    return;
  }
  // Size and pixel format are recorded only for pictures that got past the capacity check.
  lastSize_ = fmt::format("{}x{}", image->width(), image->height());
  lastPixelFormat_ = fourCCString(image->pixelFormat());

  image->lock(true);
  if (const std::uint8_t* base = image->baseAddress(); base != nullptr && image->dataSize() > 0) {
    const std::uint64_t hash = sampledPictureHash(base, image->dataSize());
    // Three identical pictures in a row set the run to 1, then 2, and the maximum to 2. A picture
    // without readable memory leaves the run as it was.
    if (hash == lastFrameHash_) {
      ++identicalFrameRun_;
      maxIdenticalRun_ = std::max(maxIdenticalRun_, identicalFrameRun_);
    } else {
      identicalFrameRun_ = 0;
      lastFrameHash_ = hash;
    }
  }
  image->unlock(true);

  media::VideoFormatPtr format = cachedFormat(*image);
  if (!format) {
    ++silentDrops_;
    return;
  }
  auto [status, sample] = makeSampleForImage(image, format, presentationTime);
  lastMakeSampleStatus_ = status;
  if (!sample) {
    ++silentDrops_;
    // The log fires only when this is the first silent drop of all; an earlier drop caused by a
    // missing format suppresses it.
    if (silentDrops_ == 1) {
      log(fmt::format("建样本失败 status={} 格式描述={}x{}@{} 缓冲={}x{}@{}", status, format->width,
                      format->height, fourCCString(format->pixelFormat), image->width(),
                      image->height(), fourCCString(image->pixelFormat())));
    }
    return;
  }
  // enqueue can still refuse after the earlier level check; a refusal is counted with the capacity
  // drops.
  if (outputQueue_->enqueue(std::move(sample))) {
    ++enqueuedFrames_;
  } else {
    ++droppedByCapacity_;
  }
}

std::string VideoDecoder::statisticsOnQueue() const {
  ORVANTA_DCHECK_ON_QUEUE(queue_);
  // droppedByBacklog_ is the one counter written off the queue, hence the atomic load.
  return fmt::format(
      "收帧={} 解码出图={} 入队={} 队列满={} 积压丢={} 静默丢={} VT丢={} 等关键帧丢={} 失败={} "
      "VT码={} 水位={} 重建={} 尺寸={} 像素格式={} 建样本码={} 连续同帧={}/最大{}",
      receivedFrames_, decodedFrames_, enqueuedFrames_, droppedByCapacity_,
      droppedByBacklog_.load(std::memory_order_relaxed), silentDrops_, vtDroppedFrames_,
      gateSkippedFrames_, failedFrames_, lastVTStatus_, lastQueueLevel_, sessionRebuilds_,
      lastSize_, lastPixelFormat_, lastMakeSampleStatus_, identicalFrameRun_, maxIdenticalRun_);
}

void VideoDecoder::log(std::string_view message) {
  diag::appendLine(CameraLog::diagLogURL(), fmt::format("[decoder] {}", message));
}

}  // namespace orvanta
