#include "platform/h264/picture_scale.h"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>

namespace orvanta::media {

PictureSize fittedSize(int width, int height, int boxWidth, int boxHeight) {
  if (width <= 0 || height <= 0 || boxWidth <= 0 || boxHeight <= 0) return {};
  const double scale = std::min(double(boxWidth) / width, double(boxHeight) / height);
  return {std::clamp(int(std::lround(width * scale)), 1, boxWidth),
          std::clamp(int(std::lround(height * scale)), 1, boxHeight)};
}

bool scalePicture(const PixelBuffer& src, PixelBuffer& dst) {
  std::uint8_t* out = dst.mutableBaseAddress();
  if (out == nullptr) return false;
  // The box filter averages every source pixel into the picture when shrinking by 2 or more
  // (no aliasing of fine detail); below that libyuv filters bilinearly. At the preview's sizes
  // from 1920x1080 it costs about what bilinear does (0.7 ms for 700x394).
  return libyuv::ARGBScale(src.baseAddress(), int(src.bytesPerRow()), src.width(), src.height(),
                           out, int(dst.bytesPerRow()), dst.width(), dst.height(),
                           libyuv::kFilterBox) == 0;
}

}  // namespace orvanta::media
