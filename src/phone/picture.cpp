#include "phone/picture.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace orvanta::phone {

namespace {

std::uint8_t* row(std::uint8_t* base, int stride, int y) {
  return base + static_cast<std::ptrdiff_t>(y) * stride;
}

}  // namespace

void drawPicture(const PicturePlanes& p, const FrameStamp& stamp, const PictureStyle& style) {
  const int w = p.width;
  const int h = p.height;
  const int n = static_cast<int>(stamp.frameNumber);

  // A diagonal gradient that drifts by 3 pixels a frame. Each row is the one above it moved by
  // a pixel, so one strip of w + h values gives every row (drawing stays a small part of the
  // time a picture takes to make, even at the largest sizes).
  std::vector<std::uint8_t> strip(static_cast<std::size_t>(w + h));
  for (int k = 0; k < w + h; ++k) {
    int v = (k + 3 * n) % 400;
    if (v >= 200) v = 399 - v;  // a triangle wave: no hard edge
    strip[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(40 + v * 3 / 4);
  }
  for (int y = 0; y < h; ++y) {
    std::copy_n(strip.data() + y, w, row(p.y, p.yStride, y));
  }
  // The camera's tint.
  const std::uint8_t cbTint = style.frontCamera ? 150 : 110;
  const std::uint8_t crTint = style.frontCamera ? 110 : 150;
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  for (int y = 0; y < ch; ++y) {
    std::fill_n(row(p.cb, p.chromaStride, y), cw, cbTint);
    std::fill_n(row(p.cr, p.chromaStride, y), cw, crTint);
  }

  // A square of a quarter of the short edge bouncing from side to side.
  const int side = std::max(4, std::min(w, h) / 4);
  const int travel = std::max(1, w - side);
  int pos = (4 * n) % (2 * travel);
  if (pos >= travel) pos = 2 * travel - pos;
  const int top = (h - side) / 2;
  const int block = 4 << std::clamp(style.blurStrength, 0, 2);  // mosaic cells: 4, 8, 16
  for (int y = top; y < top + side && y < h; ++y) {
    std::uint8_t* line = row(p.y, p.yStride, y);
    for (int x = pos; x < pos + side && x < w; ++x) {
      if (style.faceBlur) {
        bool light = (((x - pos) / block) + ((y - top) / block)) % 2 == 0;
        line[x] = light ? 180 : 90;
      } else {
        line[x] = 230;
      }
    }
  }

  // The avatar: a round face in the middle.
  if (style.avatar) {
    const int r = std::min(w, h) / 5;
    const int cx = w / 2;
    const int cy = h / 2;
    for (int y = std::max(0, cy - r); y < std::min(h, cy + r); ++y) {
      std::uint8_t* line = row(p.y, p.yStride, y);
      for (int x = std::max(0, cx - r); x < std::min(w, cx + r); ++x) {
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) line[x] = 200;
      }
    }
  }

  if (style.mirrored) {
    for (int y = 0; y < h; ++y) std::reverse(row(p.y, p.yStride, y), row(p.y, p.yStride, y) + w);
    for (int y = 0; y < ch; ++y) {
      std::reverse(row(p.cb, p.chromaStride, y), row(p.cb, p.chromaStride, y) + cw);
      std::reverse(row(p.cr, p.chromaStride, y), row(p.cr, p.chromaStride, y) + cw);
    }
  }

  paintStamp(stamp, p.y, p.yStride, w, h, p.cb, p.cr, p.chromaStride);
}

}  // namespace orvanta::phone
