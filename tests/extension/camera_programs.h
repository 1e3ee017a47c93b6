// What the camera test programs share: finding the device, and the numbered pictures.
#pragma once

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "extension/formats.h"
#include "platform/cmio/client.h"

namespace orvanta::test {

// The camera device and its two streams, waiting up to 30 s (a busy machine) for it to appear.
struct FoundCamera {
  cmio::ObjectID device = 0, source = 0, sink = 0;
};
inline FoundCamera findCamera(cmio::DeviceSystem& system) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto id : system.deviceIDs()) {
      if (system.deviceUID(id) != kDeviceIdentifier) continue;
      auto streams = system.streamIDs(id);
      if (streams.size() == 2) return FoundCamera{id, streams[0], streams[1]};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// Picture n is one flat colour: blue and green carry six bits of n each (as 4 x bits + 2, so
// that the few levels scaling may shift a flat colour by do not change them), red 0x80 marks it
// as numbered. Numbers repeat after 4096.
inline void paintNumber(media::PixelBuffer& b, std::uint32_t n) {
  const std::uint32_t blue = (n & 0x3F) * 4 + 2, green = ((n >> 6) & 0x3F) * 4 + 2;
  const std::uint32_t pixel = 0xFF800000u | green << 8 | blue;
  for (int y = 0; y < b.height(); ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(b.mutableBaseAddress() + y * b.bytesPerRow());
    std::fill_n(row, b.width(), pixel);
  }
}

// The number (modulo 4096) of a picture from one of its pixels (blue, green, red, alpha); -1
// when the pixel is not from a numbered picture.
inline int numberOf(const std::uint8_t* bgra) {
  if (bgra[2] < 0x7C || bgra[2] > 0x84) return -1;
  return bgra[0] / 4 | (bgra[1] / 4) << 6;
}

}  // namespace orvanta::test
