// The lock-free ring between the router's feed (one writer, under the router's lock) and the
// real-time I/O callback of the virtual microphone's device (one reader).
//
// The ring holds interleaved 32-bit float frames; two counters that never wrap (frames ever
// written, frames ever read) locate them, a frame's slot being its counter modulo the capacity.
// The writer publishes its counter with release after storing the samples and the reader
// acquires it before reading them; the reader publishes its counter the same way, so the writer
// never reuses a slot that is still being read.
//
// The real-time side works only on a RingState, a plain copy of the ring's pointers taken before
// the callback starts: no lock, no allocation, no reference counting.
//
// Latency stays bounded: a writer that runs ahead of the reader (a phone's burst after a network
// stall, a device callback that was not scheduled for a while, two clocks drifting apart) would
// otherwise leave the ring fuller, and every later sample that much later, for good. What has
// waited is what lies ahead of the newest write: a chunk that has just come (the demo tone's are
// 100 ms long) has not waited yet. When more than 100 ms wait ahead of it as the reader starts a
// cycle, the reader drops the oldest frames down to a small target and counts them. The writer
// publishes where its newest write began (before its write counter, so a reader that sees the
// write sees where it began); only the reader moves the read counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/audio/audio_format.h"
#include "platform/audio/audio_system.h"

namespace orvanta {

using RingCounter = std::atomic<std::int64_t>;
static_assert(RingCounter::is_always_lock_free);

struct RingState {
  float* storage = nullptr;
  std::int64_t capacity = 0;
  int channels = 0;
  RingCounter* head = nullptr;      // frames ever written
  RingCounter* tail = nullptr;      // frames ever read
  RingCounter* underrun = nullptr;  // frames the reader wanted beyond what the ring held
  RingCounter* overrun = nullptr;   // frames the writer dropped because the ring was full
  RingCounter* skipped = nullptr;   // frames the reader dropped because too many waited
  RingCounter* newest = nullptr;    // the write counter when the newest write that wrote began
  std::int64_t maxWaitFrames = 0;   // more than this waiting ahead of the newest write: drop
  std::int64_t catchUpFrames = 0;   // ... the oldest, down to this many (maxWaitFrames 0: never)
};

class AudioRingBuffer {
 public:
  static constexpr int kMaxChannels = 8;
  static constexpr std::int64_t kMinCapacityFrames = 1024;
  // The most audio that may wait ahead of the newest write as a read starts, and what is left
  // in the ring when more did. 30 ms is a phone chunk and a half and more than one device cycle
  // (1,024 frames at 48 kHz), so the cycles after a drop still find audio. In the audio_route
  // benchmark's burst case, with 20, 30 and 40 ms alike the first audio after a 500 ms stall
  // reached the microphone less than 60 ms after it was fed.
  static constexpr double kMaxWaitSeconds = 0.100;
  static constexpr double kCatchUpSeconds = 0.030;

  // A ring of about one second (at least 1,024 frames); nothing unless the rate is above 0 and
  // 1 <= channels <= 8.
  static std::unique_ptr<AudioRingBuffer> make(int channels, double sampleRate);
  ~AudioRingBuffer();
  AudioRingBuffer(const AudioRingBuffer&) = delete;
  AudioRingBuffer& operator=(const AudioRingBuffer&) = delete;

  // Writes the buffer's frames (32-bit float, interleaved or not) until the ring is full; the
  // frames that do not fit are dropped and counted as overrun. Ring channels beyond the buffer's
  // get its channel 0 when it has one channel, else silence. A buffer of another sample type, or
  // without data, writes nothing. The writer's side only.
  void write(const audio::PCMBuffer& buffer);
  // Frames a write could take now (the reader only ever frees more). The writer's side only.
  std::int64_t freeFrames() const;
  // Counts frames the writer dropped before they reached the ring (a chunk cut to what fits) as
  // overrun. The writer's side only.
  void addOverrun(std::int64_t frames);
  // Empties the ring and zeroes its counters and samples; only while no reader runs.
  void reset();

  RingState state() const;
  std::int64_t capacityFrames() const { return capacity_; }
  int channels() const { return channels_; }
  std::int64_t head() const;
  std::int64_t tail() const;
  std::int64_t underrun() const;
  std::int64_t overrun() const;
  std::int64_t skipped() const;
  std::int64_t newest() const;
  std::int64_t maxWaitFrames() const { return maxWait_; }
  std::int64_t catchUpFrames() const { return catchUp_; }
  // Frames held (head - tail, at least 0).
  std::int64_t framesHeld() const;

 private:
  struct alignas(64) Cell {
    RingCounter value{0};
  };
  AudioRingBuffer() = default;

  std::unique_ptr<float[]> storage_;
  std::unique_ptr<Cell> head_;
  std::unique_ptr<Cell> tail_;
  std::unique_ptr<Cell> underrun_;
  std::unique_ptr<Cell> overrun_;
  std::unique_ptr<Cell> skipped_;
  std::unique_ptr<Cell> newest_;
  std::int64_t capacity_ = 0;
  std::int64_t maxWait_ = 0;
  std::int64_t catchUp_ = 0;
  int channels_ = 0;
};

// The real-time functions: the whole body of the router's I/O callback.
namespace RealtimeRender {

// Fills the device's output buffers from the ring: the frame count comes from the first buffer
// (its byte size over 4 bytes times its channels, 0 channels counting as 1); a first buffer too
// small for one frame leaves everything untouched.
void process(audio::AudioBufferList* output, const RingState& state);

// Reads up to `frames` frames into the output: one buffer is interleaved output (channels beyond
// the ring's get silence); several buffers get one ring channel each (buffers beyond the ring's
// channels get silence). What the ring could not supply is silence, counted as underrun when
// some frames were there. No buffer is written beyond its byte size.
// Before reading, when more than the state's maxWaitFrames wait ahead of the newest write, the
// oldest are dropped (counted as skipped) until the catch-up target is left; never into the
// newest write, and never so far that this read comes out short.
void render(const RingState& state, audio::AudioBufferList* output, std::int64_t frames);

}  // namespace RealtimeRender

}  // namespace orvanta
