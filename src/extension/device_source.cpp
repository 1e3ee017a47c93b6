/*
 * Runs the virtual camera device: it publishes a source stream and a sink stream, takes the
 * pictures a client writes into the sink, and passes the newest one to the source and to every
 * added outlet. While no sink is started, a 30 Hz timer sends opaque black frames instead.
 * Pictures arriving on the transport's thread and black requests from the timer queue meet in one
 * pending slot guarded by pendingMutex. A single drain on the send queue empties that slot, so
 * older frames are dropped rather than queued. Pictures that differ from the active format in
 * size, pixel format or opacity are letterboxed into a buffer from that format's pool, and create
 * must be used instead of the constructor.
 */
#include "extension/device_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "extension/fit.h"
#include "extension/stream_sources.h"
#include "platform/dispatch_check.h"

namespace orvanta {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
// Both the fixed frame duration of every stream format and the duration of each forwarded frame.
const media::MediaTime kFrameDuration = media::MediaTime::make(1, 30);
// A send that takes longer than this many milliseconds counts as slow and is logged as an error.
constexpr double kSlowSendMillis = 200.0;
constexpr double kStatsInterval = 2.0;

// One more on a counter that only this queue writes; the new value.
std::int64_t bump(std::atomic<std::int64_t>& counter) {
  // A load and a store rather than fetch_add, correct only while a single thread writes the
  // counter; readers on other threads may see an older value.
  std::int64_t n = counter.load(relaxed) + 1;
  counter.store(n, relaxed);
  return n;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::shared_ptr<OrvantaDeviceSource> OrvantaDeviceSource::create(const std::string& localizedName,
                                                                 const ExtensionContext& context) {
  // The shared_ptr must own the object before init runs, because init hands weak_from_this to the
  // device and that pointer would be empty otherwise; a failing init drops the object and create
  // returns null.
  std::shared_ptr<OrvantaDeviceSource> d(new OrvantaDeviceSource(localizedName, context));
  if (!d->init(localizedName)) return nullptr;
  return d;
}

OrvantaDeviceSource::OrvantaDeviceSource(const std::string&, const ExtensionContext& context)
    : context_(context) {
  timerQueue = context_.dispatcher->makeQueue("orvanta.ext.timer");
  sendQueue = context_.dispatcher->makeQueue("orvanta.ext.send");
  // The first statistics line therefore comes no sooner than kStatsInterval after construction.
  lastStatsAt = context_.dispatcher->clock().nowSeconds();
}

OrvantaDeviceSource::~OrvantaDeviceSource() {
  if (timer) timer->cancel();
}

bool OrvantaDeviceSource::init(const std::string& localizedName) {
  const auto& url = context_.fileLog->url();
  const std::string logPath = url ? url->string() : std::string("nil");
  fileLog(fmt::format("device init: {} 格式数={} 日志={}", localizedName, camOutputFormats.size(),
                      logPath));
  context_.systemLog->notice(fmt::format("device init {} formats={} log={}", localizedName,
                                         camOutputFormats.size(), logPath));

  device = cmio::ExtensionDevice::make(localizedName, kDeviceIdentifier, kDeviceIdentifier,
                                       weak_from_this());
  // One description and one pool per output format, in the same order, so one index selects a
  // format, its description and its pool.
  for (const auto& f : camOutputFormats) {
    videoDescriptions.push_back(
        media::VideoFormat::forPixels(f.width, f.height, media::kPixelFormatBGRA));
    bufferPools.push_back(media::PixelBufferPool::make(f.width, f.height, kPoolCapacity));
  }
  blackFrameAllocationThreshold = kBlackFrameAllocationThreshold;

  // Minimum and maximum frame duration are equal, fixing every format at 30 frames per second.
  std::vector<cmio::StreamFormat> streamFormats;
  for (const auto& description : videoDescriptions) {
    cmio::StreamFormat f;
    f.formatDescription = description;
    f.maxFrameDuration = kFrameDuration;
    f.minFrameDuration = kFrameDuration;
    streamFormats.push_back(std::move(f));
  }
  streamSource = OrvantaStreamSource::create(kSourceStreamName, streamFormats, device, context_);
  streamSink =
      OrvantaStreamSink::create(kSinkStreamName, {streamFormats.front()}, device, context_);

  // The source first, the sink second: the app takes the second stream as the sink.
  for (const auto& stream : {streamSource->stream, streamSink->stream}) {
    // A failed addStream calls fatal, and init then fails.
    if (auto error = device->addStream(stream)) {
      context_.fatal("Failed to add stream: " + error->localizedDescription);
      return false;
    }
  }
  return true;
}

void OrvantaDeviceSource::fileLog(std::string message) const {
  context_.fileLog->log(std::move(message));
}

cmio::PropertySet OrvantaDeviceSource::availableProperties() const {
  return {cmio::Property::deviceTransportType, cmio::Property::deviceModel};
}

std::optional<cmio::PropertyState> OrvantaDeviceSource::deviceProperties(
    const cmio::PropertySet& keys) {
  cmio::PropertyState state;
  if (cmio::contains(keys, cmio::Property::deviceTransportType)) {
    state[cmio::Property::deviceTransportType] = kDeviceTransportTypeVirtual;
  }
  if (cmio::contains(keys, cmio::Property::deviceModel)) {
    state[cmio::Property::deviceModel] = std::string(kDeviceModel);
  }
  return state;
}

// Accepts any change and ignores it.
bool OrvantaDeviceSource::setDeviceProperties(const cmio::PropertyState&) { return true; }

// --- readers and the black-frame timer

void OrvantaDeviceSource::startStreaming() {
  if (bufferPools.empty()) return;
  // Counts readers: only the first start creates the timer, and later starts only raise the count.
  streamingCounter.store(streamingCounter.load(relaxed) + 1, relaxed);
  if (timer) return;
  std::weak_ptr<OrvantaDeviceSource> weak = weak_from_this();
  // Fires at once and then every thirtieth of a second, holding only a weak pointer, so it keeps
  // nothing alive and does nothing after destruction. While a sink client writes, its pictures
  // take the place of black.
  timer = timerQueue->schedule(dispatch::Duration::zero(), dispatch::seconds(1.0 / 30.0), [weak] {
    auto self = weak.lock();
    if (!self) return;
    ORVANTA_DCHECK_ON_QUEUE(self->timerQueue);
    if (!self->sinkStarted.load(relaxed)) self->requestBlackFrame();
  });
}

void OrvantaDeviceSource::stopStreaming() {
  std::uint32_t count = streamingCounter.load(relaxed);
  // The last reader, or a stop with no readers counted, resets the count to zero and cancels the
  // timer, so the count never wraps below zero.
  if (count <= 1) {
    streamingCounter.store(0, relaxed);
    if (timer) timer->cancel();
    timer = nullptr;
  } else {
    streamingCounter.store(count - 1, relaxed);
  }
}

// --- sink consumption

void OrvantaDeviceSource::startStreamingSink(const cmio::ClientPtr& client) {
  if (!client) return;
  // A repeated start for the same client does nothing, so one loop runs per client. A new client
  // replaces the old one, whose loop ends at its next callback because the id no longer matches.
  if (sinkStarted.load(relaxed) && consumeClientID == client->clientID()) return;
  sinkStarted.store(true, relaxed);
  consumeClientID = client->clientID();
  context_.systemLog->debug("sink stream started " + client->clientID());
  fileLog("sink stream started");
  consumeBuffer(client);
}

void OrvantaDeviceSource::stopStreamingSink() {
  // Clearing the flag and the id ends any running consume loop at its next callback and lets timer
  // ticks request black frames again.
  sinkStarted.store(false, relaxed);
  consumeClientID.reset();
  context_.systemLog->debug("sink stream stopped");
  fileLog("sink stream stopped");
}

void OrvantaDeviceSource::consumeBuffer(const cmio::ClientPtr& client) {
  // Checked again on every round, so stopping the sink ends the loop.
  if (!sinkStarted.load(relaxed)) return;
  // A loop serves the sink's current client only.
  if (!client || consumeClientID != client->clientID()) return;
  std::weak_ptr<OrvantaDeviceSource> weak = weak_from_this();
  // The picture goes to the send queue as it arrives, on the transport's thread: the callback
  // queue's turn (counting, the log, the next request) is not waited for.
  auto arrival = [weak](const media::SampleBufferPtr& sample) {
    auto self = weak.lock();
    // While no reader is counted, arriving pictures are discarded instead of queued.
    if (self && self->streamingCounter.load(relaxed) != 0) self->enqueueLatest(sample);
  };
  streamSink->stream->consumeSampleBuffer(
      client,
      [weak, client](media::SampleBufferPtr sample, std::uint64_t sequenceNumber, std::uint32_t,
                     bool, std::optional<cmio::Error> error) {
        auto self = weak.lock();
        if (!self) return;
        if (sample) {
          std::int64_t n = bump(self->consumedFrames);
          self->reportStatsIfNeeded();
          // Logs the first three consumed pictures and then every ninetieth, about once every
          // three seconds at 30 fps.
          if (n < 4 || n % 90 == 0) {
            self->fileLog(fmt::format("consume #{} consumers={} sinkOn={} format={}", n,
                                      self->streamingCounter.load(relaxed),
                                      boolText(self->sinkStarted.load(relaxed)),
                                      self->activeFormatIndex.load(relaxed)));
          }
          // Reports the picture's sequence number as output at the current host time in
          // nanoseconds.
          self->streamSink->stream->notifyScheduledOutputChanged(
              cmio::ScheduledOutput{sequenceNumber, std::uint64_t(media::hostTimeNanos())});
        }
        // Asking a client that has gone (or stopped) again would fail again at once: the loop
        // ends there instead of spinning.
        if (error && error->endsConsumption()) return;
        // Asks for the next picture, also after a callback without a sample, so the loop goes on
        // from each completion until an ending error or a stop.
        self->consumeBuffer(client);
      },
      std::move(arrival));
}

// --- the pending slot

void OrvantaDeviceSource::enqueueLatest(media::SampleBufferPtr sample) {
  media::SampleBufferPtr dropped;  // the older frame goes unsent, after the lock
  {
    std::lock_guard lock(pendingMutex);
    dropped = std::move(pendingFrame);
    pendingFrame = std::move(sample);
    // If a drain is scheduled or running, it takes this frame, because it checks the slot again
    // under this lock before it clears drainScheduled.
    if (drainScheduled) return;
    drainScheduled = true;
  }
  scheduleDrain();
}

void OrvantaDeviceSource::requestBlackFrame() {
  {
    std::lock_guard lock(pendingMutex);
    // Black is a flag, not a frame: many ticks before a drain collapse into one black frame.
    pendingBlack = true;
    if (drainScheduled) return;
    drainScheduled = true;
  }
  scheduleDrain();
}

void OrvantaDeviceSource::scheduleDrain() {
  std::weak_ptr<OrvantaDeviceSource> weak = weak_from_this();
  sendQueue->async([weak] {
    if (auto self = weak.lock()) self->drain();
  });
}

void OrvantaDeviceSource::drain() {
  ORVANTA_DCHECK_ON_QUEUE(sendQueue);
  // Repeats until the slot is empty and clears drainScheduled under the same lock enqueueLatest
  // and requestBlackFrame use, so anything stored after the last check schedules a new drain. A
  // frame is taken before black, and a black flag still set is sent on the next round.
  for (;;) {
    media::SampleBufferPtr frame;
    bool black = false;
    {
      std::lock_guard lock(pendingMutex);
      if (pendingFrame) {
        frame = std::move(pendingFrame);
        pendingFrame = nullptr;
      } else if (pendingBlack) {
        pendingBlack = false;
        black = true;
      } else {
        drainScheduled = false;
        return;
      }
    }
    if (frame) {
      forward(frame);
    } else if (black) {
      sendBlackFrame();
    }
  }
}

std::size_t OrvantaDeviceSource::currentIndex(std::size_t count) const {
  // Clamps the active index into [0, count − 1], so a negative index picks the first format and a
  // too-large one the last; count must be nonzero, as both callers check.
  std::int64_t index = std::max<std::int64_t>(0, activeFormatIndex.load(relaxed));
  return std::min(std::size_t(index), count - 1);
}

void OrvantaDeviceSource::forward(const media::SampleBufferPtr& sample) {
  ORVANTA_DCHECK_ON_QUEUE(sendQueue);
  auto picture = sample ? sample->imageBuffer() : nullptr;
  if (!picture || videoDescriptions.empty()) return;
  const std::size_t i = currentIndex(videoDescriptions.size());
  const auto& format = camOutputFormats[i];

  media::PixelBufferPtr out;
  // Readers may honour the alpha, so a picture that is not opaque is fitted (copied opaque)
  // like any picture of another size. Every writer's pictures are looked at, the app's too: a
  // writer's word that its pictures are opaque could be checked only by reading them all, and
  // the app's black pictures were all zero until they were made opaque where they are made.
  if (picture->width() == format.width && picture->height() == format.height &&
      picture->pixelFormat() == media::kPixelFormatBGRA && isOpaque(*picture)) {
    out = picture;  // already the right picture: no copy
  } else {
    out = fit(*picture, i);
    if (!out) {
      std::int64_t n = bump(fitFailures);
      // Logs the first three failures and then every hundred-and-twentieth.
      if (n <= 3 || n % 120 == 0) {
        fileLog(fmt::format("fit 失败 累计={} 源={}x{} 格式={} 目标={}x{}", n, picture->width(),
                            picture->height(), picture->pixelFormat(), format.width,
                            format.height));
        context_.systemLog->error(fmt::format("fit failed {} src={}x{} fmt={}", n, picture->width(),
                                              picture->height(), picture->pixelFormat()));
      }
      return;
    }
  }

  auto outgoing = std::make_shared<media::SampleBuffer>();
  outgoing->format = videoDescriptions[i];
  outgoing->data = out;
  outgoing->duration = kFrameDuration;
  // Stamped with the host time of sending, not the picture's own time.
  outgoing->presentationTime = media::MediaTime::hostNow();
  outgoing->decodeTime = media::MediaTime::invalid();

  const auto& clock = context_.dispatcher->clock();
  // The timing covers the source stream and every outlet.
  const auto started = clock.now();
  sendOnSource(outgoing);
  const double ms = std::chrono::duration<double, std::milli>(clock.now() - started).count();
  std::int64_t n = bump(forwardedFrames);
  if (ms > kSlowSendMillis) {
    std::int64_t slow = bump(slowSends);
    context_.systemLog->error(fmt::format("send 阻塞 {}ms 累计={}", std::int64_t(ms), slow));
  }
  // The first three forwards go to the system log; the first five and every sixtieth go to the
  // file log.
  if (n <= 3) {
    context_.systemLog->notice(fmt::format("forward #{} {}x{} cost={}ms", n, out->width(),
                                           out->height(), std::int64_t(ms)));
  }
  if (n <= 5 || n % 60 == 0) {
    fileLog(fmt::format("forward #{} 尺寸={}x{} 耗时={}ms", n, out->width(), out->height(),
                        std::int64_t(ms)));
  }
}

void OrvantaDeviceSource::sendBlackFrame() {
  ORVANTA_DCHECK_ON_QUEUE(sendQueue);
  if (bufferPools.empty() || videoDescriptions.empty()) return;
  const std::size_t i = currentIndex(bufferPools.size());
  const auto& pool = bufferPools[i];
  if (!pool) return;
  // The allocation threshold: while that many of the pool's buffers are out, no black frame.
  if (blackFrameAllocationThreshold && pool->inUse() >= *blackFrameAllocationThreshold) return;
  auto buffer = pool->create();
  if (!buffer) return;
  fillOpaqueBlack(*buffer);

  auto black = std::make_shared<media::SampleBuffer>();
  // Clamped separately because the index came from the pool count.
  black->format = videoDescriptions[std::min(i, videoDescriptions.size() - 1)];
  black->data = std::move(buffer);
  // Unlike forwarded frames, black frames carry no duration.
  black->duration = media::MediaTime::invalid();
  black->presentationTime = media::MediaTime::hostNow();
  black->decodeTime = media::MediaTime::invalid();
  sendOnSource(black);
  std::int64_t n = bump(blackFramesSent);
  if (n <= 3 || n % 300 == 0) fileLog(fmt::format("black #{} idx={}", n, i));
}

media::PixelBufferPtr OrvantaDeviceSource::fit(const media::PixelBuffer& source,
                                               std::size_t formatIndex) {
  ORVANTA_DCHECK_ON_QUEUE(sendQueue);
  if (formatIndex >= camOutputFormats.size() || formatIndex >= bufferPools.size()) return nullptr;
  const auto& pool = bufferPools[formatIndex];
  if (!pool) return nullptr;
  auto frame = pool->create();
  if (!frame) {
    // Only tells a full pool apart from other allocation failures, for the log.
    std::int32_t status = pool->inUse() >= pool->maxBuffers() ? kPoolWouldExceedAllocationThreshold
                                                              : kPoolAllocationFailed;
    fileLog(fmt::format("缓冲池取块失败 status={}", status));
    return nullptr;
  }
  if (!letterboxInto(source, *frame)) return nullptr;
  return frame;
}

void OrvantaDeviceSource::addOutlet(std::shared_ptr<SourceOutlet> outlet) {
  if (!outlet) return;
  std::lock_guard lock(outletsMutex_);
  // Copy-on-write: a new vector replaces the list, so a sender holding the old snapshot goes
  // through it unchanged without the lock.
  auto more = outlets_ ? std::make_shared<std::vector<std::shared_ptr<SourceOutlet>>>(*outlets_)
                       : std::make_shared<std::vector<std::shared_ptr<SourceOutlet>>>();
  more->push_back(std::move(outlet));
  outlets_ = std::move(more);
}

void OrvantaDeviceSource::sendOnSource(const media::SampleBufferPtr& sample) {
  // The source stream gets each sample first, and the outlets follow in the order they were added.
  streamSource->stream->send(sample, 0, std::uint64_t(sample->presentationTime.value));
  std::shared_ptr<const std::vector<std::shared_ptr<SourceOutlet>>> outlets;
  {
    std::lock_guard lock(outletsMutex_);
    // Only the pointer is copied under the lock; the outlets are called outside it.
    outlets = outlets_;
  }
  if (!outlets) return;
  for (const auto& outlet : *outlets) outlet->send(sample);
}

// --- statistics

void OrvantaDeviceSource::reportStatsIfNeeded() {
  const double now = context_.dispatcher->clock().nowSeconds();
  // Called only from the consume callback, so statistics appear only while a sink client writes
  // pictures.
  if (now - lastStatsAt < kStatsInterval) return;
  lastStatsAt = now;
  context_.systemLog->notice(fmt::format(
      "stats sink={}/{} consumers={} sinkOn={} format={} slow={} fitFail={}",
      consumedFrames.load(relaxed), forwardedFrames.load(relaxed), streamingCounter.load(relaxed),
      boolText(sinkStarted.load(relaxed)), activeFormatIndex.load(relaxed), slowSends.load(relaxed),
      fitFailures.load(relaxed)));
}

}  // namespace orvanta
