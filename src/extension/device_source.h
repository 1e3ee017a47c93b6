// The camera extension's device: its formats and pools, its two streams, and the frame path
// (the sink's consume loop, the latest-frame hand-off to the send queue, pass-through or
// letterbox fit, black frames while programs read and nothing writes, counters and the
// statistics line).
//
// Queues: the provider's callback queue runs the start/stop operations, the consume loop and
// its completions; the transport's thread puts each consumed picture in the pending slot as it
// arrives; "orvanta.ext.timer" runs the black-frame timer only; "orvanta.ext.send" runs the
// drain and everything it calls. pendingMutex guards exactly pendingFrame, pendingBlack and
// drainScheduled. Every other field shared across queues has one writer and is an atomic read
// with relaxed ordering (log lines, statistics and the timer's test only).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extension/context.h"
#include "extension/formats.h"
#include "platform/cmio/extension.h"
#include "platform/media/core_media.h"

namespace orvanta {

class OrvantaStreamSource;
class OrvantaStreamSink;

// Another way out for the source stream's pictures besides our transport (the PipeWire node).
// It is given every frame the source stream sends, on the send queue, and must return at once.
class SourceOutlet {
 public:
  virtual ~SourceOutlet() = default;
  virtual void send(const media::SampleBufferPtr& sample) = 0;
};

class OrvantaDeviceSource final : public cmio::DeviceSource,
                                  public std::enable_shared_from_this<OrvantaDeviceSource> {
 public:
  // Builds the device with its formats, pools and streams. A stream that cannot be added stops
  // the process (context.fatal); nothing is given then.
  static std::shared_ptr<OrvantaDeviceSource> create(const std::string& localizedName,
                                                     const ExtensionContext& context);
  ~OrvantaDeviceSource() override;

  // Properties (callback queue).
  cmio::PropertySet availableProperties() const override;
  std::optional<cmio::PropertyState> deviceProperties(const cmio::PropertySet& keys) override;
  bool setDeviceProperties(const cmio::PropertyState& state) override;

  // Readers and the black-frame timer (callback queue).
  void startStreaming();
  void stopStreaming();
  // Sink consumption (callback queue).
  void startStreamingSink(const cmio::ClientPtr& client);
  void stopStreamingSink();
  void consumeBuffer(const cmio::ClientPtr& client);
  // The pending slot (any queue).
  void enqueueLatest(media::SampleBufferPtr sample);
  void requestBlackFrame();
  // The send queue.
  void drain();
  void forward(const media::SampleBufferPtr& sample);
  void sendBlackFrame();
  // A new picture of the format's size holding `source` letterboxed; nothing when the index is
  // out of range, the pool has no buffer to give, or the source has no pixels.
  media::PixelBufferPtr fit(const media::PixelBuffer& source, std::size_t formatIndex);
  // After every consumed sink frame (callback queue).
  void reportStatsIfNeeded();

  std::shared_ptr<cmio::ExtensionDevice> device;
  std::shared_ptr<OrvantaStreamSource> streamSource;
  std::shared_ptr<OrvantaStreamSink> streamSink;
  std::atomic<std::uint32_t> streamingCounter{0};
  std::shared_ptr<dispatch::Timer> timer;  // callback queue
  dispatch::QueuePtr timerQueue;           // "orvanta.ext.timer"
  std::vector<media::VideoFormatPtr> videoDescriptions;
  std::vector<std::shared_ptr<media::PixelBufferPool>> bufferPools;  // null: no pool
  std::optional<std::size_t> blackFrameAllocationThreshold;
  std::atomic<std::int64_t> activeFormatIndex{0};
  std::atomic<bool> sinkStarted{false};
  std::atomic<std::int64_t> consumedFrames{0};
  std::atomic<std::int64_t> forwardedFrames{0};
  std::atomic<std::int64_t> blackFramesSent{0};
  double lastStatsAt = 0;        // seconds of the monotonic clock; callback queue
  dispatch::QueuePtr sendQueue;  // "orvanta.ext.send"
  std::mutex pendingMutex;
  media::SampleBufferPtr pendingFrame;
  bool pendingBlack = false;
  bool drainScheduled = false;
  std::atomic<std::int64_t> slowSends{0};
  std::atomic<std::int64_t> fitFailures{0};
  std::optional<std::string> consumeClientID;  // callback queue

  const ExtensionContext& context() const { return context_; }

  // Adds a way out for the source stream's pictures. Any thread.
  void addOutlet(std::shared_ptr<SourceOutlet> outlet);

 private:
  OrvantaDeviceSource(const std::string& localizedName, const ExtensionContext& context);
  bool init(const std::string& localizedName);
  void scheduleDrain();
  std::size_t currentIndex(std::size_t count) const;
  void fileLog(std::string message) const;
  // Sends on the source stream and hands the frame to every outlet (send queue).
  void sendOnSource(const media::SampleBufferPtr& sample);

  ExtensionContext context_;
  // Replaced whole when one is added, so a frame takes the list without copying it.
  mutable std::mutex outletsMutex_;
  std::shared_ptr<const std::vector<std::shared_ptr<SourceOutlet>>> outlets_;
};

}  // namespace orvanta
