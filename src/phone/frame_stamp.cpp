/*
 * Encodes and decodes the frame stamp. stampBits lays out the marker, number, time and CRC as 108
 * bits, and paintStamp writes them as luma cells over neutral chroma. readStamp and readStampBgra
 * average each cell through readWith, threshold it against the midpoint of black and white, and
 * pass the bits to decodeBits, which checks the marker and the CRC. Painter and readers share
 * stampCellSize, so a picture read at the width it was painted with finds the same cells.
 */
#include "phone/frame_stamp.h"

#include <array>
#include <cstddef>
#include <functional>

namespace orvanta::phone {

namespace {

constexpr int kBits = kStampColumns * kStampRows;  // 108
constexpr std::uint8_t kWhite = 235;
constexpr std::uint8_t kBlack = 16;

std::array<bool, kBits> stampBits(const FrameStamp& stamp) {
  std::array<bool, kBits> bits{};
  // Marker 1 0 1 0: bits 1 and 3 stay false from the zero-initialised array.
  bits[0] = true;
  bits[2] = true;
  std::array<std::uint8_t, 12> bytes{};
  for (int i = 0; i < 4; ++i)
    bytes[i] = static_cast<std::uint8_t>(stamp.frameNumber >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) {
    bytes[4 + i] = static_cast<std::uint8_t>(stamp.sendTimeNanos >> (56 - 8 * i));
  }
  std::uint8_t check = crc8(bytes.data(), bytes.size());
  // The payload starts after the 4 marker bits; 4 + 96 + 8 = 108 fills the array exactly.
  int at = 4;
  for (std::uint8_t b : bytes) {
    for (int k = 7; k >= 0; --k) bits[at++] = ((b >> k) & 1) != 0;
  }
  for (int k = 7; k >= 0; --k) bits[at++] = ((check >> k) & 1) != 0;
  return bits;
}

std::optional<FrameStamp> decodeBits(const std::array<bool, kBits>& bits) {
  if (!bits[0] || bits[1] || !bits[2] || bits[3]) return std::nullopt;
  // 13 bytes: the 12 of number and time, then the CRC from the last 8 bits.
  std::array<std::uint8_t, 13> bytes{};
  int at = 4;
  for (auto& b : bytes) {
    for (int k = 0; k < 8; ++k) b = static_cast<std::uint8_t>((b << 1) | (bits[at++] ? 1 : 0));
  }
  if (crc8(bytes.data(), 12) != bytes[12]) return std::nullopt;
  FrameStamp stamp;
  for (int i = 0; i < 4; ++i) stamp.frameNumber = (stamp.frameNumber << 8) | bytes[i];
  for (int i = 0; i < 8; ++i) stamp.sendTimeNanos = (stamp.sendTimeNanos << 8) | bytes[4 + i];
  return stamp;
}

// Reads the bits with `lumaAt(x, y)`; each cell's value is the mean of its middle half, or with
// `centres` of a block an eighth of the cell wide at its middle.
std::optional<FrameStamp> readWith(int width, int height, bool centres,
                                   const std::function<int(int, int)>& lumaAt) {
  int c = stampCellSize(width);
  // A picture too small for the whole strip yields nothing rather than reading outside the
  // picture.
  if (c * kStampColumns > width || c * kStampRows > height) return std::nullopt;
  std::array<bool, kBits> bits{};
  // For c = 40, without centres lo = 10 and hi = 30 (the middle half). With centres lo = 18 and hi
  // = 22, a 4 x 4 block.
  int lo = centres ? c / 2 - std::max(1, c / 16) : c / 4;
  int hi = centres ? c / 2 + std::max(1, c / 16) : std::max(lo + 1, c - c / 4);
  for (int i = 0; i < kBits; ++i) {
    int x0 = (i % kStampColumns) * c;
    int y0 = (i / kStampColumns) * c;
    long sum = 0;
    long count = 0;
    for (int y = y0 + lo; y < y0 + hi; ++y) {
      for (int x = x0 + lo; x < x0 + hi; ++x) {
        sum += lumaAt(x, y);
        ++count;
      }
    }
    // The threshold is (235 + 16) / 2 = 125 per pixel, compared against the sum so that no
    // division is needed.
    bits[i] = sum > count * ((kWhite + kBlack) / 2);
  }
  return decodeBits(bits);
}

}  // namespace

int stampCellSize(int width) { return std::max(2, width / kStampColumns); }

std::uint8_t crc8(const std::uint8_t* data, std::size_t size) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) {
      // Shifts left one bit at a time and folds in 0x07 whenever the top bit falls out; there is
      // no final XOR.
      crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
  }
  return crc;
}

void paintStamp(const FrameStamp& stamp, std::uint8_t* luma, int lumaStride, int width, int height,
                std::uint8_t* cb, std::uint8_t* cr, int chromaStride) {
  int c = stampCellSize(width);
  auto bits = stampBits(stamp);
  // The strip is clamped to the picture, so a picture shorter than 3 cells gets a partial strip,
  // which readWith then rejects.
  int rows = std::min(height, c * kStampRows);
  int cols = std::min(width, c * kStampColumns);
  for (int y = 0; y < rows; ++y) {
    std::uint8_t* line = luma + static_cast<std::ptrdiff_t>(y) * lumaStride;
    for (int x = 0; x < cols; ++x) {
      line[x] = bits[(y / c) * kStampColumns + x / c] ? kWhite : kBlack;
    }
  }
  if (cb != nullptr && cr != nullptr) {
    // (rows + 1) / 2 also covers the chroma row under an odd last luma row; 128 is neutral chroma.
    for (int y = 0; y < (rows + 1) / 2; ++y) {
      for (int x = 0; x < (cols + 1) / 2; ++x) {
        cb[static_cast<std::ptrdiff_t>(y) * chromaStride + x] = 128;
        cr[static_cast<std::ptrdiff_t>(y) * chromaStride + x] = 128;
      }
    }
  }
}

std::optional<FrameStamp> readStamp(const std::uint8_t* luma, int lumaStride, int width,
                                    int height) {
  return readWith(width, height, false, [&](int x, int y) {
    return static_cast<int>(luma[static_cast<std::ptrdiff_t>(y) * lumaStride + x]);
  });
}

std::optional<FrameStamp> readStampBgra(const std::uint8_t* bgra, int stride, int width, int height,
                                        bool centres) {
  return readWith(width, height, centres, [&](int x, int y) {
    const std::uint8_t* p = bgra + static_cast<std::ptrdiff_t>(y) * stride + 4 * x;
    // BGRA of a studio-range luma 16..235 picture comes out full range (0..255); map it back.
    int full = (p[2] + 2 * p[1] + p[0]) / 4;
    return kBlack + full * (kWhite - kBlack) / 255;
  });
}

}  // namespace orvanta::phone
