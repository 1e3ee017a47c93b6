/*
 * Builds the phone peer's audio: sample layout names, frame sizes, the audioConfig payload, voice
 * factors, and ToneSource, which makes the tone and its level payload. ToneSource::next keeps the
 * tone's phase, in cycles, across calls, so consecutive chunks join without a jump. levelPayload
 * takes the same format and factor, so the level lands in the band that holds the shifted
 * frequency.
 */
#include "phone/audio_source.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace orvanta::phone {

std::optional<SampleLayout> parseSampleLayout(std::string_view text) {
  if (text == "s16") return SampleLayout::s16;
  if (text == "f32") return SampleLayout::f32;
  if (text == "f32planar") return SampleLayout::f32planar;
  return std::nullopt;
}

std::string_view sampleLayoutName(SampleLayout layout) {
  switch (layout) {
    case SampleLayout::s16:
      return "s16";
    case SampleLayout::f32:
      return "f32";
    case SampleLayout::f32planar:
      return "f32planar";
  }
  // Reached only for a value outside the enumerators; falls back to s16.
  return "s16";
}

// s16 samples take 2 bytes and both float layouts take 4; for example, stereo f32 gives 2 * 4 = 8
// bytes per frame.
int AudioFormat::bytesPerFrame() const { return channels * (layout == SampleLayout::s16 ? 2 : 4); }

std::vector<std::uint8_t> audioConfigPayload(const AudioFormat& f) {
  auto rate = static_cast<std::uint32_t>(f.rate);
  bool isFloat = f.layout != SampleLayout::s16;
  // The rate is written big-endian, so the default 48000 (0xBB80) gives 00 00 BB 80. The bits byte
  // is 32 for either float layout.
  return {static_cast<std::uint8_t>(rate >> 24),
          static_cast<std::uint8_t>(rate >> 16),
          static_cast<std::uint8_t>(rate >> 8),
          static_cast<std::uint8_t>(rate),
          static_cast<std::uint8_t>(f.channels),
          static_cast<std::uint8_t>(isFloat ? 32 : 16),
          static_cast<std::uint8_t>(isFloat ? 1 : 0),
          static_cast<std::uint8_t>(f.layout == SampleLayout::f32planar ? 1 : 0)};
}

double voiceFactor(std::string_view voiceStyle) {
  if (voiceStyle == "chipmunk") return 1.5;
  if (voiceStyle == "deep") return 0.75;
  if (voiceStyle == "alien") return 1.25;
  return 1.0;
}

std::vector<std::uint8_t> ToneSource::next(const AudioFormat& format, int frames, double factor,
                                           bool muted) {
  const int channels = format.channels;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(frames) * format.bytesPerFrame());
  // The step is in cycles per frame: 440 Hz with factor 1.5 at 48000 Hz gives 660 / 48000 =
  // 0.01375.
  const double step = frequency_ * factor / format.rate;
  for (int i = 0; i < frames; ++i) {
    float sample = muted ? 0.0f
                         : static_cast<float>(kToneAmplitude *
                                              std::sin(2 * std::numbers::pi * (phase_ + i * step)));
    for (int ch = 0; ch < channels; ++ch) {
      switch (format.layout) {
        case SampleLayout::s16: {
          // At half scale, 0.5 * 32767 = 16383.5, which rounds to 16384 at the peaks.
          auto v = static_cast<std::int16_t>(std::lround(sample * 32767.0f));
          std::memcpy(&out[(static_cast<std::size_t>(i) * channels + ch) * 2], &v, 2);
          break;
        }
        case SampleLayout::f32:
          std::memcpy(&out[(static_cast<std::size_t>(i) * channels + ch) * 4], &sample, 4);
          break;
        case SampleLayout::f32planar:
          // Planar layout: all frames of channel 0 come first, then all of channel 1, so the index
          // is ch * frames + i.
          std::memcpy(&out[(static_cast<std::size_t>(ch) * frames + i) * 4], &sample, 4);
          break;
      }
    }
  }
  // fmod keeps phase_ below one cycle, so it does not grow without bound over a long run.
  phase_ = std::fmod(phase_ + frames * step, 1.0);
  return out;
}

std::vector<std::uint8_t> ToneSource::levelPayload(const AudioFormat& format, double factor,
                                                   bool muted) const {
  std::vector<std::uint8_t> out;
  // The unmuted level is lround(0.5 * 255) = 128.
  auto level = static_cast<std::uint8_t>(muted ? 0 : std::lround(kToneAmplitude * 255));
  out.push_back(level);
  out.push_back(kLevelBands);
  double nyquist = format.rate / 2.0;
  // 440 Hz at 48000 Hz gives 440 / 24000 * 8 = 0.15, which is band 0. A frequency at or above
  // Nyquist gives a band of 8 or more, and then no band carries the level.
  int band = static_cast<int>(frequency_ * factor / nyquist * kLevelBands);
  for (int b = 0; b < kLevelBands; ++b) out.push_back(b == band ? level : 0);
  return out;
}

}  // namespace orvanta::phone
