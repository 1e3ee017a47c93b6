// The ring between the router's feed and the real-time render.
#include <gtest/gtest.h>

#include <vector>

#include "media/audio/audio_ring_buffer.h"

namespace orvanta {
namespace {

using audio::AudioBuffer;
using audio::AudioBufferList;
using audio::AudioFormat;
using audio::CommonFormat;
using audio::PCMBuffer;

// A float buffer whose frame i, channel c holds value(i, c).
template <class Value>
std::shared_ptr<PCMBuffer> floatBuffer(std::uint32_t channels, bool interleaved,
                                       std::uint32_t frames, Value value) {
  // Every buffer from this helper is float32 at 48 kHz, whatever rate the ring under test was made
  // for; only the channel count and the layout vary.
  auto buffer = PCMBuffer::make(
      *AudioFormat::make(CommonFormat::float32, 48'000, channels, interleaved), frames);
  // Sets the frame length to the full capacity so the ring's write sees all the frames.
  buffer->setFrameLength(frames);
  float* const* data = buffer->floatChannelData();
  for (std::uint32_t i = 0; i < frames; ++i) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      // An interleaved buffer keeps every channel in data[0], with frame i, channel c at i *
      // channels + c. A planar buffer keeps one array per channel in data[c].
      if (interleaved) {
        data[0][i * channels + c] = value(i, c);
      } else {
        data[c][i] = value(i, c);
      }
    }
  }
  return buffer;
}

// Frame f, channel c of what the ring holds, counted from its read position.
float held(const AudioRingBuffer& ring, std::int64_t f, int c) {
  const RingState s = ring.state();
  // Reads the ring's storage directly. Frames are stored interleaved with the ring's channel
  // count, and tail is a running count that wraps into the storage by modulo. With tail 5,000 on a
  // ring of 8,000 frames, f = 3,500 reads storage frame 500.
  return s.storage[((ring.tail() + f) % s.capacity) * s.channels + c];
}

// Marks the frames [0, n) of a ring as read, as a render of n frames would.
void consume(AudioRingBuffer& ring, std::int64_t n) {
  // One interleaved buffer with the ring's own channel count, sized to exactly n frames (bytes =
  // floats * 4). This makes the render read n frames when that many are held.
  std::vector<float> sink(std::size_t(n) * std::size_t(ring.channels()));
  AudioBuffer buffer{std::uint32_t(ring.channels()), std::uint32_t(sink.size() * 4), sink.data()};
  AudioBufferList list{1, &buffer};
  RealtimeRender::render(ring.state(), &list, n);
}

TEST(AudioRingBuffer, CapacityIsAboutOneSecondAndAtMost100MsMayWait) {
  struct Case {
    int channels;
    double rate;
    std::int64_t capacity;  // 0: no ring
    std::int64_t maxWait = 0;
    std::int64_t catchUp = 0;
  };
  // Expected values follow rate / 10 for the wait limit and 3 * rate / 100 for the catch-up
  // target: 8,000 Hz gives 800 and 240. At 1,000 Hz the capacity is 1,024, not 1,000, and 44,100.5
  // Hz gives 44,101. Nine or zero channels, and a rate of zero or less, give no ring.
  const Case cases[] = {
      {2, 48'000, 48'000, 4'800, 1'440},
      {2, 8'000, 8'000, 800, 240},
      {2, 1'000, 1'024, 100, 30},
      {2, 44'100.5, 44'101, 4'410, 1'323},
      {1, 44'100, 44'100, 4'410, 1'323},
      {8, 48'000, 48'000, 4'800, 1'440},
      {9, 48'000, 0},
      {0, 48'000, 0},
      {2, 0, 0},
      {2, -48'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch " << c.rate << " Hz");
    const auto ring = AudioRingBuffer::make(c.channels, c.rate);
    if (c.capacity == 0) {
      EXPECT_EQ(ring, nullptr);
      continue;
    }
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->capacityFrames(), c.capacity);
    EXPECT_EQ(ring->head(), 0);
    EXPECT_EQ(ring->underrun(), 0);
    EXPECT_EQ(ring->maxWaitFrames(), c.maxWait);
    EXPECT_EQ(ring->catchUpFrames(), c.catchUp);
    EXPECT_EQ(ring->state().maxWaitFrames, c.maxWait);
    EXPECT_EQ(ring->state().catchUpFrames, c.catchUp);
  }
}

TEST(AudioRingBuffer, FullRingKeepsItsFramesAndCountsTheNewestAsOverrun) {
  auto ring = AudioRingBuffer::make(2, 8'000);
  const std::int64_t capacity = ring->capacityFrames();
  // Hold capacity - 600 frames, with the counters past one wrap.
  ring->write(*floatBuffer(2, true, 5'000, [](auto, auto) { return 0.0f; }));
  // Moves head and tail to 5,000 together, so the 7,400 frames written next run past the end of
  // the 8,000-frame storage to count 12,400.
  consume(*ring, 5'000);
  ring->write(
      *floatBuffer(2, true, std::uint32_t(capacity - 600), [](auto, auto) { return -1.0f; }));
  // Only 600 frames are free, so the 600 oldest frames of this planar buffer go in and its newest
  // 400 are dropped and counted. The frames already held are never overwritten.
  ring->write(*floatBuffer(2, false, 1'000, [](std::uint32_t i, auto) { return float(i); }));
  EXPECT_EQ(ring->framesHeld(), capacity);
  EXPECT_EQ(ring->overrun(), 400);
  // The 600 oldest frames of the buffer made it, after what was there.
  EXPECT_EQ(held(*ring, capacity - 601, 0), -1.0f);
  EXPECT_EQ(held(*ring, capacity - 600, 0), 0.0f);
  EXPECT_EQ(held(*ring, capacity - 1, 1), 599.0f);
}

TEST(AudioRingBuffer, MapsSourceChannelsOntoRingChannels) {
  struct Case {
    const char* name;
    std::uint32_t sourceChannels;
    bool interleaved;
    int ringChannels;
    std::vector<float> expectedFrame1;  // ring frame 1 after writing
  };
  // Source frame i, channel c holds 10 * i + c + 1.
  const Case cases[] = {
      {"mono into stereo", 1, true, 2, {11, 11}},
      {"mono non-interleaved into 4 channels", 1, false, 4, {11, 11, 11, 11}},
      {"3-channel planar into stereo", 3, false, 2, {11, 12}},
      {"stereo interleaved into 4 channels", 2, true, 4, {11, 12, 0, 0}},
      {"stereo planar into mono", 2, false, 1, {11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ring = AudioRingBuffer::make(c.ringChannels, 48'000);
    ring->write(
        *floatBuffer(c.sourceChannels, c.interleaved, 3,
                     [](std::uint32_t i, std::uint32_t ch) { return float(10 * i + ch + 1); }));
    ASSERT_EQ(ring->framesHeld(), 3);
    for (int ch = 0; ch < c.ringChannels; ++ch) {
      EXPECT_EQ(held(*ring, 1, ch), c.expectedFrame1[std::size_t(ch)]) << "channel " << ch;
    }
  }
}

TEST(AudioRingBuffer, IntegerBuffersWriteNothing) {
  auto ring = AudioRingBuffer::make(2, 48'000);
  // Only float samples are taken. An int16 buffer is ignored, and its frames don't count as
  // overrun either.
  auto buffer = PCMBuffer::make(*AudioFormat::make(CommonFormat::int16, 48'000, 2, true), 100);
  buffer->setFrameLength(100);
  ring->write(*buffer);
  EXPECT_EQ(ring->framesHeld(), 0);
  EXPECT_EQ(ring->overrun(), 0);
}

TEST(AudioRingBuffer, ResetClearsCountersAndSamples) {
  auto ring = AudioRingBuffer::make(2, 1'000);
  // The 476 frames that don't fit make overrun non-zero. The later steps make underrun, skipped
  // and newest non-zero too, so that reset has something to clear in each.
  ring->write(*floatBuffer(2, true, 1'500, [](auto, auto) { return 0.5f; }));  // 1,024 fit
  consume(*ring, 1'000);
  ring->write(*floatBuffer(2, true, 500, [](auto, auto) { return 0.5f; }));
  ring->write(*floatBuffer(2, true, 50, [](auto, auto) { return 0.5f; }));
  consume(*ring, 1);  // 524 waited ahead of the newest 50, over 100 ms: they go
  std::vector<float> out(2'000);
  AudioBuffer big{2, std::uint32_t(out.size() * 4), out.data()};
  AudioBufferList list{1, &big};
  RealtimeRender::process(&list, ring->state());  // asks 1,000, gets 49: underrun
  ASSERT_GT(ring->overrun(), 0);
  ASSERT_GT(ring->underrun(), 0);
  ASSERT_EQ(ring->skipped(), 524);
  ASSERT_GT(ring->newest(), 0);
  ring->reset();
  EXPECT_EQ(ring->head(), 0);
  EXPECT_EQ(ring->tail(), 0);
  EXPECT_EQ(ring->underrun(), 0);
  EXPECT_EQ(ring->overrun(), 0);
  EXPECT_EQ(ring->skipped(), 0);
  EXPECT_EQ(ring->newest(), 0);
  const RingState s = ring->state();
  // Reset zeroes every one of the capacity * channels stored samples, not only the counters.
  for (std::int64_t i = 0; i < s.capacity * s.channels; ++i) ASSERT_EQ(s.storage[i], 0.0f);
}

// --- Rendering ---

struct RenderCase {
  const char* name;
  std::int64_t available;
  std::int64_t frames;
  // copied: frames taken from the ring. underrun: frames the read lacked.
  std::int64_t copied;
  std::int64_t underrun;
};

TEST(RealtimeRender, CopiesWhatIsThereAndPadsWithSilence) {
  // A partial read counts only what it lacked: 300 of 512 gives an underrun of 212. A read from an
  // empty ring pads with silence but counts no underrun.
  const RenderCase cases[] = {
      {"300 of 512", 300, 512, 300, 212},
      {"empty ring", 0, 512, 0, 0},
      {"more than asked", 1'000, 512, 512, 0},
      {"exactly asked", 512, 512, 512, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ring = AudioRingBuffer::make(2, 48'000);
    if (c.available > 0) {
      ring->write(
          *floatBuffer(2, true, std::uint32_t(c.available), [](std::uint32_t i, std::uint32_t ch) {
            return float(i + 1) * (ch == 0 ? 1.0f : -1.0f);
          }));
    }
    // Filled with 7 so that silence written by the render can't be confused with memory the render
    // never touched.
    std::vector<float> out(std::size_t(c.frames) * 2, 7.0f);
    AudioBuffer buffer{2, std::uint32_t(out.size() * 4), out.data()};
    AudioBufferList list{1, &buffer};
    RealtimeRender::process(&list, ring->state());
    for (std::int64_t k = 0; k < c.frames; ++k) {
      const float expected = k < c.copied ? float(k + 1) : 0.0f;
      ASSERT_EQ(out[std::size_t(2 * k)], expected) << "frame " << k;
      ASSERT_EQ(out[std::size_t(2 * k + 1)], -expected) << "frame " << k;
    }
    EXPECT_EQ(ring->tail(), c.copied);
    EXPECT_EQ(ring->underrun(), c.underrun);
  }
}

TEST(RealtimeRender, MoreThan100MsWaitingDropsTheOldestDownToTheTarget) {
  // At 48 kHz: more than 4,800 frames waiting ahead of the newest write as a read starts are cut
  // to 1,440 in all, or to the newest write or the read's own size when either is larger.
  struct Case {
    const char* name;
    std::int64_t waited;  // written before the newest write
    std::int64_t newest;  // the newest write
    std::int64_t frames;  // read
    std::int64_t skipped;
    std::int64_t underrun;
  };
  // Worked through for "one frame more": 4,801 + 960 = 5,761 frames are held and cut to 1,440, so
  // 4,321 are skipped. A full ring gives 48,000 - 1,440 = 46,560. A read of 2,048 keeps 2,048, so
  // 3,713 are skipped. A newest write of 4,800 keeps only that write. One write alone drops
  // nothing, since nothing waited ahead of it. A read of 8,192 finds 5,960 frames and lacks 2,232.
  const Case cases[] = {
      {"below the target", 400, 600, 512, 0, 0},
      {"exactly 100 ms", 4'800, 960, 512, 0, 0},
      {"one frame more", 4'801, 960, 512, 4'321, 0},
      {"a full ring", 47'040, 960, 512, 46'560, 0},
      {"a read larger than the target", 4'801, 960, 2'048, 3'713, 0},
      {"a newest write larger than the target", 4'801, 4'800, 1'024, 4'801, 0},
      {"the demo tone's 100 ms chunks, read as they come", 1'000, 4'800, 1'024, 0, 0},
      {"one large write, nothing before it", 0, 9'600, 512, 0, 0},
      {"a read larger than what waits", 5'000, 960, 8'192, 0, 2'232},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ring = AudioRingBuffer::make(2, 48'000);
    // Frame i holds i + 1 (left) and -(i + 1) (right); the counters start past a wrap.
    ring->write(*floatBuffer(2, true, 47'000, [](auto, auto) { return 0.0f; }));
    // Starts both counters at 47,000, so the writes below cross the 48,000-frame storage end.
    consume(*ring, 47'000);
    auto sequence = [](std::int64_t first) {
      return [first](std::uint32_t i, std::uint32_t ch) {
        return float(first + i + 1) * (ch == 0 ? 1.0f : -1.0f);
      };
    };
    // The frames that waited are written planar and the newest write interleaved, so both source
    // layouts pass through the dropping path.
    if (c.waited > 0) ring->write(*floatBuffer(2, false, std::uint32_t(c.waited), sequence(0)));
    ring->write(*floatBuffer(2, true, std::uint32_t(c.newest), sequence(c.waited)));
    // newest() is the head count at which the latest write began: 47,000 plus what waited before
    // it.
    ASSERT_EQ(ring->newest(), 47'000 + c.waited);

    // Two reads in a row: the first drops, the second goes on where the first stopped.
    const std::int64_t available = c.waited + c.newest;
    // Frame values start at 1, so the first frame handed out is the one right after the skipped
    // frames.
    std::int64_t next = c.skipped + 1;
    for (int read = 0; read < 2; ++read) {
      SCOPED_TRACE(read);
      std::vector<float> out(std::size_t(c.frames) * 2, 7.0f);
      AudioBuffer buffer{2, std::uint32_t(out.size() * 4), out.data()};
      AudioBufferList list{1, &buffer};
      const std::int64_t before = ring->framesHeld();
      RealtimeRender::process(&list, ring->state());
      for (std::int64_t k = 0; k < c.frames; ++k) {
        const float expected = next <= available ? float(next++) : 0.0f;
        ASSERT_EQ(out[std::size_t(2 * k)], expected) << "frame " << k;
        ASSERT_EQ(out[std::size_t(2 * k + 1)], -expected) << "frame " << k;
      }
      // The second read drops nothing more, because the count stays at the first read's value.
      EXPECT_EQ(ring->skipped(), c.skipped);
      if (read == 0) {
        // For "one frame more": 5,761 - 4,321 - 512 leaves 928 frames held.
        EXPECT_EQ(ring->framesHeld(), std::max<std::int64_t>(0, before - c.skipped - c.frames));
        EXPECT_EQ(ring->underrun(), c.underrun);
      }
    }
  }
}

TEST(RealtimeRender, AWriteUnderWayLeavesTheRingAlone) {
  // The reader sees the write counter of one write and the start of the next, still under way:
  // it cannot tell what waited ahead of the newest visible write and drops nothing this cycle.
  auto ring = AudioRingBuffer::make(2, 48'000);
  ring->write(*floatBuffer(2, true, 9'000, [](auto, auto) { return 0.5f; }));
  ring->write(*floatBuffer(2, true, 960, [](auto, auto) { return 0.5f; }));
  RingState state = ring->state();
  // A counter equal to head stands for a write that has begun but has not advanced head yet. Only
  // the copied state points at it, so the ring's own counters stay as they are.
  RingCounter underWay{ring->head()};  // where the next write began
  state.newest = &underWay;
  std::vector<float> out(2 * 512);
  AudioBuffer buffer{2, std::uint32_t(out.size() * 4), out.data()};
  AudioBufferList list{1, &buffer};
  RealtimeRender::process(&list, state);
  EXPECT_EQ(ring->skipped(), 0);
  EXPECT_EQ(ring->tail(), 512);
  // Once the write that goes with the counter is seen, the next cycle catches up.
  RealtimeRender::process(&list, ring->state());
  // The real state shows the 960-frame write beginning at 9,000. After the first read, 9,448
  // frames are held, 8,488 of them ahead of that write, which is more than 4,800. The held frames
  // are cut to max(1,440, 960, 512) = 1,440.
  EXPECT_EQ(ring->skipped(), 9'960 - 512 - 1'440);
}

TEST(RealtimeRender, OneBufferPerChannel) {
  auto ring = AudioRingBuffer::make(2, 48'000);
  ring->write(*floatBuffer(2, false, 64, [](std::uint32_t i, std::uint32_t ch) {
    return ch == 0 ? float(i) : -float(i);
  }));
  std::vector<float> left(32, 7), right(32, 7), third(32, 7);
  // Each mono buffer of 128 bytes holds 32 frames. The third buffer has no ring channel, so it is
  // filled with zeros.
  AudioBuffer buffers[] = {{1, 128, left.data()}, {1, 128, right.data()}, {1, 128, third.data()}};
  AudioBufferList list{3, buffers};
  RealtimeRender::process(&list, ring->state());
  for (int k = 0; k < 32; ++k) {
    EXPECT_EQ(left[std::size_t(k)], float(k));
    EXPECT_EQ(right[std::size_t(k)], -float(k));
    EXPECT_EQ(third[std::size_t(k)], 0.0f);
  }
  EXPECT_EQ(ring->tail(), 32);
}

TEST(RealtimeRender, InterleavedOutputWiderThanTheRing) {
  auto ring = AudioRingBuffer::make(2, 48'000);
  ring->write(*floatBuffer(
      2, true, 8, [](std::uint32_t i, std::uint32_t ch) { return float(i * 2 + ch + 1); }));
  // A stride of three floats per frame. The 96-byte buffer holds 8 frames, and the slot with no
  // ring channel gets zero.
  std::vector<float> out(3 * 8, 7);
  AudioBuffer buffer{3, std::uint32_t(out.size() * 4), out.data()};
  AudioBufferList list{1, &buffer};
  RealtimeRender::process(&list, ring->state());
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(out[std::size_t(3 * k)], float(2 * k + 1));
    EXPECT_EQ(out[std::size_t(3 * k + 1)], float(2 * k + 2));
    EXPECT_EQ(out[std::size_t(3 * k + 2)], 0.0f);
  }
}

TEST(RealtimeRender, TooSmallFirstBufferLeavesEverythingAlone) {
  auto ring = AudioRingBuffer::make(2, 48'000);
  ring->write(*floatBuffer(2, true, 10, [](auto, auto) { return 1.0f; }));
  float out[2] = {7, 7};
  // Six bytes can't hold one 8-byte stereo frame, so the render copies nothing and leaves the read
  // position where it was.
  AudioBuffer buffer{2, 6, out};  // less than one stereo frame
  AudioBufferList list{1, &buffer};
  RealtimeRender::process(&list, ring->state());
  EXPECT_EQ(out[0], 7.0f);
  EXPECT_EQ(ring->tail(), 0);

  AudioBufferList none{0, nullptr};
  RealtimeRender::process(&none, ring->state());
  EXPECT_EQ(ring->tail(), 0);
}

TEST(RealtimeRender, NeverWritesPastABuffersEnd) {
  // A first buffer of 16 frames and a second one of only 4: the second gets 4 samples.
  auto ring = AudioRingBuffer::make(2, 48'000);
  ring->write(*floatBuffer(2, false, 16, [](std::uint32_t i, auto) { return float(i + 1); }));
  std::vector<float> first(16, 7);
  std::vector<float> second(5, 7);  // the fifth float is a guard
  // The first buffer's 64 bytes set the read to 16 frames. The second buffer's 16 bytes take only
  // its first 4 samples, and the guard float stays untouched.
  AudioBuffer buffers[] = {{1, 64, first.data()}, {1, 16, second.data()}};
  AudioBufferList list{2, buffers};
  RealtimeRender::process(&list, ring->state());
  EXPECT_EQ(first[15], 16.0f);
  EXPECT_EQ(second[3], 4.0f);
  EXPECT_EQ(second[4], 7.0f);
  // All 16 frames count as read, even though the second channel got only 4 of them.
  EXPECT_EQ(ring->tail(), 16);
}

TEST(RealtimeRender, MissingDataPointerStillConsumes) {
  auto ring = AudioRingBuffer::make(2, 48'000);
  ring->write(*floatBuffer(2, true, 100, [](auto, auto) { return 1.0f; }));
  std::vector<float> right(10, 7);
  // The byte size of the null first buffer still sets the read at 10 frames, and the second
  // channel is filled as usual.
  AudioBuffer buffers[] = {{1, 40, nullptr}, {1, 40, right.data()}};
  AudioBufferList list{2, buffers};
  RealtimeRender::process(&list, ring->state());
  EXPECT_EQ(ring->tail(), 10);
  EXPECT_EQ(right[9], 1.0f);
}

TEST(AudioRingBuffer, OrderSurvivesManyWraps) {
  // 257 is odd, so it never divides 1,024. Across 40 rounds the writes straddle the storage end at
  // shifting offsets, about ten wraps in 10,280 frames.
  auto ring = AudioRingBuffer::make(1, 1'000);  // 1,024 frames
  float next = 1;
  float expected = 1;
  std::vector<float> out(300);
  for (int round = 0; round < 40; ++round) {
    ring->write(*floatBuffer(1, true, 257, [&](auto, auto) { return next++; }));
    AudioBuffer buffer{1, 257 * 4, out.data()};
    AudioBufferList list{1, &buffer};
    // Each read finds only the newest write, with nothing waiting ahead of it. So even though 257
    // frames exceed this ring's 100-frame wait limit, no frames are skipped.
    RealtimeRender::process(&list, ring->state());
    for (int k = 0; k < 257; ++k) ASSERT_EQ(out[std::size_t(k)], expected++);
  }
  EXPECT_EQ(ring->head(), 40 * 257);
  EXPECT_EQ(ring->overrun(), 0);
  EXPECT_EQ(ring->underrun(), 0);
}

}  // namespace
}  // namespace orvanta
