// The phone's H.264 as the decoder and the preview take it: the parameter sets of a videoConfig
// message become a video format, and each Annex B access unit of a videoData message becomes a
// sample buffer of 4-byte length-prefixed NAL units stamped with the host clock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/media/core_media.h"

namespace orvanta {

struct VideoDimensions {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const VideoDimensions&, const VideoDimensions&) = default;
};

// One per app, owned by the app model; used on the main thread only.
class H264AnnexBParser {
 public:
  H264AnnexBParser() = default;

  // Takes a videoConfig payload: a count N (at least 2), then N parameter sets, each after its
  // length as a 16-bit big-endian number. True when a new format was accepted and its size
  // differs from the previous one (or there was none): the caller then flushes the preview and
  // resets the decoder. A refused payload leaves the current format in place.
  bool setParameterSets(std::span<const std::uint8_t> payload);

  // A sample buffer for one Annex B access unit, with the current format; nothing before the
  // first accepted format or when the unit holds no coded slice.
  media::SampleBufferPtr sampleBuffer(std::span<const std::uint8_t> accessUnit, bool isKeyFrame);

  // The format of the last accepted parameter sets, and its size.
  const media::VideoFormatPtr& format() const { return format_; }
  const std::optional<VideoDimensions>& dimensions() const { return dimensions_; }

 private:
  media::VideoFormatPtr format_;
  std::optional<VideoDimensions> dimensions_;
};

}  // namespace orvanta
