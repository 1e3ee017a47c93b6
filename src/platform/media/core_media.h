// Media values shared by the video path, the camera transport and the camera extension:
// times on the host clock, pictures in shared memory, sample buffers and the sink queue.
//
// Pictures are 32-bit BGRA in a memfd whose size is sealed (F_SEAL_SHRINK | F_SEAL_GROW), so a
// buffer can be handed to another process and mapped there without a copy and without the risk
// of the writer shrinking it under the reader. The creator's own mapping is the only writable one
// (F_SEAL_FUTURE_WRITE): a process that receives the descriptor can only map it read-only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/unique_fd.h"

namespace orvanta::media {

// The host clock: CLOCK_MONOTONIC in nanoseconds, the same for every process on the machine.
std::int64_t hostTimeNanos();

// A rational time, as media timestamps are written (value / timescale seconds).
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;  // 0: invalid
  bool isValid() const { return timescale > 0; }
  double seconds() const { return isValid() ? double(value) / double(timescale) : 0.0; }

  static MediaTime invalid() { return {}; }
  static MediaTime make(std::int64_t value, std::int32_t timescale) { return {value, timescale}; }
  // The host clock's current time, in nanoseconds.
  static MediaTime hostNow() { return {hostTimeNanos(), 1'000'000'000}; }
  friend bool operator==(const MediaTime&, const MediaTime&) = default;
};

// 'BGRA' as a four-character code.
inline constexpr std::uint32_t kPixelFormatBGRA = 0x42475241;
// Largest picture edge any part of the system accepts.
inline constexpr int kMaxPictureEdge = 4096;

// A 32-bit BGRA picture in a sealed memfd, mapped for the life of the object.
class PixelBuffer {
 public:
  // A new zero-filled (all-black, alpha 0) picture; nothing for sizes outside 1..4096 or when
  // the memory cannot be had. bytesPerRow is width * 4 rounded up to 64 bytes.
  static std::shared_ptr<PixelBuffer> create(int width, int height);
  // A picture from a memfd received from another process. The descriptor is taken over (closed
  // on failure too). Refused unless the fd carries F_SEAL_SHRINK and F_SEAL_GROW, its size is at
  // least bytesPerRow * height, bytesPerRow >= width * 4 and the size is within 1..4096.
  // A read-only buffer is mapped PROT_READ only; a writable adoption fails for buffers made by
  // create() or a pool, whose creator keeps the only writable mapping.
  static std::shared_ptr<PixelBuffer> adopt(int fd, int width, int height, std::size_t bytesPerRow,
                                            bool writable);
  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  std::size_t dataSize() const { return bytesPerRow_ * std::size_t(height_); }
  std::uint32_t pixelFormat() const { return kPixelFormatBGRA; }
  bool isWritable() const { return writable_; }
  int fd() const { return fd_.get(); }
  // A number that names this buffer within its process, never reused.
  std::uint64_t id() const { return id_; }

  // The pixels. The mapping lasts as long as the buffer; lock/unlock mark the reads and writes
  // in between and cost nothing.
  const std::uint8_t* baseAddress() const { return data_; }
  std::uint8_t* mutableBaseAddress() { return writable_ ? data_ : nullptr; }
  void lock(bool /*readOnly*/) const {}
  void unlock(bool /*readOnly*/) const {}

 private:
  friend class PixelBufferPool;
  // Takes over the descriptor and the mapping of bytesPerRow * height bytes at data.
  PixelBuffer(UniqueFd fd, int width, int height, std::size_t bytesPerRow, std::uint8_t* data,
              bool writable)
      : fd_(std::move(fd)),
        width_(width),
        height_(height),
        bytesPerRow_(bytesPerRow),
        mappedSize_(bytesPerRow * std::size_t(height)),
        data_(data),
        writable_(writable),
        id_(nextId()) {}
  static std::uint64_t nextId();
  static std::unique_ptr<PixelBuffer> allocate(int width, int height);
  UniqueFd fd_;
  int width_ = 0;
  int height_ = 0;
  std::size_t bytesPerRow_ = 0;
  std::size_t mappedSize_ = 0;
  std::uint8_t* data_ = nullptr;
  bool writable_ = false;
  std::uint64_t id_ = 0;
};

using PixelBufferPtr = std::shared_ptr<PixelBuffer>;

// Same-size pictures for reuse. A buffer goes back to the pool when its last reference goes.
// At most `maxBuffers` exist at once: past that, create() gives nothing (the caller drops the
// frame instead of growing).
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  static std::shared_ptr<PixelBufferPool> make(int width, int height, std::size_t maxBuffers);

  PixelBufferPtr create();
  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t maxBuffers() const { return maxBuffers_; }
  // Buffers currently handed out.
  std::size_t inUse() const;

 private:
  PixelBufferPool(int width, int height, std::size_t maxBuffers)
      : width_(width), height_(height), maxBuffers_(maxBuffers) {}
  void giveBack(PixelBuffer* raw);

  int width_, height_;
  std::size_t maxBuffers_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<PixelBuffer>> free_;
  std::size_t outstanding_ = 0;
};

// What a sample buffer holds: a compressed video format (H.264 with its parameter sets), or a
// picture format (width, height and pixel format of image buffers).
struct VideoFormat {
  enum class Codec { h264, pixels };
  Codec codec = Codec::pixels;
  int width = 0;  // coded size, cropping applied
  int height = 0;
  std::uint32_t pixelFormat = 0;                         // for Codec::pixels
  std::vector<std::vector<std::uint8_t>> parameterSets;  // for Codec::h264, in order

  static std::shared_ptr<const VideoFormat> forPixels(int width, int height,
                                                      std::uint32_t pixelFormat);
};

using VideoFormatPtr = std::shared_ptr<const VideoFormat>;

// One timed sample: compressed bytes (H.264, 4-byte length-prefixed NAL units) or a picture.
// Immutable once made; shared between queues by pointer.
struct SampleBuffer {
  VideoFormatPtr format;
  std::variant<std::vector<std::uint8_t>, PixelBufferPtr> data;
  MediaTime presentationTime;
  MediaTime duration;
  MediaTime decodeTime;  // invalid unless known
  // Absent when not set; true for a frame that needs earlier frames to be decoded.
  std::optional<bool> dependsOnOthers;

  const std::vector<std::uint8_t>* bytes() const {
    return std::get_if<std::vector<std::uint8_t>>(&data);
  }
  PixelBufferPtr imageBuffer() const {
    auto p = std::get_if<PixelBufferPtr>(&data);
    return p ? *p : nullptr;
  }
};

using SampleBufferPtr = std::shared_ptr<const SampleBuffer>;

// The sink stream's buffer queue as the app sees it: a bounded queue that only takes buffers.
// A full queue refuses the new buffer.
class SinkQueue {
 public:
  virtual ~SinkQueue() = default;
  virtual int capacity() const = 0;
  virtual int count() const = 0;
  // False when the queue is full or gone.
  virtual bool enqueue(SampleBufferPtr sample) = 0;
};

}  // namespace orvanta::media
