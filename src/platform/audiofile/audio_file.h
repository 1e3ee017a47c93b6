// Reading a whole audio file (mp3 among others) into memory, and converting what was read to
// another rate and channel count. Samples are 32-bit float, one plane per channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::audio {

// Planar 32-bit float samples: one vector per channel, all of the same length.
struct FloatPlanes {
  double sampleRate = 0;
  std::vector<std::vector<float>> channels;
  std::size_t frames() const { return channels.empty() ? 0 : channels.front().size(); }
};

class AudioFile {
 public:
  // Opens the file for reading; nothing when it is missing, unreadable, or holds no audio it can
  // decode.
  static std::unique_ptr<AudioFile> open(const std::filesystem::path& path);
  ~AudioFile();
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  // The processing format: the file's own sample rate and channel count, float samples.
  double sampleRate() const;
  std::uint32_t channelCount() const;

  // Decodes every frame at the file's own rate. Nothing when reading fails, with the reason in
  // `error`. Call it once.
  std::optional<FloatPlanes> readAll(std::string& error);

 private:
  struct Impl;
  explicit AudioFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How a conversion ended (the values are stable: they appear in log lines).
enum class ConvertStatus : int { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

struct ConvertResult {
  ConvertStatus status = ConvertStatus::error;
  std::string error;   // empty unless status is error
  FloatPlanes output;  // at most the capacity's frames
};

// Converts the whole of `input` (end of the signal included) to `rate` and `channels` in one
// pass, keeping at most `capacityFrames` frames. Output channel i is input channel i, or the
// input's last channel where the input has fewer (a mono input goes to every channel at full
// level). haveData when frames came out, endOfStream when none did.
ConvertResult convertPlanes(const FloatPlanes& input, double rate, std::uint32_t channels,
                            std::size_t capacityFrames);

}  // namespace orvanta::audio
