// One writer thread and one reader thread on the ring, as the router's feed and the device's
// callback use it: every frame comes out once, in order, and intact, or is counted as skipped
// by the reader because too much waited.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "media/audio/audio_ring_buffer.h"

namespace orvanta {
namespace {

using audio::AudioBuffer;
using audio::AudioBufferList;
using audio::AudioFormat;
using audio::CommonFormat;
using audio::PCMBuffer;

TEST(AudioRingConcurrency, SequenceNumberedFramesArriveInOrder) {
  // Sequence numbers up to 2^22 are exact in a float.
  constexpr std::int64_t kFrames = 1'500'000;
  auto ring = AudioRingBuffer::make(2, 8'000);  // small, so both sides wrap often
  const RingState state = ring->state();
  std::atomic<bool> writerDone{false};

  std::thread writer([&] {
    std::mt19937 random(1);
    std::uniform_int_distribution<std::uint32_t> size(1, 700);
    const auto format = *AudioFormat::make(CommonFormat::float32, 8'000, 2, false);
    std::int64_t next = 1;
    while (next <= kFrames) {
      // Only what fits, so no frame is dropped: the reader can check every one.
      const std::int64_t free = ring->capacityFrames() - ring->framesHeld();
      const auto n =
          std::uint32_t(std::min<std::int64_t>({free, size(random), kFrames - next + 1}));
      if (n == 0) {
        std::this_thread::yield();
        continue;
      }
      auto buffer = PCMBuffer::make(format, n);
      buffer->setFrameLength(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        buffer->floatChannelData()[0][i] = float(next + i);
        buffer->floatChannelData()[1][i] = -float(next + i);
      }
      ring->write(*buffer);
      next += n;
    }
    writerDone = true;
  });

  std::int64_t expected = 1;
  std::int64_t bad = 0;
  std::thread reader([&] {
    std::mt19937 random(2);
    std::uniform_int_distribution<std::uint32_t> size(1, 900);
    std::vector<float> out(2 * 900);
    for (int call = 1; expected <= kFrames; ++call) {
      // Now and then the reader falls behind, as a callback that was not scheduled would, so
      // that more than 100 ms (800 frames) come to wait and the oldest are skipped.
      if (call % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const std::uint32_t frames = size(random);
      AudioBuffer buffer{2, frames * 8, out.data()};
      AudioBufferList list{1, &buffer};
      // The skip count is the reader's own: what it dropped in this call, it dropped before
      // the first frame it hands out.
      const std::int64_t skippedBefore = ring->skipped();
      RealtimeRender::process(&list, state);
      expected += ring->skipped() - skippedBefore;
      bool padding = false;
      for (std::uint32_t k = 0; k < frames; ++k) {
        const float left = out[2 * k];
        const float right = out[2 * k + 1];
        if (left == 0.0f && right == 0.0f) {
          padding = true;  // silence only after the frames that were there
          continue;
        }
        if (padding || left != float(expected) || right != -float(expected)) ++bad;
        ++expected;
      }
      if (padding && writerDone && expected <= kFrames && ring->framesHeld() == 0) break;
    }
  });

  writer.join();
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(expected, kFrames + 1);
  EXPECT_EQ(ring->overrun(), 0);
  EXPECT_EQ(ring->head(), kFrames);
  EXPECT_EQ(ring->tail(), kFrames);
}

}  // namespace
}  // namespace orvanta
