// H.264 from libavcodec's libx264 encoder: constrained baseline, no B-frames, zero latency
// (one access unit out for every picture in), parameter sets kept apart from the frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/picture.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace orvanta::phone {

class VideoEncoder {
 public:
  struct AccessUnit {
    std::vector<std::uint8_t> annexB;  // NAL units with start codes
    bool keyFrame = false;
  };

  // Nothing, with the reason in `error`, when the encoder cannot be opened.
  static std::unique_ptr<VideoEncoder> open(int width, int height, int fps, std::string& error);
  ~VideoEncoder();

  int width() const { return width_; }
  int height() const { return height_; }
  // The sequence and picture parameter sets, without start codes, in that order.
  const std::vector<std::vector<std::uint8_t>>& parameterSets() const { return parameterSets_; }
  // The videoConfig payload: the count, then each set with a 16-bit big-endian length.
  std::vector<std::uint8_t> videoConfigPayload() const;

  // Draws the picture for `stamp` and encodes it; nothing when the encoder fails.
  std::optional<AccessUnit> encode(const FrameStamp& stamp, const PictureStyle& style,
                                   bool forceKeyFrame);

 private:
  VideoEncoder() = default;

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  std::int64_t pts_ = 0;
  std::vector<std::vector<std::uint8_t>> parameterSets_;
};

// The NAL units of an Annex B byte string, without their start codes.
std::vector<std::vector<std::uint8_t>> splitAnnexB(const std::uint8_t* data, std::size_t size);

}  // namespace orvanta::phone
