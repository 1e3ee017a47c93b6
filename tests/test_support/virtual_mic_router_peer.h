// The microphone router's inner state, for tests and benchmarks that check what the status text
// only rounds or leaves out: the product reads none of it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "media/audio/virtual_mic_router.h"

namespace orvanta::test {

class VirtualMicRouterPeer {
 public:
  explicit VirtualMicRouterPeer(const VirtualMicRouter& router) : router_(router) {}

  bool userDisabled() const { return router_.userDisabled_; }
  bool autoAttempted() const { return router_.autoAttempted_; }
  bool defaultInputReplaced() const { return router_.defaultInputReplaced_; }
  std::optional<audio::DeviceID> savedDefaultInput() const { return router_.savedDefaultInput_; }
  float peakLevel() const { return router_.peakLevel_; }
  std::int64_t feedChunks() const { return router_.feedChunks_; }
  // Chunks dropped because they could not be converted and were not 32-bit float.
  std::int64_t droppedChunks() const { return router_.droppedChunks_; }

  std::optional<audio::DeviceID> deviceID() const {
    std::lock_guard lock(router_.ioLock_);
    return router_.deviceID_;
  }
  std::optional<audio::AudioFormat> targetFormat() const {
    std::lock_guard lock(router_.ioLock_);
    return router_.targetFormat_;
  }
  // The ring's counters (0 without a ring): frames held, underrun, overrun (a chunk's frames
  // beyond the ring's room included), frames the callback skipped because too many waited.
  std::int64_t framesHeld() const { return ring(&AudioRingBuffer::framesHeld); }
  std::int64_t underrun() const { return ring(&AudioRingBuffer::underrun); }
  std::int64_t overrun() const { return ring(&AudioRingBuffer::overrun); }
  std::int64_t skipped() const { return ring(&AudioRingBuffer::skipped); }
  // The converter in place, to check it is kept.
  const PCMConverter* converter() const {
    std::lock_guard lock(router_.ioLock_);
    return router_.converter_.get();
  }

 private:
  std::int64_t ring(std::int64_t (AudioRingBuffer::*counter)() const) const {
    std::lock_guard lock(router_.ioLock_);
    return router_.ring_ ? (router_.ring_.get()->*counter)() : 0;
  }

  const VirtualMicRouter& router_;
};

}  // namespace orvanta::test
