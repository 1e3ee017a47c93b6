// Letterbox fit: every picture size the phone can send into each of the camera's five formats,
// as the extension does it (libyuv bilinear), against the same fit with libswscale (bilinear),
// and against a plain copy of the target frame (the floor: no fit can write its frame faster).
//
// Prints one line per (source, format) with milliseconds per frame and the ratios, then a
// summary. Pictures that already have the format's size pass through without a fit in the
// extension; they are marked and still measured.
//
// Then the opacity scan the extension makes of a picture before it passes it through unfitted,
// at 1280x720 and 1920x1080: an opaque picture (read to its end) and an all-zero one (told by its
// first row).
#include <fmt/format.h>
#include <libyuv/planar_functions.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "extension/fit.h"
#include "extension/formats.h"

using namespace orvanta;
using Clock = std::chrono::steady_clock;

namespace {

// The phone's picture sizes: its five aspects at its quality heights (the short edge); the long
// edge is rounded to the nearest pixel, at least 2, and made even.
struct Size {
  int width, height;
};
std::vector<Size> phoneSizes() {
  const int shortEdges[] = {360, 540, 810, 1080, 1620, 2160, 3240};
  struct Aspect {
    double ratio;  // long edge / short edge
    bool portrait;
  };
  const Aspect aspects[] = {
      {4.0 / 3.0, false}, {4.0 / 3.0, true}, {16.0 / 9.0, false}, {16.0 / 9.0, true}, {1.0, false}};
  std::vector<Size> sizes;
  for (int s : shortEdges) {
    for (const auto& a : aspects) {
      long longEdge = std::lround(s * a.ratio);
      if (longEdge < 2) longEdge = 2;
      if (longEdge % 2 != 0) ++longEdge;
      Size size = a.portrait ? Size{s, int(longEdge)} : Size{int(longEdge), s};
      // Pictures are at most 4096 on an edge; larger ones never reach the camera.
      if (size.width > media::kMaxPictureEdge || size.height > media::kMaxPictureEdge) continue;
      sizes.push_back(size);
    }
  }
  return sizes;
}

// Milliseconds per run of `work`: at least 5 runs and about 40 ms of them, after one warm-up.
template <class Work>
double millisPerRun(Work&& work) {
  work();
  int runs = 0;
  auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  while (runs < 5 || elapsed < std::chrono::milliseconds(40)) {
    work();
    ++runs;
    elapsed = Clock::now() - start;
  }
  return std::chrono::duration<double, std::milli>(elapsed).count() / runs;
}

// The same fit with libswscale: bars, the picture scaled into its rectangle, alpha opaque.
class SwscaleFit {
 public:
  ~SwscaleFit() { sws_freeContext(context_); }
  void run(const media::PixelBuffer& source, media::PixelBuffer& frame) {
    const FitRect r = letterboxRect(source.width(), source.height(), frame.width(), frame.height());
    context_ =
        sws_getCachedContext(context_, source.width(), source.height(), AV_PIX_FMT_BGRA, r.width,
                             r.height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    std::uint8_t* dst = frame.mutableBaseAddress();
    const int stride = int(frame.bytesPerRow());
    const int fw = frame.width(), fh = frame.height();
    constexpr std::uint32_t black = 0xFF000000u;
    if (r.y > 0) libyuv::ARGBRect(dst, stride, 0, 0, fw, r.y, black);
    if (r.y + r.height < fh) {
      libyuv::ARGBRect(dst, stride, 0, r.y + r.height, fw, fh - r.y - r.height, black);
    }
    if (r.x > 0) libyuv::ARGBRect(dst, stride, 0, r.y, r.x, r.height, black);
    if (r.x + r.width < fw) {
      libyuv::ARGBRect(dst, stride, r.x + r.width, r.y, fw - r.x - r.width, r.height, black);
    }
    const std::uint8_t* srcPlanes[4] = {source.baseAddress(), nullptr, nullptr, nullptr};
    const int srcStrides[4] = {int(source.bytesPerRow()), 0, 0, 0};
    std::uint8_t* origin = dst + std::size_t(r.y) * stride + std::size_t(r.x) * 4;
    std::uint8_t* dstPlanes[4] = {origin, nullptr, nullptr, nullptr};
    const int dstStrides[4] = {stride, 0, 0, 0};
    sws_scale(context_, srcPlanes, srcStrides, 0, source.height(), dstPlanes, dstStrides);
    for (int row = 0; row < r.height; ++row) {
      auto* p = reinterpret_cast<std::uint32_t*>(origin + std::size_t(row) * stride);
      for (int i = 0; i < r.width; ++i) p[i] |= black;
    }
  }

 private:
  SwsContext* context_ = nullptr;
};

media::PixelBufferPtr testPicture(int w, int h) {
  auto p = media::PixelBuffer::create(w, h);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = p->mutableBaseAddress() + std::size_t(y) * p->bytesPerRow();
    for (int x = 0; x < w; ++x) {
      row[x * 4 + 0] = std::uint8_t(x * 7 + y);
      row[x * 4 + 1] = std::uint8_t(x ^ y);
      row[x * 4 + 2] = std::uint8_t(y * 3);
      row[x * 4 + 3] = 255;
    }
  }
  return p;
}

}  // namespace

int main() {
  const auto sizes = phoneSizes();
  fmt::print("letterbox fit, milliseconds per frame (libyuv bilinear = the extension's fit)\n");
  fmt::print("{:>11} {:>9} {:>9} {:>8} {:>9} {:>8} {:>9} {:>9}\n", "source", "format", "drawn",
             "libyuv", "swscale", "memcpy", "sws/yuv", "yuv/copy");
  double logRatioSum = 0, worstYuv = 0, worstYuvToCopy = 0;
  int cells = 0;
  std::string worstCell;
  SwscaleFit sws;
  for (const auto& s : sizes) {
    auto source = testPicture(s.width, s.height);
    for (const auto& f : camOutputFormats) {
      auto frame = media::PixelBuffer::create(f.width, f.height);
      std::vector<std::uint8_t> copySource(frame->dataSize(), 0x42);
      const FitRect r = letterboxRect(s.width, s.height, f.width, f.height);
      const double yuv = millisPerRun([&] { letterboxInto(*source, *frame); });
      const double swscale = millisPerRun([&] { sws.run(*source, *frame); });
      const double copy = millisPerRun(
          [&] { std::memcpy(frame->mutableBaseAddress(), copySource.data(), copySource.size()); });
      const bool passThrough = s.width == f.width && s.height == f.height;
      fmt::print("{:>11} {:>9} {:>9} {:8.3f} {:9.3f} {:8.3f} {:9.1f} {:9.1f}{}\n",
                 fmt::format("{}x{}", s.width, s.height), fmt::format("{}x{}", f.width, f.height),
                 fmt::format("{}x{}", r.width, r.height), yuv, swscale, copy, swscale / yuv,
                 yuv / copy, passThrough ? "  (passes through unfitted)" : "");
      logRatioSum += std::log(swscale / yuv);
      ++cells;
      if (yuv > worstYuv) {
        worstYuv = yuv;
        worstCell = fmt::format("{}x{} into {}x{}", s.width, s.height, f.width, f.height);
      }
      worstYuvToCopy = std::max(worstYuvToCopy, yuv / copy);
    }
  }
  fmt::print("\n{} source sizes x {} formats = {} fits\n", sizes.size(), camOutputFormats.size(),
             cells);
  fmt::print("swscale / libyuv, geometric mean: {:.1f}x\n", std::exp(logRatioSum / cells));
  fmt::print("slowest libyuv fit: {:.3f} ms ({}), {:.1f}% of a 30 fps frame interval\n", worstYuv,
             worstCell, worstYuv / (1000.0 / 30.0) * 100.0);
  fmt::print("libyuv / memcpy floor, worst: {:.1f}x\n", worstYuvToCopy);

  fmt::print("\nopacity scan before a pass-through, milliseconds per picture\n");
  fmt::print("{:>11} {:>8} {:>9} {:>14}\n", "picture", "opaque", "all-zero", "opaque at 30/s");
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    auto opaque = testPicture(w, h);
    auto zero = media::PixelBuffer::create(w, h);
    bool right = true;
    const double full = millisPerRun([&] { right = isOpaque(*opaque) && right; });
    const double early = millisPerRun([&] { right = !isOpaque(*zero) && right; });
    // Milliseconds per picture x 30 pictures a second, as % of one core's second.
    fmt::print("{:>11} {:8.3f} {:9.4f} {:12.2f} %{}\n", fmt::format("{}x{}", w, h), full, early,
               full * 30 / 10, right ? "" : "  (wrong answer)");
  }

  // The app's black picture at the reader's size, as the extension treats it: all zero, the
  // scan stops at its first row and the picture is fitted (copied opaque into a new frame);
  // opaque black, the scan reads it to the end and it passes through without a copy.
  {
    const auto& f = camOutputFormats[0];
    auto zero = media::PixelBuffer::create(f.width, f.height);
    auto opaque = media::PixelBuffer::create(f.width, f.height);
    fillOpaqueBlack(*opaque);
    auto frame = media::PixelBuffer::create(f.width, f.height);
    const double fitted = millisPerRun([&] { isOpaque(*zero) || letterboxInto(*zero, *frame); });
    const double passed = millisPerRun([&] { isOpaque(*opaque); });
    fmt::print(
        "\nthe app's black picture at the reader's size ({}x{}), milliseconds per picture:\n"
        "  all zero (scan stops at once, then fitted into a new frame) {:.3f}\n"
        "  opaque (scanned to the end, passed through)                 {:.3f}\n",
        f.width, f.height, fitted, passed);
  }
  return 0;
}
