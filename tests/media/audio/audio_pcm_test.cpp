// The phone's audio announcement, chunks into buffers, and conversion into the device's format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "media/audio/audio_config.h"
#include "media/audio/pcm.h"
#include "test_support/audio_signal.h"
#include "test_support/pcm_chunk.h"

namespace orvanta {
namespace {

using audio::AudioFormat;
using audio::CommonFormat;
using audio::PCMBuffer;

// Dereferences the result of AudioFormat::make with no check, so every call here assumes make
// accepts the type, rate, channel count and layout it is given.
AudioFormat format(CommonFormat type, double rate, std::uint32_t channels, bool interleaved) {
  return *AudioFormat::make(type, rate, channels, interleaved);
}

// --- AudioConfig.decode ---

struct DecodeCase {
  const char* name;
  std::vector<std::uint8_t> payload;
  // std::nullopt means decode must refuse the payload; otherwise the exact config it must return.
  std::optional<AudioConfig> expected;
};

// The cases show the layout: bytes 0–3 are the rate, big-endian (0x0000BB80 = 48,000, 0x0000AC44 =
// 44,100, 0x00003E80 = 16,000), byte 4 the channel count, byte 5 the bits per channel, and bytes 6
// and 7 two flags. Fewer than eight bytes is refused, extra bytes are ignored, and a flag is true
// only for exactly 0x01, so 0x02 and 0xFF both read as false.
TEST(AudioConfigDecode, ReadsTheEightBytes) {
  const DecodeCase cases[] = {
      {"seven bytes", {0x00, 0x00, 0xBB, 0x80, 0x02, 0x10, 0x00}, std::nullopt},
      {"phone int16 stereo",
       {0x00, 0x00, 0xBB, 0x80, 0x02, 0x10, 0x00, 0x00},
       AudioConfig{48'000, 2, 16, false, false}},
      {"ninth byte ignored",
       {0x00, 0x00, 0xBB, 0x80, 0x02, 0x10, 0x00, 0x00, 0x01},
       AudioConfig{48'000, 2, 16, false, false}},
      {"float planar",
       {0x00, 0x00, 0x3E, 0x80, 0x01, 0x20, 0x01, 0x01},
       AudioConfig{16'000, 1, 32, true, true}},
      {"flag bytes other than 1 are false",
       {0x00, 0x00, 0xAC, 0x44, 0x02, 0x10, 0x02, 0xFF},
       AudioConfig{44'100, 2, 16, false, false}},
      {"full-range rate and counts",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00},
       AudioConfig{4'294'967'295.0, 255, 255, true, false}},
  };
  // SCOPED_TRACE puts the case's name into any failure message from inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AudioConfig::decode(c.payload), c.expected);
  }
}

// --- PCM.makeFormat ---

TEST(PCMMakeFormat, FollowsTheConfigWithinTheBounds) {
  struct Case {
    const char* name;
    AudioConfig config;
    std::optional<AudioFormat> expected;
  };
  // Bounds taken from the cases: the rate must be 1,000 to 384,000 Hz inclusive and the channel
  // count 1 to 8. Bits per channel do not pick the sample type (24 still gives int16), only the
  // first flag does. The second flag turns interleaving off, so {44,100, 2, 32, true, true}
  // becomes non-interleaved float32.
  const Case cases[] = {
      {"int16 interleaved",
       {48'000, 2, 16, false, false},
       format(CommonFormat::int16, 48'000, 2, true)},
      {"24 bits per channel still int16",
       {48'000, 2, 24, false, false},
       format(CommonFormat::int16, 48'000, 2, true)},
      {"float non-interleaved",
       {44'100, 2, 32, true, true},
       format(CommonFormat::float32, 44'100, 2, false)},
      {"highest rate",
       {384'000, 8, 16, false, false},
       format(CommonFormat::int16, 384'000, 8, true)},
      {"lowest rate", {1'000, 1, 16, false, false}, format(CommonFormat::int16, 1'000, 1, true)},
      {"rate 0", {0, 2, 16, false, false}, std::nullopt},
      {"rate 1 Hz", {1, 2, 16, false, false}, std::nullopt},
      {"rate 999 Hz", {999, 2, 16, false, false}, std::nullopt},
      {"rate above 384 kHz", {384'001, 2, 16, false, false}, std::nullopt},
      {"0 channels", {48'000, 0, 16, false, false}, std::nullopt},
      {"9 channels", {48'000, 9, 16, false, false}, std::nullopt},
      {"255 channels", {48'000, 255, 16, true, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PCM::makeFormat(c.config), c.expected);
  }
}

// --- PCM.makeBuffer ---

TEST(PCMMakeBuffer, CountsWholeFramesOnly) {
  struct Case {
    const char* name;
    AudioFormat format;
    std::size_t bytes;
    // Zero frames means makeBuffer must return nullptr, because no whole frame fits.
    std::uint32_t frames;  // 0: no buffer
  };
  // Frames are bytes / (channels × bytes per sample), rounded down. Int16 stereo takes 4 bytes a
  // frame, so 3 bytes give 0 frames (null) and 10 give 2. Mono int16 gives 7 / 2 = 3. Planar float
  // stereo gives 38,400 / 8 = 4,800, and 15 / 8 = 1.
  const Case cases[] = {
      {"3 bytes of int16 stereo", format(CommonFormat::int16, 48'000, 2, true), 3, 0},
      {"10 bytes of int16 stereo", format(CommonFormat::int16, 48'000, 2, true), 10, 2},
      {"mono non-interleaved is packed", format(CommonFormat::int16, 16'000, 1, false), 7, 3},
      {"planar float stereo", format(CommonFormat::float32, 48'000, 2, false), 38'400, 4'800},
      {"planar stereo with a partial frame", format(CommonFormat::float32, 48'000, 2, false), 15,
       1},
      {"empty chunk", format(CommonFormat::float32, 48'000, 2, false), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the length matters in this test, so the bytes all hold 0x11.
    const std::vector<std::uint8_t> chunk(c.bytes, 0x11);
    const auto buffer = PCM::makeBuffer(chunk, c.format);
    if (c.frames == 0) {
      EXPECT_EQ(buffer, nullptr);
      continue;
    }
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->frameLength(), c.frames);
    EXPECT_EQ(buffer->format(), c.format);
  }
}

// The planar case checks that channel 1 is read from byte 4,800 × 4 = 19,200 onward. The packed
// case checks that an interleaved chunk stays in one buffer, in its original order.
TEST(PCMMakeBuffer, PlanarChunkSplitsIntoChannelsAndPackedChunkIsCopiedAsIs) {
  // The demo tone's layout: 4,800 left samples, then 4,800 right samples.
  std::vector<float> planar(9'600);
  for (std::size_t i = 0; i < 4'800; ++i) {
    // Left holds i and right holds −i, so any sample shows which channel and frame it was read
    // from.
    planar[i] = float(i);
    planar[4'800 + i] = -float(i);
  }
  std::vector<std::uint8_t> bytes(planar.size() * 4);
  std::memcpy(bytes.data(), planar.data(), bytes.size());
  auto buffer = PCM::makeBuffer(bytes, format(CommonFormat::float32, 48'000, 2, false));
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(buffer->frameLength(), 4'800u);
  EXPECT_EQ(buffer->floatChannelData()[0][4'799], 4'799.0f);
  EXPECT_EQ(buffer->floatChannelData()[1][4'799], -4'799.0f);
  EXPECT_EQ(buffer->floatChannelData()[1][1], -1.0f);

  // Interleaved int16 stereo with two trailing bytes.
  const std::int16_t frames[] = {1, -1, 2, -2, 3};
  // The five int16 values take 10 bytes, which is two whole stereo frames plus the lone value 3.
  // That value must be dropped.
  std::vector<std::uint8_t> packed(sizeof frames);
  std::memcpy(packed.data(), frames, sizeof frames);
  buffer = PCM::makeBuffer(packed, format(CommonFormat::int16, 16'000, 2, true));
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(buffer->frameLength(), 2u);
  const std::int16_t* samples = buffer->int16ChannelData()[0];
  // Interleaved samples 2 and 3 are frame 1's left and right.
  EXPECT_EQ(samples[2], 2);
  EXPECT_EQ(samples[3], -2);
  // 2 frames × 2 channels × 2 bytes = 8. The trailing 2 bytes are not counted.
  EXPECT_EQ(buffer->audioBufferList()->buffers[0].dataByteSize, 8u);
}

// A maxFrames above the chunk's frame count is clamped to it (10,000 gives 4,800). A maxFrames of
// 0 gives no buffer.
TEST(PCMMakeBuffer, TakesOnlyTheFirstFramesAskedFor) {
  // Frame i holds i + 1 on the left and -(i + 1) on the right.
  struct Case {
    const char* name;
    AudioFormat format;
    std::size_t maxFrames;
    std::uint32_t frames;  // 0: no buffer
  };
  const Case cases[] = {
      {"planar float stereo, 100 of 4,800", format(CommonFormat::float32, 48'000, 2, false), 100,
       100},
      {"interleaved int16 stereo, 3 of 4,800", format(CommonFormat::int16, 16'000, 2, true), 3, 3},
      {"planar int16 stereo, all", format(CommonFormat::int16, 16'000, 2, false), 4'800, 4'800},
      {"more than the chunk holds", format(CommonFormat::float32, 48'000, 2, true), 10'000, 4'800},
      {"none", format(CommonFormat::float32, 48'000, 2, false), 0, 0},
  };
  constexpr std::size_t kChunkFrames = 4'800;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 4,800 frames × 2 channels × 2 or 4 bytes.
    std::vector<std::uint8_t> chunk(kChunkFrames * 2 * c.format.bytesPerSample());
    for (std::size_t i = 0; i < kChunkFrames; ++i) {
      const float v = float(i + 1);
      for (std::size_t ch = 0; ch < 2; ++ch) {
        // For example, frame 10's right sample is at index 21 when interleaved, and at index 4,810
        // when planar.
        const std::size_t at = c.format.isInterleaved() ? 2 * i + ch : ch * kChunkFrames + i;
        const float sample = ch == 0 ? v : -v;
        if (c.format.isFloat()) {
          std::memcpy(chunk.data() + 4 * at, &sample, 4);
        } else {
          // The values reach at most ±4,800, so converting them to int16 is exact.
          const auto s = std::int16_t(sample);
          std::memcpy(chunk.data() + 2 * at, &s, 2);
        }
      }
    }
    // frameCount is checked separately and reports the whole chunk, whatever maxFrames is.
    EXPECT_EQ(PCM::frameCount(chunk, c.format), kChunkFrames);
    const auto buffer = PCM::makeBuffer(chunk, c.format, c.maxFrames);
    if (c.frames == 0) {
      EXPECT_EQ(buffer, nullptr);
      continue;
    }
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(buffer->frameLength(), c.frames);
    // The last frame taken, on both channels: each plane is read from where the chunk has it.
    const std::uint32_t last = c.frames - 1;
    // Left is read at last × stride, and interleaved right one sample after it. So stride must be
    // the step between frames in channel 0's data: 2 for interleaved stereo, 1 for planar.
    const std::size_t stride = buffer->stride();
    float left = 0;
    float right = 0;
    if (c.format.isFloat()) {
      left = buffer->floatChannelData()[0][last * stride];
      right = c.format.isInterleaved() ? buffer->floatChannelData()[0][last * stride + 1]
                                       : buffer->floatChannelData()[1][last];
    } else {
      left = buffer->int16ChannelData()[0][last * stride];
      right = c.format.isInterleaved() ? buffer->int16ChannelData()[0][last * stride + 1]
                                       : buffer->int16ChannelData()[1][last];
    }
    // Frame last holds last + 1, which equals frames. With 100 frames taken, frame 99 must hold
    // 100 and −100.
    EXPECT_EQ(left, float(c.frames));
    EXPECT_EQ(right, -float(c.frames));
  }
}

// --- PCMConverter ---

TEST(PCMConverter, KeepsTheConversionObjectForTheSamePair) {
  const auto source = format(CommonFormat::int16, 16'000, 1, true);
  const auto target = format(CommonFormat::float32, 48'000, 2, false);
  PCMConverter converter;
  // Before any configure, there is no converter ready.
  EXPECT_FALSE(converter.isReady());
  ASSERT_TRUE(converter.configure(source, target));
  const audio::AudioConverter* first = converter.converter();
  ASSERT_TRUE(converter.configure(source, target));
  // Configuring the same pair again must keep the same conversion object rather than build a new
  // one.
  EXPECT_EQ(converter.converter(), first);
  ASSERT_TRUE(converter.configure(format(CommonFormat::int16, 44'100, 1, true), target));
  // A new source format must still leave a conversion object in place.
  EXPECT_NE(converter.converter(), nullptr);
}

TEST(PCMConverter, EqualFormatsPassTheBufferThrough) {
  const auto routing = format(CommonFormat::float32, 48'000, 2, false);
  PCMConverter converter;
  // Equal source and target formats need no conversion: configure returns false and nothing
  // becomes ready. The source format is still recorded.
  EXPECT_FALSE(converter.configure(routing, routing));
  EXPECT_FALSE(converter.isReady());
  EXPECT_EQ(converter.sourceFormat(), routing);
  const auto buffer = PCMBuffer::make(routing, 10);
  buffer->setFrameLength(10);
  // With no conversion, convert returns the very buffer it was given.
  EXPECT_EQ(converter.convert(buffer), buffer);
}

TEST(PCMConverter, RefusedPairIsNotReady) {
  // More channels than the resampler handles.
  PCMConverter converter;
  // 72 channels in makes configure fail and leaves the converter not ready.
  EXPECT_FALSE(converter.configure(format(CommonFormat::float32, 48'000, 72, true),
                                   format(CommonFormat::float32, 48'000, 2, false)));
  EXPECT_FALSE(converter.isReady());
}

TEST(PCMConverter, OutputCapacityFollowsTheRateRatio) {
  const auto source = format(CommonFormat::int16, 16'000, 1, true);
  const auto target = format(CommonFormat::float32, 48'000, 2, false);
  PCMConverter converter;
  ASSERT_TRUE(converter.configure(source, target));
  const auto input = PCMBuffer::make(source, 4'800);
  input->setFrameLength(4'800);
  const auto output = converter.convert(input);
  ASSERT_NE(output, nullptr);
  // The ratio 48,000 / 16,000 turns 4,800 input frames into 14,400, and the capacity adds 64
  // frames to that: 14,464.
  EXPECT_EQ(output->frameCapacity(), 14'464u);
  EXPECT_EQ(output->format(), target);
}

// A sine in the given format, cut into chunks of `chunkFrames`, as the phone sends it.
std::vector<std::vector<std::uint8_t>> sineChunks(const AudioFormat& f, double frequency,
                                                  double amplitude, std::size_t totalFrames,
                                                  std::size_t chunkFrames) {
  std::vector<std::vector<std::uint8_t>> chunks;
  for (std::size_t start = 0; start < totalFrames; start += chunkFrames) {
    // The last chunk may be short. For example, 8,000 frames in chunks of 157 give 50 full chunks
    // and a final chunk of 150.
    const std::size_t frames = std::min(chunkFrames, totalFrames - start);
    std::vector<std::uint8_t> chunk(frames * f.channelCount() * f.bytesPerSample());
    for (std::size_t i = 0; i < frames; ++i) {
      // The phase uses the absolute frame start + i, not i, so the sine runs on unbroken across
      // chunk boundaries.
      const double value = amplitude * std::sin(2 * std::numbers::pi * frequency *
                                                double(start + i) / f.sampleRate());
      test::setFrame(chunk, f, frames, i, value);
    }
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

TEST(PCMConverter, SineCutIntoChunksConvertsWithoutASeam) {
  struct Case {
    const char* name;
    AudioFormat source;
    double frequency;
    std::size_t chunkFrames;
  };
  // Chunk sizes are 20 ms at 16 kHz, 10 ms at 44.1 kHz and 10 ms at 48 kHz. 157 does not divide
  // 8,000, so chunk edges fall at uneven points of the wave.
  const Case cases[] = {
      {"16 kHz int16 mono", format(CommonFormat::int16, 16'000, 1, true), 1'000, 320},
      {"44.1 kHz float stereo interleaved", format(CommonFormat::float32, 44'100, 2, true), 440,
       441},
      {"48 kHz int16 stereo non-interleaved", format(CommonFormat::int16, 48'000, 2, false), 997,
       480},
      {"8 kHz float mono, odd chunks", format(CommonFormat::float32, 8'000, 1, false), 300, 157},
  };
  const auto target = format(CommonFormat::float32, 48'000, 2, false);
  constexpr double kAmplitude = 0.5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A single converter is kept for the whole second, so any state it holds between chunks
    // carries across their seams.
    PCMConverter converter;
    ASSERT_TRUE(converter.configure(c.source, target));
    std::vector<float> left, right;
    // totalFrames is the source rate, which is one second of audio in every case.
    for (const auto& chunk : sineChunks(c.source, c.frequency, kAmplitude,
                                        std::size_t(c.source.sampleRate()), c.chunkFrames)) {
      const auto out = converter.convert(PCM::makeBuffer(chunk, c.source));
      if (!out) continue;  // the resampler may hold back a whole first chunk
      ASSERT_EQ(out->format(), target);
      left.insert(left.end(), out->floatChannelData()[0],
                  out->floatChannelData()[0] + out->frameLength());
      right.insert(right.end(), out->floatChannelData()[1],
                   out->floatChannelData()[1] + out->frameLength());
    }
    // Nearly one second came out; the resampler keeps only its filter's length back.
    EXPECT_GT(left.size(), 47'500u);
    EXPECT_LE(left.size(), 48'000u);
    // Past the filter's start-up, the output is one clean sine at the same pitch and level,
    // identical on both channels (a mono source is not lowered).
    const std::vector<float> steady(left.begin() + 1'000, left.end());
    const test::SineFit fit = test::fitSine(steady, c.frequency, 48'000);
    EXPECT_NEAR(fit.amplitude, kAmplitude, 0.005);
    EXPECT_LT(fit.maxResidual, 0.01);
    // The check is exact equality, not closeness, so the two output channels must match bit for
    // bit.
    EXPECT_EQ(left, right);
  }
}

}  // namespace
}  // namespace orvanta
