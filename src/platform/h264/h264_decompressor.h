// Decompression of compressed video samples into BGRA pixel buffers.
//
// H264Decompressor runs libavcodec's H.264 decoder synchronously: the parameter sets of the
// format go in as avcC extradata, samples are 4-byte length-prefixed NAL units, and the decoder
// works with slice threads only and AV_CODEC_FLAG_LOW_DELAY, so the picture of an access unit
// comes out before decode() returns (no frame of delay). Pictures are converted straight into
// buffers of a capped PixelBufferPool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/media/core_media.h"

namespace orvanta::media {

class VideoDecompressor {
 public:
  // Status codes of decode() and of the output handler.
  static constexpr int kStatusOK = 0;
  static constexpr int kStatusAllocationFailed = -12904;  // no picture buffer to be had
  static constexpr int kStatusBadData = -12909;           // the sample could not be decoded
  static constexpr int kStatusUnsupportedData = -12910;   // not a compressed sample of this format
  // Info flag: the sample gave no picture (it was skipped or needs pictures the decoder lacks).
  static constexpr std::uint32_t kInfoFrameDropped = 1u << 1;

  // Called for each sample before decode() returns: with status 0 and a picture; with status 0,
  // kInfoFrameDropped and no picture when the sample gave none; or with an error status and no
  // picture. The time is the sample's presentation time.
  using OutputHandler = std::function<void(int status, std::uint32_t infoFlags,
                                           PixelBufferPtr image, MediaTime presentationTime)>;

  virtual ~VideoDecompressor() = default;

  // Decodes one sample synchronously. Returns 0, or the error status when the sample could not
  // be decoded (the handler has then been told too). infoFlags receives nothing about dropped
  // frames: those are reported once, through the handler.
  virtual int decode(const SampleBuffer& sample, std::uint32_t& infoFlags,
                     const OutputHandler& output) = 0;
};

using VideoDecompressorPtr = std::unique_ptr<VideoDecompressor>;
using VideoDecompressorFactory = std::function<VideoDecompressorPtr(const VideoFormat& format)>;

class H264Decompressor final : public VideoDecompressor {
 public:
  struct Options {
    // Slice threads; 0 lets libavcodec pick from the number of processors.
    int threads = 0;
    // Pictures that may be out at once (held by sinks and readers); past that a sample fails
    // with kStatusAllocationFailed instead of growing memory.
    std::size_t maxBuffers = 16;
  };

  // A decompressor for an H.264 format; nothing when the format is not H.264, lacks a sequence
  // or picture parameter set, or libavcodec cannot open its decoder.
  static std::unique_ptr<H264Decompressor> create(const VideoFormat& format);
  static std::unique_ptr<H264Decompressor> create(const VideoFormat& format, Options options);
  ~H264Decompressor() override;

  int decode(const SampleBuffer& sample, std::uint32_t& infoFlags,
             const OutputHandler& output) override;

  struct State;

 private:
  explicit H264Decompressor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The avcC record (ISO/IEC 14496-15 decoder configuration) for H.264 parameter sets: every
// sequence and picture parameter set in order, NAL unit length size 4. Empty when there is no
// sequence parameter set.
std::vector<std::uint8_t> h264AvcConfiguration(
    const std::vector<std::vector<std::uint8_t>>& parameterSets);

// A decompressor for whatever compressed format `format` names (H.264 in this system), with
// default options; nothing when there is none for it.
VideoDecompressorPtr makeVideoDecompressor(const VideoFormat& format);

}  // namespace orvanta::media
