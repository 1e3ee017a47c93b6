// The machine-readable stamp that the phone peer paints into the top-left corner of every
// picture, so that the far end can tell frames apart, notice lost ones and measure latency.
//
// Layout, for a picture of width W: square cells of side c = floor(W / 36) pixels (at least 2),
// 36 cells to a row, 3 rows, starting at the top-left pixel. The 108 cells, row by row, carry
// one bit each, white (luma 235) for 1 and black (luma 16) for 0:
//   4 marker bits 1 0 1 0,
//   32 bits of the frame number, most significant first,
//   64 bits of the send time, most significant first: the phone's CLOCK_MONOTONIC in
//      nanoseconds when the picture was made (on the same machine, comparable with the host
//      clock of the media layer),
//   8 bits of CRC-8 (polynomial 0x07, initial 0) over the 12 bytes of number and time,
//      big-endian.
// The stamp's chroma is neutral, so it reads the same from BGRA pictures. The painted strip is
// never mirrored.
#pragma once

#include <cstdint>
#include <optional>

namespace orvanta::phone {

struct FrameStamp {
  std::uint32_t frameNumber = 0;
  std::uint64_t sendTimeNanos = 0;
  bool operator==(const FrameStamp&) const = default;
};

inline constexpr int kStampColumns = 36;
inline constexpr int kStampRows = 3;

// The cell side for a picture width.
int stampCellSize(int width);

// Paints the stamp into a luma plane (and, when given, makes the two half-size chroma planes of
// a 4:2:0 picture neutral under it).
void paintStamp(const FrameStamp& stamp, std::uint8_t* luma, int lumaStride, int width, int height,
                std::uint8_t* cb = nullptr, std::uint8_t* cr = nullptr, int chromaStride = 0);

// Reads a stamp from a luma plane; nothing when the marker or the check sum does not match.
std::optional<FrameStamp> readStamp(const std::uint8_t* luma, int lumaStride, int width,
                                    int height);
// The same from a BGRA picture (luma taken as (R + 2G + B) / 4). `centres`: only a small block
// at the middle of each cell is read, a hundredth of the pixels, for a clean (not scaled)
// picture where the reading must cost next to nothing.
std::optional<FrameStamp> readStampBgra(const std::uint8_t* bgra, int stride, int width, int height,
                                        bool centres = false);

std::uint8_t crc8(const std::uint8_t* data, std::size_t size);

}  // namespace orvanta::phone
