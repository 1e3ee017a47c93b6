/*
 * Converts decoded libavcodec frames to BGRA through one of two backends. convert checks the
 * destination first. It then either runs a forced backend or, in automatic mode, tries libyuv only
 * for BT.601 or full-range frames and falls back to libswscale when libyuv refuses the layout. The
 * libswscale path keeps one context across calls and rebuilds it only when the frame's size,
 * layout, matrix or range changes, so a YuvToBgra instance carries state from frame to frame.
 */
#include "platform/h264/yuv_to_bgra.h"

#include <libyuv/convert_argb.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace orvanta::media {

namespace {

// The deprecated YUVJ layouts imply full range whatever color_range says; every other layout takes
// the frame's range field.
bool fullRange(const AVFrame& frame) {
  switch (frame.format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
      return true;
    default:
      return frame.color_range == AVCOL_RANGE_JPEG;
  }
}

// libyuv's "ARGB" is B, G, R, A in memory: the BGRA layout of our pictures.
const libyuv::YuvConstants* libyuvConstants(YuvMatrix matrix, bool full) {
  // Picks libyuv's table from matrix and range; in each pair the first table is used for full
  // range and the second for limited range.
  switch (matrix) {
    case YuvMatrix::bt709:
      return full ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
    case YuvMatrix::bt2020:
      return full ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
    case YuvMatrix::bt601:
      break;
  }
  // BT.601 ends here, with JPEG constants for full range and I601 for limited range; returning
  // after the switch also covers any value outside the enum.
  return full ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
}

int swsColorSpace(YuvMatrix matrix) {
  switch (matrix) {
    case YuvMatrix::bt709:
      return SWS_CS_ITU709;
    case YuvMatrix::bt2020:
      return SWS_CS_BT2020;
    case YuvMatrix::bt601:
      break;
  }
  return SWS_CS_ITU601;
}

// The same layout without the deprecated full-range marker (the range is passed separately).
AVPixelFormat withoutJpegMarker(int format) {
  // Folds the three YUVJ layouts onto their plain equivalents so both backends match one set of
  // cases; e.g. YUVJ420P becomes YUV420P, while fullRange still reports true from the original
  // format.
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      return AV_PIX_FMT_YUV444P;
    default:
      return static_cast<AVPixelFormat>(format);
  }
}

}  // namespace

// Constant and non-constant luminance BT.2020 share one matrix; e.g. AVCOL_SPC_UNSPECIFIED falls
// to default and yields bt601.
YuvMatrix yuvMatrixForColorSpace(int avColorSpace) {
  switch (avColorSpace) {
    case AVCOL_SPC_BT709:
      return YuvMatrix::bt709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return YuvMatrix::bt2020;
    default:
      return YuvMatrix::bt601;
  }
}

YuvToBgra::~YuvToBgra() { sws_freeContext(sws_); }

bool YuvToBgra::convert(const AVFrame& frame, std::uint8_t* dst, std::size_t dstBytesPerRow,
                        Backend backend) {
  // Rejected before any backend runs: a 1920-wide frame needs at least 7680 bytes per row, since
  // each BGRA pixel takes 4.
  if (dst == nullptr || frame.width <= 0 || frame.height <= 0 ||
      dstBytesPerRow < std::size_t(frame.width) * 4) {
    return false;
  }
  // A forced backend is final: its failure is returned without trying the other one.
  switch (backend) {
    case Backend::libyuv:
      return convertWithLibyuv(frame, dst, dstBytesPerRow);
    case Backend::swscale:
      return convertWithSwscale(frame, dst, dstBytesPerRow);
    case Backend::automatic:
      break;
  }
  const YuvMatrix matrix = yuvMatrixForColorSpace(frame.colorspace);
  // libyuv runs only where its tables suit, which means BT.601 or full range; limited-range BT.709
  // and BT.2020 go straight to libswscale. If libyuv refuses, e.g. for NV12, libswscale is tried.
  const bool libyuvExact = matrix == YuvMatrix::bt601 || fullRange(frame);
  if (libyuvExact && convertWithLibyuv(frame, dst, dstBytesPerRow)) return true;
  return convertWithSwscale(frame, dst, dstBytesPerRow);
}

bool YuvToBgra::convertWithLibyuv(const AVFrame& frame, std::uint8_t* dst,
                                  std::size_t dstBytesPerRow) {
  const auto* constants =
      libyuvConstants(yuvMatrixForColorSpace(frame.colorspace), fullRange(frame));
  const int stride = static_cast<int>(dstBytesPerRow);
  int result = -1;
  // Only 8-bit planar 4:2:0, 4:2:2 and 4:4:4 are handled; any other format returns false so
  // automatic mode can fall back.
  switch (withoutJpegMarker(frame.format)) {
    case AV_PIX_FMT_YUV420P:
      result = libyuv::I420ToARGBMatrix(frame.data[0], frame.linesize[0], frame.data[1],
                                        frame.linesize[1], frame.data[2], frame.linesize[2], dst,
                                        stride, constants, frame.width, frame.height);
      break;
    case AV_PIX_FMT_YUV422P:
      result = libyuv::I422ToARGBMatrix(frame.data[0], frame.linesize[0], frame.data[1],
                                        frame.linesize[1], frame.data[2], frame.linesize[2], dst,
                                        stride, constants, frame.width, frame.height);
      break;
    case AV_PIX_FMT_YUV444P:
      result = libyuv::I444ToARGBMatrix(frame.data[0], frame.linesize[0], frame.data[1],
                                        frame.linesize[1], frame.data[2], frame.linesize[2], dst,
                                        stride, constants, frame.width, frame.height);
      break;
    default:
      return false;
  }
  return result == 0;
}

bool YuvToBgra::convertWithSwscale(const AVFrame& frame, std::uint8_t* dst,
                                   std::size_t dstBytesPerRow) {
  const AVPixelFormat source = withoutJpegMarker(frame.format);
  // Refuses layouts libswscale cannot read before building any context.
  if (sws_isSupportedInput(source) <= 0) return false;
  const SwsKey key{frame.width, frame.height, source,
                   swsColorSpace(yuvMatrixForColorSpace(frame.colorspace)),
                   fullRange(frame) ? 1 : 0};
  // The old key is cleared before rebuilding, so a failed build leaves sws_ null and the next
  // frame tries again.
  if (sws_ == nullptr || key != swsKey_) {
    sws_freeContext(sws_);
    swsKey_ = SwsKey{};
    sws_ = sws_getContext(key.width, key.height, source, key.width, key.height, AV_PIX_FMT_BGRA,
                          SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (sws_ == nullptr) return false;
    // Counted for swscaleContextsBuilt, so a steady stream can be checked to build a single
    // context.
    ++swsBuilds_;
    // A new context converts with default colour details until it is given the frame's.
    sws_setColorspaceDetails(sws_, sws_getCoefficients(key.colorSpace), key.fullRange,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    // Stored only after the colour details are set, so the key always describes a fully configured
    // context.
    swsKey_ = key;
  }
  // BGRA is packed, so only the first plane and stride are used; the rest stay null and zero.
  std::uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(dstBytesPerRow), 0, 0, 0};
  // Converts the whole picture as one slice from row 0; fewer rows than frame.height counts as
  // failure.
  const int rows = sws_scale(sws_, frame.data, frame.linesize, 0, frame.height, planes, strides);
  return rows == frame.height;
}

}  // namespace orvanta::media
