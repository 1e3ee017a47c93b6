/*
 * Letterboxes 4-byte pictures with libyuv: letterboxRect places the picture, letterboxInto paints
 * the bars around that rectangle, scales the picture into it and forces its alpha. fillOpaqueBlack
 * makes the black frames, and isOpaque tells whether a picture can be sent as it is.
 */
#include "extension/fit.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvanta {

namespace {
constexpr std::uint32_t kOpaqueBlack = 0xFF000000u;  // B, G, R = 0, alpha 255 in memory
}

FitRect letterboxRect(int sourceWidth, int sourceHeight, int frameWidth, int frameHeight) {
  // A non-positive size on either side gives the all-zero rectangle.
  if (sourceWidth <= 0 || sourceHeight <= 0 || frameWidth <= 0 || frameHeight <= 0) return {};
  double scale = std::min(double(frameHeight) / double(sourceHeight),
                          double(frameWidth) / double(sourceWidth));
  FitRect r;
  // For example, 1280x720 into 720x960: the scale is min(960/720, 720/1280) = 0.5625, giving
  // 720x405 at x 0, y (960-405)/2 = 277, so the bottom bar is 278 rows.
  r.width = std::clamp(int(std::lround(double(sourceWidth) * scale)), 1, frameWidth);
  r.height = std::clamp(int(std::lround(double(sourceHeight) * scale)), 1, frameHeight);
  r.x = (frameWidth - r.width) / 2;
  r.y = (frameHeight - r.height) / 2;
  return r;
}

bool letterboxInto(const media::PixelBuffer& source, media::PixelBuffer& frame) {
  std::uint8_t* dst = frame.mutableBaseAddress();
  if (dst == nullptr) return false;
  frame.lock(false);
  const bool ok =
      letterboxInto(source, dst, int(frame.bytesPerRow()), frame.width(), frame.height());
  frame.unlock(false);
  return ok;
}

bool letterboxInto(const media::PixelBuffer& source, std::uint8_t* dst, int stride, int fw,
                   int fh) {
  const std::uint8_t* src = source.baseAddress();
  if (src == nullptr || dst == nullptr || source.width() <= 0 || source.height() <= 0 || fw <= 0 ||
      fh <= 0 || stride < 4 * fw) {
    return false;
  }
  source.lock(true);
  const FitRect r = letterboxRect(source.width(), source.height(), fw, fh);

  // Bars: above, below, then left and right of the picture's rows.
  if (r.y > 0) libyuv::ARGBRect(dst, stride, 0, 0, fw, r.y, kOpaqueBlack);
  // The four bars and the rectangle tile the frame exactly: the side bars cover only the picture's
  // rows, so no pixel is painted twice.
  if (r.y + r.height < fh) {
    libyuv::ARGBRect(dst, stride, 0, r.y + r.height, fw, fh - r.y - r.height, kOpaqueBlack);
  }
  if (r.x > 0) libyuv::ARGBRect(dst, stride, 0, r.y, r.x, r.height, kOpaqueBlack);
  if (r.x + r.width < fw) {
    libyuv::ARGBRect(dst, stride, r.x + r.width, r.y, fw - r.x - r.width, r.height, kOpaqueBlack);
  }

  // The byte address of the rectangle's top-left pixel, 4 bytes a pixel.
  std::uint8_t* origin = dst + std::size_t(r.y) * std::size_t(stride) + std::size_t(r.x) * 4;
  int result = libyuv::ARGBScale(src, int(source.bytesPerRow()), source.width(), source.height(),
                                 origin, stride, r.width, r.height, libyuv::kFilterBilinear);
  // Alpha is forced only after a successful scale; on failure the rectangle's contents are
  // undefined and false is returned.
  if (result == 0) {
    // The source's fourth byte is not alpha: the picture is opaque.
    for (int row = 0; row < r.height; ++row) {
      auto* p = reinterpret_cast<std::uint32_t*>(origin + std::size_t(row) * std::size_t(stride));
      for (int i = 0; i < r.width; ++i) p[i] |= kOpaqueBlack;
    }
  }
  source.unlock(true);
  return result == 0;
}

bool fillOpaqueBlack(media::PixelBuffer& frame) {
  std::uint8_t* dst = frame.mutableBaseAddress();
  if (dst == nullptr || frame.width() <= 0 || frame.height() <= 0) return false;
  frame.lock(false);
  const int result = libyuv::ARGBRect(dst, int(frame.bytesPerRow()), 0, 0, frame.width(),
                                      frame.height(), kOpaqueBlack);
  frame.unlock(false);
  return result == 0;
}

bool isOpaque(const media::PixelBuffer& picture) {
  const std::uint8_t* base = picture.baseAddress();
  if (base == nullptr) return false;
  picture.lock(true);
  bool opaque = true;
  // A row at a time, so a picture that is not opaque (an all-zero black, say) is told at once.
  for (int row = 0; row < picture.height() && opaque; ++row) {
    // Only bits set in every pixel of the row survive the AND, so the row passes only when each
    // fourth byte is 255.
    std::uint32_t all = kOpaqueBlack;
    const std::uint8_t* p = base + std::size_t(row) * picture.bytesPerRow();
    for (int i = 0; i < picture.width(); ++i) {
      std::uint32_t pixel;
      std::memcpy(&pixel, p + 4 * std::size_t(i), 4);
      all &= pixel;
    }
    opaque = all == kOpaqueBlack;
  }
  picture.unlock(true);
  return opaque;
}

}  // namespace orvanta
