// The demo picture: without a phone, a generated test picture feeds the preview and the virtual
// camera 15 times a second. It follows the demo state the user edits: its size comes from the
// chosen aspect and quality, and it shows the effects the phone would apply (face mosaic,
// avatar, mirror), so that the effect controls can be tried without a phone.
//
// Work runs on the source's own serial queue "orvanta.demo"; each picture reaches the sample
// callback on the main queue. The effect settings are written on the main thread and read by the
// renderer on the source queue without a lock (a picture may mix old and new settings).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "link/options.h"
#include "platform/dispatch.h"
#include "platform/draw/canvas.h"
#include "platform/media/core_media.h"

namespace orvanta {

class DemoSource : public std::enable_shared_from_this<DemoSource> {
 public:
  static constexpr std::string_view kQueueLabel = "orvanta.demo";
  // Pictures handed out at once; when all are still held downstream a tick is skipped.
  static constexpr std::size_t kPoolBuffers = 6;

  using SampleCallback = std::function<void(media::SampleBufferPtr)>;

  static std::shared_ptr<DemoSource> make(dispatch::Dispatcher& dispatcher);
  ~DemoSource();
  DemoSource(const DemoSource&) = delete;
  DemoSource& operator=(const DemoSource&) = delete;

  // Main thread. The callback receives every picture, on the main thread.
  void setOnSample(SampleCallback callback) { onSample_ = std::move(callback); }

  // The effect settings; written on the main thread, read by the renderer.
  void setFaceBlurOn(bool on) { faceBlurOn_.store(on, std::memory_order_relaxed); }
  bool faceBlurOn() const { return faceBlurOn_.load(std::memory_order_relaxed); }
  void setBlurStrength(BlurStrength strength) {
    blurStrength_.store(strength, std::memory_order_relaxed);
  }
  BlurStrength blurStrength() const { return blurStrength_.load(std::memory_order_relaxed); }
  void setAvatarOn(bool on) { avatarOn_.store(on, std::memory_order_relaxed); }
  bool avatarOn() const { return avatarOn_.load(std::memory_order_relaxed); }
  void setAvatarCharacter(AvatarCharacter character) {
    avatarCharacter_.store(character, std::memory_order_relaxed);
  }
  AvatarCharacter avatarCharacter() const {
    return avatarCharacter_.load(std::memory_order_relaxed);
  }
  void setMirrorOn(bool on) { mirrorOn_.store(on, std::memory_order_relaxed); }
  bool mirrorOn() const { return mirrorOn_.load(std::memory_order_relaxed); }

  // The picture size for an aspect and a quality (raw values): the quality's height capped at
  // 720 as the short edge, the long edge from the aspect. Raw values that name no case count as
  // 16:9 and the lowest quality, the pair of the size a new source starts with.
  static FrameSize frameSizeFor(std::uint8_t aspect, std::uint8_t quality);

  // Main thread; the work happens on the source queue. A new size takes effect at the next
  // picture.
  void configure(std::uint8_t aspect, std::uint8_t quality);
  void start();
  void stop();

  // Draws and delivers one picture; run by the timer on the source queue.
  void renderFrame();

  const dispatch::QueuePtr& queue() const { return queue_; }

  // Confined to the source queue (read them there, or from a test once the queue is idle).
  int width() const { return width_; }
  int height() const { return height_; }
  std::int64_t frameIndex() const { return frameIndex_; }
  bool isRunning() const { return isRunning_; }
  const std::shared_ptr<media::PixelBufferPool>& pool() const { return pool_; }
  const media::VideoFormatPtr& format() const { return format_; }

 private:
  DemoSource(dispatch::QueuePtr queue, dispatch::QueuePtr mainQueue);
  void ensurePool();
  void draw(draw::Canvas& canvas);

  SampleCallback onSample_;  // main thread

  std::atomic<bool> faceBlurOn_{false};
  std::atomic<BlurStrength::Value> blurStrength_{BlurStrength::medium};
  std::atomic<bool> avatarOn_{false};
  std::atomic<AvatarCharacter::Value> avatarCharacter_{AvatarCharacter::male};
  std::atomic<bool> mirrorOn_{false};

  const dispatch::QueuePtr queue_;
  const dispatch::QueuePtr mainQueue_;

  // Confined to queue_.
  std::shared_ptr<dispatch::Timer> timer_;
  media::VideoFormatPtr format_;
  std::shared_ptr<media::PixelBufferPool> pool_;
  std::int64_t frameIndex_ = 0;
  bool isRunning_ = false;
  int width_ = 640;
  int height_ = 360;
  int fps_ = 15;
};

// The flat cartoon face the demo picture shows while the avatar is on.
namespace AvatarArtwork {
void draw(draw::Canvas& canvas, AvatarCharacter character, std::int64_t frameIndex, double width,
          double height);
}

// The badge in the demo picture's top-left corner: a plate with the camera icon and "Orvanta".
namespace DemoBranding {
void draw(draw::Canvas& canvas, double height);
}

}  // namespace orvanta
