// Plays the phone's audio messages to the microphone's conversion: an audioConfig payload
// announces a format (any rate, channel count, sample type and layout), then chunks of any size
// are made into buffers and converted into one of the formats a microphone device takes, as the
// router does. Announcements decode field by field; only formats within the limits are taken;
// a buffer holds the chunk's whole frames; and the conversion gives out no more than the input
// makes at the new rate, in finite samples for integer input. Run under -rss_limit_mb and
// -malloc_limit_mb: a chunk that makes the conversion allocate out of proportion is a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "media/audio/audio_config.h"
#include "media/audio/pcm.h"

namespace {

using orvanta::AudioConfig;
using orvanta::PCMConverter;
using orvanta::audio::AudioFormat;
using orvanta::audio::CommonFormat;
using orvanta::audio::PCMBuffer;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "audio conversion: %s\n", what);
    std::abort();
  }
}

// The formats a microphone device takes: the router's own, and others a device may have.
AudioFormat deviceFormat(int which) {
  switch (which) {
    case 0:
      return *AudioFormat::make(CommonFormat::float32, 48'000, 2, false);
    case 1:
      return *AudioFormat::make(CommonFormat::float32, 48'000, 2, true);
    case 2:
      return *AudioFormat::make(CommonFormat::float32, 44'100, 1, true);
    default:
      return *AudioFormat::make(CommonFormat::int16, 96'000, 2, true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::vector<std::uint8_t> payload = in.ConsumeBytes<std::uint8_t>(8);
  const auto config = AudioConfig::decode(payload);
  check(config.has_value() == (payload.size() == 8), "an announcement of 8 bytes refused");
  if (!config) return 0;
  const std::uint32_t rate = std::uint32_t(payload[0]) << 24 | std::uint32_t(payload[1]) << 16 |
                             std::uint32_t(payload[2]) << 8 | payload[3];
  check(config->sampleRate == double(rate) && config->channels == payload[4] &&
            config->bitsPerChannel == payload[5] && config->isFloat == (payload[6] == 1) &&
            config->isNonInterleaved == (payload[7] == 1),
        "an announcement decoded into other values");

  const auto source = orvanta::PCM::makeFormat(*config);
  const bool allowed = config->sampleRate >= orvanta::PCM::kMinSampleRate &&
                       config->sampleRate <= orvanta::PCM::kMaxSampleRate &&
                       config->channels >= 1 && config->channels <= orvanta::PCM::kMaxChannels;
  check(source.has_value() == allowed, "a format taken or refused against the limits");
  if (!source) return 0;

  const AudioFormat target = deviceFormat(in.ConsumeIntegralInRange<int>(0, 3));
  PCMConverter converter;
  const bool converting = converter.configure(*source, target);
  check(converting || *source == target, "a format within the limits that cannot be converted");
  const double ratio = target.sampleRate() / source->sampleRate();
  const std::size_t bytesPerFrame = source->streamDescription().bytesPerFrame;
  const std::size_t channels = source->channelCount();
  const bool planar = !source->isInterleaved() && channels > 1;

  double framesIn = 0, framesOut = 0;
  while (in.remaining_bytes() > 0) {
    const std::vector<std::uint8_t> chunk =
        in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1 << 18));
    const auto buffer = orvanta::PCM::makeBuffer(chunk, *source);
    const std::size_t whole =
        planar ? chunk.size() / (bytesPerFrame * channels) : chunk.size() / bytesPerFrame;
    check(buffer ? buffer->frameLength() == whole : whole == 0,
          "a buffer does not hold the chunk's whole frames");
    if (!buffer) continue;
    const auto converted = converter.convert(buffer);
    framesIn += double(buffer->frameLength());
    if (!converted) continue;
    check(converted->format() == target || !converting, "converted into another format");
    check(converted->frameLength() <= converted->frameCapacity(), "more frames than room");
    framesOut += double(converted->frameLength());
    // What the resampler held back comes out later: never more than the input makes.
    check(framesOut <= std::ceil(framesIn * ratio) + 1024, "more frames out than went in");
    if (!source->isFloat() && converted->format().isFloat()) {
      const float* const* planes = converted->floatChannelData();
      const std::uint32_t stride = converted->stride();
      const std::uint32_t planesCount =
          converted->format().isInterleaved() ? 1 : target.channelCount();
      for (std::uint32_t p = 0; p < planesCount; ++p) {
        const std::size_t samples = std::size_t(converted->frameLength()) * stride;
        for (std::size_t i = 0; i < samples; ++i) {
          check(std::isfinite(planes[p][i]) && std::fabs(planes[p][i]) <= 4.0f,
                "integer input converted into samples out of range");
        }
      }
    }
  }
  return 0;
}
