// A reader of the virtual camera as another program reads it: its own client of the camera
// registry, the first format (1280x720 BGRA). For every picture it keeps when it arrived and
// what it shows: the phone's stamp, black, a 4:3 picture fitted between black bars, or anything
// else. The phone's pictures reach the camera scaled, so the reader is told how wide the
// phone's pictures are to find the stamp's cells in the scaled picture.
//
// Link orvanta_platform_cmio and orvanta_frame_stamp.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "phone/frame_stamp.h"
#include "platform/cmio/client.h"
#include "platform/media/core_media.h"

namespace orvanta::test {

// The stamp of a phone picture `sourceWidth` wide, read from a picture it was scaled into
// (same aspect, from the top-left corner). The strip's cells scale with the picture, so the
// picture is read as one exactly as wide as 36 of the scaled cells.
inline std::optional<phone::FrameStamp> readScaledStamp(const media::PixelBuffer& picture,
                                                        int sourceWidth) {
  if (sourceWidth <= 0 || picture.width() <= 0) return std::nullopt;
  const double scale = double(picture.width()) / double(sourceWidth);
  const int cell = int(std::lround(double(phone::stampCellSize(sourceWidth)) * scale));
  const int width = std::min(picture.width(), cell * phone::kStampColumns);
  return phone::readStampBgra(picture.baseAddress(), int(picture.bytesPerRow()), width,
                              picture.height());
}

class StampedCameraReader {
 public:
  enum class Kind { stamped, black, boxed, other };

  struct Picture {
    std::int64_t receivedNanos = 0;  // CLOCK_MONOTONIC
    Kind kind = Kind::other;
    std::optional<phone::FrameStamp> stamp;
  };

  // `sourceWidth`: the width of the phone's pictures. `deviceUID`: the camera to read.
  StampedCameraReader(const std::filesystem::path& registry, int sourceWidth, std::string deviceUID)
      : sourceWidth_(sourceWidth), deviceUID_(std::move(deviceUID)), system_(registry) {}
  ~StampedCameraReader() { stop(); }
  StampedCameraReader(const StampedCameraReader&) = delete;
  StampedCameraReader& operator=(const StampedCameraReader&) = delete;

  // Waits (up to `timeout`) for the camera to be published, then starts reading it.
  bool open(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto id : system_.deviceIDs()) {
        if (system_.deviceUID(id) != deviceUID_) continue;
        const auto streams = system_.streamIDs(id);
        if (streams.size() != 2) continue;
        reader_ = system_.openReader(id, streams[0], 0,
                                     [this](media::SampleBufferPtr sample) { take(sample); });
        if (reader_) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void stop() {
    if (reader_) reader_->stop();
  }
  bool isConnected() const { return reader_ && reader_->isConnected(); }

  // A picture's classification, for the reader's own use and for tests of it.
  static Kind classify(const media::PixelBuffer& b, int sourceWidth,
                       std::optional<phone::FrameStamp>& stamp) {
    stamp = readScaledStamp(b, sourceWidth);
    if (stamp) return Kind::stamped;
    const std::uint8_t* data = b.baseAddress();
    // Black as the camera sends it: every pixel (0, 0, 0) and opaque.
    bool black = true;
    for (int y = 0; y < b.height() && black; ++y) {
      const std::uint8_t* row = data + std::size_t(y) * b.bytesPerRow();
      for (int x = 0; x < b.width() && black; ++x) {
        const std::uint8_t* p = row + 4 * std::size_t(x);
        black = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255;
      }
    }
    if (black) return Kind::black;
    // A narrower picture fitted into the format: black bars left and right, a picture between.
    auto pixel = [&](int x, int y) { return data + std::size_t(y) * b.bytesPerRow() + 4 * x; };
    auto dark = [](const std::uint8_t* p) { return p[0] < 8 && p[1] < 8 && p[2] < 8; };
    const int y = b.height() / 2;
    if (dark(pixel(4, y)) && dark(pixel(b.width() - 5, y)) && !dark(pixel(b.width() / 2, y)) &&
        dark(pixel(4, b.height() / 4)) && dark(pixel(b.width() - 5, 3 * b.height() / 4))) {
      return Kind::boxed;
    }
    return Kind::other;
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return pictures_.size();
  }
  std::vector<Picture> since(std::size_t from) const {
    std::lock_guard lock(mutex_);
    return {pictures_.begin() + std::ptrdiff_t(std::min(from, pictures_.size())), pictures_.end()};
  }

  // Waits until `done` holds for the pictures received since `from`.
  bool waitFor(std::size_t from, const std::function<bool(const std::vector<Picture>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return done(
          {pictures_.begin() + std::ptrdiff_t(std::min(from, pictures_.size())), pictures_.end()});
    });
  }

  // The pictures since `from` as letters, for failure messages: S stamped, B black, X boxed,
  // ? anything else.
  std::string describe(std::size_t from) const {
    std::string text;
    for (const auto& p : since(from)) {
      text += p.kind == Kind::stamped ? 'S'
              : p.kind == Kind::black ? 'B'
              : p.kind == Kind::boxed ? 'X'
                                      : '?';
    }
    return text;
  }

 private:
  void take(const media::SampleBufferPtr& sample) {
    Picture p;
    p.receivedNanos = media::hostTimeNanos();
    const auto image = sample ? sample->imageBuffer() : nullptr;
    if (image) p.kind = classify(*image, sourceWidth_, p.stamp);
    std::lock_guard lock(mutex_);
    pictures_.push_back(p);
    changed_.notify_all();
  }

  const int sourceWidth_;
  const std::string deviceUID_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Picture> pictures_;
  // Last, so it goes first: stopping a reader does not wait for a picture being handed over,
  // the device system's end does (it ends the connections' threads).
  cmio::DeviceSystem system_;
  std::shared_ptr<cmio::StreamReader> reader_;
};

}  // namespace orvanta::test
