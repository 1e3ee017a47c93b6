/*
 * Implements the shared-memory pictures and the pool that recycles them. allocate makes a memfd
 * sized to the picture, seals its size, maps it writable and then forbids further writable
 * mappings; create and the pool both build on it. adopt maps a descriptor received from another
 * process after checking its seals, row length and file size. The pool counts handed-out buffers
 * under a mutex. They come back through a deleter that holds only a weak reference, so a buffer
 * that outlives its pool is simply deleted.
 */
#include "platform/media/core_media.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace orvanta::media {

namespace {

bool validSize(int width, int height) {
  return width >= 1 && height >= 1 && width <= kMaxPictureEdge && height <= kMaxPictureEdge;
}
}  // namespace

// tv_sec is widened to 64 bits before multiplying, so the nanosecond count cannot overflow a
// 32-bit product.
std::int64_t hostTimeNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::uint64_t PixelBuffer::nextId() {
  // One atomic counter for the whole process; starting at 1 keeps 0, the id_ default, unused.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

std::unique_ptr<PixelBuffer> PixelBuffer::allocate(int width, int height) {
  if (!validSize(width, height)) return nullptr;
  // Rows are rounded up to a multiple of 64 bytes; e.g. width 1000 gives 4000 bytes, padded to
  // 4032.
  std::size_t bytesPerRow = (std::size_t(width) * 4 + 63) / 64 * 64;
  std::size_t size = bytesPerRow * std::size_t(height);
  UniqueFd owned(memfd_create("orvanta-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  const int fd = owned.get();
  if (fd < 0) return nullptr;
  // Size is set and sealed before mapping, so no holder of the descriptor can later shrink or grow
  // the file under a mapping.
  if (ftruncate(fd, off_t(size)) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
    return nullptr;
  }
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return nullptr;
  // From now on this mapping is the only writable view there will ever be: whoever receives the
  // descriptor (another process, or /proc/<pid>/fd reopened for writing) can map it read-only
  // only. Kernels before 5.1 lack F_SEAL_FUTURE_WRITE; the other seals still hold there.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
    // Where the future-write seal is refused, the seal set is still frozen as it stands.
    fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL);
  }
  return std::unique_ptr<PixelBuffer>(new PixelBuffer(std::move(owned), width, height, bytesPerRow,
                                                      static_cast<std::uint8_t*>(map), true));
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(int width, int height) {
  return allocate(width, height);
}

std::shared_ptr<PixelBuffer> PixelBuffer::adopt(int fd, int width, int height,
                                                std::size_t bytesPerRow, bool writable) {
  UniqueFd owned(fd);
  // Row length must be at least width * 4 and at most 4096 * 4 + 4096 bytes, which bounds
  // bytesPerRow * height.
  if (!owned || !validSize(width, height) || bytesPerRow < std::size_t(width) * 4 ||
      bytesPerRow > std::size_t(kMaxPictureEdge) * 4 + 4096) {
    return nullptr;
  }
  int seals = fcntl(fd, F_GET_SEALS);
  // Both size seals are required, so the sender cannot truncate the file under this mapping.
  if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW)) {
    return nullptr;
  }
  struct stat st {};
  std::size_t size = bytesPerRow * std::size_t(height);
  // The file may be larger than needed; only bytesPerRow * height bytes are mapped.
  if (fstat(fd, &st) != 0 || st.st_size < 0 || std::size_t(st.st_size) < size) return nullptr;
  void* map = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return nullptr;
  return std::shared_ptr<PixelBuffer>(new PixelBuffer(std::move(owned), width, height, bytesPerRow,
                                                      static_cast<std::uint8_t*>(map), writable));
}

PixelBuffer::~PixelBuffer() {
  // Unmaps exactly the size mapped at construction; fd_'s own destructor runs afterwards.
  if (data_ != nullptr) munmap(data_, mappedSize_);
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(int width, int height,
                                                       std::size_t maxBuffers) {
  // Constructed only through make, so it is always owned by a shared_ptr, which weak_from_this in
  // create relies on.
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height, maxBuffers));
}

PixelBufferPtr PixelBufferPool::create() {
  std::unique_ptr<PixelBuffer> buffer;
  {
    std::lock_guard lock(mutex_);
    // The slot is reserved under the lock before any allocation, so concurrent callers never
    // exceed maxBuffers; e.g. with maxBuffers 3 and 3 handed out, a fourth call gets null.
    if (outstanding_ >= maxBuffers_) return nullptr;
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
    ++outstanding_;
  }
  // Allocation runs outside the lock; on failure the reserved slot is released again.
  if (!buffer) {
    buffer = PixelBuffer::allocate(width_, height_);
    if (!buffer) {
      std::lock_guard lock(mutex_);
      --outstanding_;
      return nullptr;
    }
  }
  std::weak_ptr<PixelBufferPool> weak = weak_from_this();
  // While the pool lives the buffer returns to free_; once the pool is gone it is deleted.
  return PixelBufferPtr(buffer.release(), [weak](PixelBuffer* raw) {
    if (auto pool = weak.lock()) {
      pool->giveBack(raw);
    } else {
      delete raw;
    }
  });
}

void PixelBufferPool::giveBack(PixelBuffer* raw) {
  // Owned again before locking, so the buffer is freed if push_back throws.
  std::unique_ptr<PixelBuffer> buffer(raw);
  std::lock_guard lock(mutex_);
  --outstanding_;
  // free_ is never trimmed, but handed-out plus free buffers never exceed maxBuffers, since
  // allocation only happens when free_ is empty.
  free_.push_back(std::move(buffer));
}

std::size_t PixelBufferPool::inUse() const {
  std::lock_guard lock(mutex_);
  return outstanding_;
}

std::shared_ptr<const VideoFormat> VideoFormat::forPixels(int width, int height,
                                                          std::uint32_t pixelFormat) {
  // Only the picture fields are set; parameterSets stays empty for this codec.
  auto f = std::make_shared<VideoFormat>();
  f->codec = Codec::pixels;
  f->width = width;
  f->height = height;
  f->pixelFormat = pixelFormat;
  return f;
}

}  // namespace orvanta::media
