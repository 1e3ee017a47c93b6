// Stand-ins for what surrounds the camera extension's classes in a real run: a system logger
// that keeps its lines, and a stream host that plays the framework and its clients (it records
// what is sent, holds consume requests until the test answers them, and can hold on to sent
// pictures the way a slow reader does).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "extension/system_logger.h"
#include "platform/cmio/extension.h"
#include "platform/dispatch.h"

namespace orvanta::test {

class CapturingLogger final : public SystemLogger {
 public:
  void log(Level level, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, std::string(message)});
  }
  struct Line {
    Level level;
    std::string text;
  };
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines that start with `prefix`.
  std::vector<Line> withPrefix(const std::string& prefix) const {
    std::vector<Line> out;
    for (const auto& l : lines()) {
      if (l.text.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

class FakeStreamHost final : public cmio::StreamHost {
 public:
  // Completions are delivered on this queue, as the framework's callback queue would.
  explicit FakeStreamHost(dispatch::QueuePtr callbackQueue) : queue_(std::move(callbackQueue)) {}

  struct Sent {
    const media::PixelBuffer* picture = nullptr;  // identity only, unless held
    int width = 0;
    int height = 0;
    bool opaque = false;       // every pixel's alpha 255
    bool opaqueBlack = false;  // every pixel (0, 0, 0, 255)
    media::MediaTime duration;
    std::uint64_t hostTime = 0;
    media::SampleBufferPtr sample;  // only while holdSent
  };
  struct Consume {
    cmio::ClientPtr client;
    cmio::ConsumeCompletion completion;
    cmio::SampleArrival arrival;
  };

  void send(cmio::ExtensionStream&, const media::SampleBufferPtr& sample, std::uint32_t,
            std::uint64_t hostTime) override {
    Sent record;
    if (auto b = sample->imageBuffer()) {
      record.picture = b.get();
      record.width = b->width();
      record.height = b->height();
      record.opaque = record.opaqueBlack = b->baseAddress() != nullptr;
      for (int y = 0; y < b->height() && record.opaque; ++y) {
        const std::uint8_t* row = b->baseAddress() + std::size_t(y) * b->bytesPerRow();
        for (int x = 0; x < b->width(); ++x) {
          const std::uint8_t* p = row + 4 * std::size_t(x);
          record.opaque = record.opaque && p[3] == 255;
          record.opaqueBlack = record.opaqueBlack && p[0] == 0 && p[1] == 0 && p[2] == 0;
        }
      }
      record.opaqueBlack = record.opaqueBlack && record.opaque;
    }
    record.duration = sample->duration;
    record.hostTime = hostTime;
    if (holdSent) record.sample = sample;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(std::move(record));
    }
    if (onSend) onSend(sample);
  }
  void consume(cmio::ExtensionStream&, const cmio::ClientPtr& client,
               cmio::ConsumeCompletion completion, cmio::SampleArrival arrival) override {
    std::lock_guard lock(mutex_);
    consumes_.push_back({client, std::move(completion), std::move(arrival)});
  }
  void notifyScheduledOutputChanged(cmio::ExtensionStream&,
                                    const cmio::ScheduledOutput& output) override {
    std::lock_guard lock(mutex_);
    notified_.push_back(output.sequenceNumber);
  }

  // Answers the oldest waiting consume request (on the callback queue); false when none waits.
  bool answer(media::SampleBufferPtr sample, std::uint64_t sequenceNumber,
              std::optional<cmio::Error> error = std::nullopt) {
    Consume c;
    {
      std::lock_guard lock(mutex_);
      if (consumes_.empty()) return false;
      c = std::move(consumes_.front());
      consumes_.pop_front();
    }
    // Without a thread of its own, the arrival comes on the callback queue, just before.
    queue_->async([c, sample, sequenceNumber, error] {
      if (sample && c.arrival) c.arrival(sample);
      c.completion(sample, sequenceNumber, 0, false, error);
    });
    return true;
  }

  std::size_t waitingConsumes() const {
    std::lock_guard lock(mutex_);
    return consumes_.size();
  }
  cmio::ClientPtr waitingClient() const {
    std::lock_guard lock(mutex_);
    return consumes_.empty() ? nullptr : consumes_.front().client;
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Lets go of every held picture (the records stay).
  void releaseSent() {
    std::vector<media::SampleBufferPtr> gone;
    {
      std::lock_guard lock(mutex_);
      for (auto& r : sent_) gone.push_back(std::move(r.sample));
    }
  }
  std::vector<std::uint64_t> notified() const {
    std::lock_guard lock(mutex_);
    return notified_;
  }

  // Keep sent pictures (a reader that holds on to them) instead of letting go at once.
  std::atomic<bool> holdSent{false};
  // Runs inside every send, on the sending queue.
  std::function<void(const media::SampleBufferPtr&)> onSend;

 private:
  dispatch::QueuePtr queue_;
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::deque<Consume> consumes_;
  std::vector<std::uint64_t> notified_;
};

}  // namespace orvanta::test
