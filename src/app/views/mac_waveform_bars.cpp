#include "app/views/mac_waveform_bars.h"

#include <QPainter>
#include <algorithm>
#include <array>
#include <cmath>

namespace orvanta {

namespace {

struct Point {
  double x, y;
};

// A cubic curve, halved the way the raster engine halves it.
struct Cubic {
  double x1, y1, x2, y2, x3, y3, x4, y4;

  void split(Cubic* first, Cubic* second) const {
    const double cx = (x2 + x3) * .5, x12 = (x1 + x2) * .5, x34 = (x3 + x4) * .5;
    const double x123 = (x12 + cx) * .5, x234 = (cx + x34) * .5, xm = (x123 + x234) * .5;
    const double cy = (y2 + y3) * .5, y12 = (y1 + y2) * .5, y34 = (y3 + y4) * .5;
    const double y123 = (y12 + cy) * .5, y234 = (cy + y34) * .5, ym = (y123 + y234) * .5;
    const Cubic a{x1, y1, x12, y12, x123, y123, xm, ym};
    const Cubic b{xm, ym, x234, y234, x34, y34, x4, y4};
    *first = a;
    *second = b;
  }
};

// Appends the curve's line ends after its start: halves it until it is flat within `threshold`
// (the raster engine's test, at most nine halvings deep).
void flatten(const Cubic& curve, std::vector<Point>& out, double threshold) {
  std::array<Cubic, 10> stack;
  std::array<int, 10> levels;
  stack[0] = curve;
  levels[0] = 9;
  int top = 0;
  while (top >= 0) {
    Cubic* b = &stack[top];
    const double dy = b->y4 - b->y1, dx = b->x4 - b->x1;
    double l = std::abs(dx) + std::abs(dy);
    double d;
    if (l > 1.) {
      d = std::abs(dx * (b->y1 - b->y2) - dy * (b->x1 - b->x2)) +
          std::abs(dx * (b->y1 - b->y3) - dy * (b->x1 - b->x3));
    } else {
      d = std::abs(b->x1 - b->x2) + std::abs(b->y1 - b->y2) + std::abs(b->x1 - b->x3) +
          std::abs(b->y1 - b->y3);
      l = 1.;
    }
    if (d < threshold * l || levels[top] == 0) {
      out.push_back({b->x4, b->y4});
      --top;
    } else {
      b->split(b + 1, b);
      levels[top + 1] = --levels[top];
      ++top;
    }
  }
}

// A coordinate in 1/64ths of a pixel, rounded halves up, as the raster engine snaps points.
int snap(double v) {
  const double d = v * 64;
  if (d >= 0.0) return int(d + 0.5);
  return int(d - double(int(d - 1)) + 0.5) + int(d - 1);
}

int floorDiv64(int v) { return v >= 0 ? v / 64 : -((-v + 63) / 64); }
int ceilDiv64(int v) { return -floorDiv64(-v); }

// Adds the signed area the line leaves in each cell of rows [lo, hi) to `cells` (`stride` cells a
// row, the columns the line crosses and the one after it must exist). Summed along a row, the
// areas of a closed outline give each cell's covered share.
void accumulate(double* cells, int stride, int lo, int hi, Point p0, Point p1) {
  if (p0.y == p1.y) return;
  double dir = 1.0;
  if (p0.y > p1.y) {
    std::swap(p0, p1);
    dir = -1.0;
  }
  const double dxdy = (p1.x - p0.x) / (p1.y - p0.y);
  const int yStart = std::max(lo, int(std::floor(p0.y)));
  const int yEnd = std::min(hi, int(std::ceil(p1.y)));
  if (yStart >= yEnd) return;
  double x = p0.x + dxdy * (std::max(double(yStart), p0.y) - p0.y);
  for (int y = yStart; y < yEnd; ++y) {
    double* line = cells + y * stride;
    const double dy = std::min(double(y + 1), p1.y) - std::max(double(y), p0.y);
    const double xNext = x + dxdy * dy;
    const double d = dy * dir;
    const double x0 = std::min(x, xNext), x1 = std::max(x, xNext);
    const double x0Floor = std::floor(x0);
    const int x0i = int(x0Floor);
    const double x1Ceil = std::ceil(x1);
    const int x1i = int(x1Ceil);
    if (x1i <= x0i + 1) {
      const double xm = 0.5 * (x + xNext) - x0Floor;
      line[x0i] += d - d * xm;
      line[x0i + 1] += d * xm;
    } else {
      const double s = 1.0 / (x1 - x0);
      const double x0f = x0 - x0Floor;
      const double a0 = 0.5 * s * (1.0 - x0f) * (1.0 - x0f);
      const double x1f = x1 - x1Ceil + 1.0;
      const double am = 0.5 * s * x1f * x1f;
      line[x0i] += d * a0;
      if (x1i == x0i + 2) {
        line[x0i + 1] += d * (1.0 - a0 - am);
      } else {
        const double a1 = s * (1.5 - x0f);
        line[x0i + 1] += d * (a1 - a0);
        for (int xi = x0i + 2; xi < x1i - 1; ++xi) line[xi] += d * s;
        const double a2 = a1 + (x1i - x0i - 3) * s;
        line[x1i - 1] += d * (1.0 - a2 - am);
      }
      line[x1i] += d * am;
    }
    x = xNext;
  }
}

// The engine's coverage of a share of a pixel: 256 levels, full cover clamped to 255.
std::uint8_t coverage(double share) {
  return std::uint8_t(std::clamp(int(std::ceil(std::abs(share) * 256 - 1e-9)), 0, 255));
}

// x * a / 255 for each byte of x, rounded as the raster engine rounds it.
std::uint32_t byteMul(std::uint32_t x, std::uint32_t a) {
  std::uint64_t t = ((std::uint64_t(x) | (std::uint64_t(x) << 24)) & 0x00ff00ff00ff00ffULL) * a;
  t = (t + ((t >> 8) & 0xff00ff00ff00ffULL) + 0x80008000800080ULL) >> 8;
  t &= 0x00ff00ff00ff00ffULL;
  return std::uint32_t(t) | std::uint32_t(t >> 24);
}

// A piece's key: the left edge and the anchoring edge within their pixel (0 to 63), the width and
// the height (for a whole bar), all in 1/64ths of a pixel.
std::uint64_t key(int left, int width, int anchor, int height = 0) {
  return std::uint64_t(left & 63) | (std::uint64_t(anchor & 63) << 6) |
         (std::uint64_t(std::uint32_t(width) & 0xffff) << 12) |
         (std::uint64_t(std::uint32_t(height)) << 28);
}

}  // namespace

std::uint32_t MacWaveformBars::premultiplied(const QColor& colour) {
  QImage pixel(1, 1, QImage::Format_ARGB32_Premultiplied);
  pixel.fill(Qt::transparent);
  QPainter painter(&pixel);
  painter.fillRect(QRectF(0, 0, 1, 1), colour);
  painter.end();
  return reinterpret_cast<const std::uint32_t*>(pixel.constScanLine(0))[0];
}

void MacWaveformBars::reset(double width, double radius, double ratio) {
  if (width == width_ && radius == radius_ && ratio == ratio_) return;
  width_ = width;
  radius_ = radius;
  ratio_ = ratio;
  tops_.clear();
  bottoms_.clear();
  wholes_.clear();
  straight_.clear();
}

MacWaveformBars::Piece MacWaveformBars::outline(int left, int right, int top, int bottom,
                                                int& straightFrom, int& straightTo) const {
  // The rounded rectangle as the engine outlines it: in logical units, its curves flattened with
  // the engine's threshold for the scale, then scaled and snapped.
  constexpr double kappa = 0.5522847498;
  const double x1 = left / 64.0 / ratio_, x2 = right / 64.0 / ratio_;
  const double y1 = top / 64.0 / ratio_, y2 = bottom / 64.0 / ratio_;
  const double r = radius_;
  const double threshold = 0.25 / ratio_;
  std::vector<Point> p;
  p.reserve(64);
  p.push_back({x1 + r, y1});
  const auto curve = [&p, threshold](double ax, double ay, double bx, double by, double cx,
                                     double cy) {
    const Point last = p.back();
    flatten(Cubic{last.x, last.y, ax, ay, bx, by, cx, cy}, p, threshold);
  };
  p.push_back({x2 - r, y1});
  curve(x2 - (1 - kappa) * r, y1, x2, y1 + (1 - kappa) * r, x2, y1 + r);
  p.push_back({x2, y2 - r});
  curve(x2, y2 - (1 - kappa) * r, x2 - (1 - kappa) * r, y2, x2 - r, y2);
  p.push_back({x1 + r, y2});
  curve(x1 + (1 - kappa) * r, y2, x1, y2 - (1 - kappa) * r, x1, y2 - r);
  p.push_back({x1, y1 + r});
  curve(x1, y1 + (1 - kappa) * r, x1 + (1 - kappa) * r, y1, x1 + r, y1);

  const int row0 = floorDiv64(top);
  const int rows = ceilDiv64(bottom) - row0;
  const int column0 = floorDiv64(left);
  constexpr int stride = kColumns + 2;
  std::vector<double> cells(std::size_t(stride) * std::max(rows, 0), 0.0);
  for (Point& q : p) {
    q = {snap(q.x * ratio_) / 64.0 - column0, snap(q.y * ratio_) / 64.0 - row0};
  }
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    accumulate(cells.data(), stride, 0, rows, p[i], p[i + 1]);
  }
  straightFrom = ceilDiv64(snap((y1 + r) * ratio_)) - row0;
  straightTo = floorDiv64(snap((y2 - r) * ratio_)) - row0;

  Piece piece;
  piece.coverage.resize(std::size_t(kColumns) * std::max(rows, 0));
  for (int y = 0; y < rows; ++y) {
    double sum = 0;
    for (int x = 0; x < kColumns; ++x) {
      sum += cells[y * stride + x];
      piece.coverage[y * kColumns + x] = coverage(sum);
    }
  }
  return piece;
}

// Pieces are keyed by the bar's left edge within its column, its width, and the edge within its
// row that they are anchored to (all in 1/64ths of a pixel).

const MacWaveformBars::Piece& MacWaveformBars::topEnd(int left, int width, int top) {
  auto [it, made] = tops_.try_emplace(key(left, width, top));
  if (made) {
    // A bar long enough for its ends to lie rows apart; the rows down to its straight part.
    int from = 0, to = 0;
    const int tall = 64 * (int(std::ceil(4 * radius_ * ratio_)) + 4);
    Piece all = outline(left, left + width, top, top + tall, from, to);
    all.coverage.resize(std::size_t(kColumns) * std::max(from, 0));
    it->second = std::move(all);
  }
  return it->second;
}

const MacWaveformBars::Piece& MacWaveformBars::bottomEnd(int left, int width, int bottom) {
  auto [it, made] = bottoms_.try_emplace(key(left, width, bottom));
  if (made) {
    const int tall = 64 * (int(std::ceil(4 * radius_ * ratio_)) + 4);
    const int end = tall + bottom;
    int from = 0, to = 0;
    Piece all = outline(left, left + width, 0, end, from, to);
    Piece piece;
    // Anchored to the row the bottom edge lies in.
    piece.firstRow = to - floorDiv64(end);
    piece.coverage.assign(all.coverage.begin() + std::ptrdiff_t(to) * kColumns, all.coverage.end());
    it->second = std::move(piece);
  }
  return it->second;
}

const MacWaveformBars::Piece& MacWaveformBars::whole(int left, int width, int top, int height) {
  if (wholes_.size() > kMostWholes) wholes_.clear();
  auto [it, made] = wholes_.try_emplace(key(left, width, top, height));
  if (made) {
    int from = 0, to = 0;
    it->second = outline(left, left + width, top, top + height, from, to);
  }
  return it->second;
}

const std::uint8_t* MacWaveformBars::straightRow(int left, int width) {
  auto [it, made] = straight_.try_emplace(key(left, width, 0));
  if (made) {
    constexpr int stride = kColumns + 2;
    double cells[stride] = {};
    accumulate(cells, stride, 0, 1, {(left + width) / 64.0, 0}, {(left + width) / 64.0, 1});
    accumulate(cells, stride, 0, 1, {left / 64.0, 1}, {left / 64.0, 0});
    it->second.resize(kColumns);
    double sum = 0;
    for (int x = 0; x < kColumns; ++x) {
      sum += cells[x];
      it->second[x] = coverage(sum);
    }
  }
  return it->second.data();
}

bool MacWaveformBars::paint(QImage& image, const std::vector<Bar>& bars, const QColor& colour,
                            double ratio) {
  for (const Bar& bar : bars) {
    if (!(bar.width * ratio * 64 < 64 * (kColumns - 1))) return false;
  }
  if (bars.empty() || image.isNull()) return true;
  if (colour != colour_) {
    // Fills of each coverage, as the engine blends a solid colour: the colour scaled by the
    // coverage, over what is there.
    colour_ = colour;
    const std::uint32_t solid = premultiplied(colour);
    for (int c = 0; c < 256; ++c) fills_[c] = c == 255 ? solid : byteMul(solid, std::uint32_t(c));
  }
  const auto& fills = fills_;

  const int imageWidth = image.width(), imageHeight = image.height();
  auto* bits = reinterpret_cast<std::uint32_t*>(image.bits());
  const qsizetype stride = image.bytesPerLine() / 4;
  const auto put = [&](int row, int column, const std::uint8_t* coverage) {
    if (row < 0 || row >= imageHeight) return;
    std::uint32_t* line = bits + row * stride;
    for (int x = 0; x < kColumns; ++x) {
      const int c = coverage[x];
      const int px = column + x;
      if (c == 0 || px < 0 || px >= imageWidth) continue;
      const std::uint32_t fill = fills[c];
      line[px] = fill + byteMul(line[px], 255 - (fill >> 24));
    }
  };
  const auto putPiece = [&](const Piece& piece, int anchor, int column) {
    const int rows = piece.rows();
    for (int y = 0; y < rows; ++y) {
      put(anchor + piece.firstRow + y, column, &piece.coverage[std::size_t(y) * kColumns]);
    }
  };

  for (const Bar& bar : bars) {
    if (bar.width != width_ || bar.cornerRadius != radius_) {
      reset(bar.width, bar.cornerRadius, ratio);
    }
    const int left = snap(bar.x * ratio), right = snap((bar.x + bar.width) * ratio);
    const int top = snap(bar.y * ratio), bottom = snap((bar.y + bar.height) * ratio);
    const int column = floorDiv64(left);
    const int firstRow = floorDiv64(top), lastRow = ceilDiv64(bottom);  // end row
    if (column >= imageWidth || column + kColumns <= 0 || firstRow >= imageHeight || lastRow <= 0) {
      continue;
    }
    const int inColumn = left - 64 * column;
    const Piece& head = topEnd(inColumn, right - left, top - 64 * firstRow);
    const int bottomRow = floorDiv64(bottom);
    const Piece& tail = bottomEnd(inColumn, right - left, bottom - 64 * bottomRow);
    const int headEnd = firstRow + head.rows();
    const int tailStart = bottomRow + tail.firstRow;
    if (tailStart < headEnd) {
      // The ends share rows: the bar as a whole.
      putPiece(whole(inColumn, right - left, top - 64 * firstRow, bottom - top), firstRow, column);
      continue;
    }
    putPiece(head, firstRow, column);
    const std::uint8_t* straight = straightRow(inColumn, right - left);
    for (int row = std::max(headEnd, 0); row < std::min(tailStart, imageHeight); ++row) {
      put(row, column, straight);
    }
    putPiece(tail, bottomRow, column);
  }
  return true;
}

}  // namespace orvanta
