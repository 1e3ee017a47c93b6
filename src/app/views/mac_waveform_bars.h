// Paints the waveform's rounded bars into a premultiplied ARGB image the way the raster engine
// fills them with QPainter::drawRoundedRect (antialiased, one solid colour, source over), at a
// fraction of its cost.
//
// The raster engine flattens the round ends into short lines, snaps every point to 1/64 of a
// pixel and takes each pixel's share of the outline's area as its coverage. A bar's pixels are
// therefore a function of where its corners fall within a pixel: the rows of its top end depend
// on its left edge's and top edge's 1/64 positions, the rows of its bottom end on its left and
// bottom edges', and every row between them is the same row. The painter works each such piece
// out once, the way the engine does, and then only copies coverage: a bar costs a few table
// look-ups and a column of stores.
//
// Where a bar's corners fall between the 1/64 steps, the engine may round a point of a round
// end one step the other way than the piece worked out from the step: a pixel there can differ
// by up to four levels.
#pragma once

#include <QColor>
#include <QImage>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace orvanta {

class MacWaveformBars {
 public:
  // A bar in the image's logical coordinates (the image's pixels over `ratio`).
  struct Bar {
    double x, y, width, height, cornerRadius;
  };

  // Paints `bars` in `colour` over `image` (Format_ARGB32_Premultiplied), whose pixels are
  // `ratio` logical units apart. Bars must not share pixels (the waveform's never do). Paints
  // nothing and returns false when a bar is wider than the painter's pieces (kColumns - 1 device
  // pixels).
  bool paint(QImage& image, const std::vector<Bar>& bars, const QColor& colour, double ratio);

  // The premultiplied pixel the raster engine fills with for `colour`.
  static std::uint32_t premultiplied(const QColor& colour);

 private:
  // Coverage (0 to 255) of some rows of a bar, kColumns a row, from the bar's first column.
  static constexpr int kColumns = 8;
  struct Piece {
    int firstRow = 0;  // from the row the piece is anchored to
    std::vector<std::uint8_t> coverage;
    int rows() const { return int(coverage.size()) / kColumns; }
  };
  // Made freshly when more than this many bars with ends sharing rows were seen.
  static constexpr std::size_t kMostWholes = 1 << 14;

  // All rows of a bar whose edges lie `left`, `right`, `top` and `bottom` 1/64ths of a pixel from
  // the origin (left and top within the first pixel), from row 0; `straightFrom` and
  // `straightTo` are the first and end rows that lie wholly between the round ends.
  Piece outline(int left, int right, int top, int bottom, int& straightFrom, int& straightTo) const;
  // The rows down to the straight part, from the row of the top edge `top` (within its row).
  const Piece& topEnd(int left, int width, int top);
  // The rows from the straight part, from the row of the bottom edge `bottom` (within its row).
  const Piece& bottomEnd(int left, int width, int bottom);
  // A bar whose ends share rows, from the row of its top edge.
  const Piece& whole(int left, int width, int top, int height);
  // A row of the straight part.
  const std::uint8_t* straightRow(int left, int width);

  void reset(double width, double radius, double ratio);

  // The bars' size and the scale the pieces were worked out for.
  double width_ = -1, radius_ = -1, ratio_ = -1;
  std::unordered_map<std::uint64_t, Piece> tops_, bottoms_, wholes_;
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> straight_;
  QColor colour_;
  std::array<std::uint32_t, 256> fills_{};
};

}  // namespace orvanta
