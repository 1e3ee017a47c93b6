// The phone peer's microphone: a sine tone (440 Hz unless told otherwise, at half of full
// scale) in any of the sample layouts the link allows, in chunks of 20 ms, with the level and
// spectrum bands that go with each chunk. The voice style shifts the tone (chipmunk x1.5,
// deep x0.75, alien x1.25); muting sends silence with level 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::phone {

enum class SampleLayout { s16, f32, f32planar };

std::optional<SampleLayout> parseSampleLayout(std::string_view text);
std::string_view sampleLayoutName(SampleLayout layout);

struct AudioFormat {
  int rate = 48000;
  int channels = 1;
  SampleLayout layout = SampleLayout::s16;
  int bytesPerFrame() const;
};

// The audioConfig payload: rate (32-bit big-endian), channels, bits, float flag, planar flag.
std::vector<std::uint8_t> audioConfigPayload(const AudioFormat& format);

inline constexpr double kToneAmplitude = 0.5;
inline constexpr int kLevelBands = 8;

double voiceFactor(std::string_view voiceStyle);

class ToneSource {
 public:
  explicit ToneSource(double frequency) : frequency_(frequency) {}

  // The next `frames` frames of the tone.
  std::vector<std::uint8_t> next(const AudioFormat& format, int frames, double factor, bool muted);
  // The audioLevel payload for what next() last made: the level byte, the band count, then one
  // byte per band (the band holding the tone carries the level, the others 0).
  std::vector<std::uint8_t> levelPayload(const AudioFormat& format, double factor,
                                         bool muted) const;

  double frequency() const { return frequency_; }

 private:
  double frequency_;
  double phase_ = 0;  // in cycles
};

}  // namespace orvanta::phone
