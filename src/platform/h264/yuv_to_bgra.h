// Decoded pictures (libavcodec frames) to 32-bit BGRA, honouring the frame's colour matrix and
// range.
//
// libyuv is the faster of the two (about 0.43 ms against 0.60 ms for a 1920x1080 4:2:0 picture;
// bench_video_decode prints both), but its limited-range BT.709 and BT.2020 tables cut the blue
// coefficient short: blue comes out up to 13 (BT.709) and 16 (BT.2020) levels off, where
// libswscale stays within 3. So libyuv converts 8-bit 4:2:0, 4:2:2 and 4:4:4 in BT.601 and in
// full range, and libswscale everything else, the phone's usual limited-range BT.709 included.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVFrame;
struct SwsContext;

namespace orvanta::media {

// The YCbCr matrix a conversion uses.
enum class YuvMatrix { bt601, bt709, bt2020 };

// The matrix for an FFmpeg colour-space value (AVColorSpace). Unspecified and unknown values
// take BT.601, as libswscale does.
YuvMatrix yuvMatrixForColorSpace(int avColorSpace);

class YuvToBgra {
 public:
  enum class Backend { automatic, libyuv, swscale };

  YuvToBgra() = default;
  ~YuvToBgra();
  YuvToBgra(const YuvToBgra&) = delete;
  YuvToBgra& operator=(const YuvToBgra&) = delete;

  // Writes frame's picture (frame->width x frame->height) as BGRA with opaque alpha to dst.
  // `automatic` picks the backend as above; `libyuv` fails for layouts it does not cover (and is
  // inexact where `automatic` avoids it). False when the frame cannot be converted.
  bool convert(const AVFrame& frame, std::uint8_t* dst, std::size_t dstBytesPerRow,
               Backend backend = Backend::automatic);

  // How many libswscale contexts this converter has built: one per change of picture size,
  // layout or colour details, not one per picture.
  std::uint64_t swscaleContextsBuilt() const { return swsBuilds_; }

 private:
  bool convertWithLibyuv(const AVFrame& frame, std::uint8_t* dst, std::size_t dstBytesPerRow);
  bool convertWithSwscale(const AVFrame& frame, std::uint8_t* dst, std::size_t dstBytesPerRow);

  // What sws_ was built for. A context is built only when this changes: sws_getCachedContext
  // cannot tell it apart by itself (for 4:4:4 input libswscale changes the flags it keeps, so it
  // builds a new context for every picture), and a new context has default colour details.
  struct SwsKey {
    int width = 0;
    int height = 0;
    int format = -1;
    int colorSpace = -1;
    int fullRange = -1;
    bool operator==(const SwsKey&) const = default;
  };

  SwsContext* sws_ = nullptr;
  SwsKey swsKey_;
  std::uint64_t swsBuilds_ = 0;
};

}  // namespace orvanta::media
