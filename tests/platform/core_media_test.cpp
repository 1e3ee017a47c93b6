/*
 * Checks the media buffers: pixel buffers are created sealed, zeroed and row-aligned, and can be
 * adopted read-only from another descriptor only when its size and seals fit. A capped pool hands
 * back returned buffers under their old id. A bounded test queue refuses overflow, and the host
 * clock does not run backwards.
 */
#include "platform/media/core_media.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "test_support/memory_sink_queue.h"

using namespace orvanta::media;

namespace {

TEST(PixelBuffer, IsSealedZeroedAndSizedForItsRows) {
  auto b = PixelBuffer::create(17, 3);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->width(), 17);
  // 17 pixels at 4 bytes each need 68 bytes, so a row must be at least 68 bytes long and a
  // multiple of 64, such as 128.
  EXPECT_EQ(b->bytesPerRow() % 64, 0u);
  EXPECT_GE(b->bytesPerRow(), 17u * 4);
  int seals = fcntl(b->fd(), F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW), F_SEAL_SHRINK | F_SEAL_GROW);
  for (std::size_t i = 0; i < b->dataSize(); ++i) ASSERT_EQ(b->baseAddress()[i], 0);
  EXPECT_FALSE(PixelBuffer::create(0, 10));
  EXPECT_FALSE(PixelBuffer::create(4097, 10));
}

TEST(PixelBuffer, AdoptSharesPixelsAndRefusesUnsafeDescriptors) {
  auto b = PixelBuffer::create(8, 8);
  ASSERT_TRUE(b);
  b->mutableBaseAddress()[5] = 0x7f;
  // A duplicate is passed, so b keeps its own descriptor whatever adopt does with the one it
  // receives.
  auto reader = PixelBuffer::adopt(dup(b->fd()), 8, 8, b->bytesPerRow(), /*writable=*/false);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->baseAddress()[5], 0x7f);
  EXPECT_EQ(reader->mutableBaseAddress(), nullptr);
  EXPECT_NE(reader->id(), b->id());

  // Larger than the memory behind it.
  EXPECT_FALSE(PixelBuffer::adopt(dup(b->fd()), 8, 9, b->bytesPerRow(), false));
  // Rows too short for the width.
  EXPECT_FALSE(PixelBuffer::adopt(dup(b->fd()), 8, 8, 8, false));
  // Not sealed: the writer could shrink it under the reader.
  int unsealed = memfd_create("x", MFD_CLOEXEC);
  ASSERT_EQ(ftruncate(unsealed, 64 * 8), 0);
  // 64 * 8 bytes fits 8 rows of 64 bytes, so the missing seals alone cause the refusal.
  EXPECT_FALSE(PixelBuffer::adopt(unsealed, 8, 8, 64, false));
  EXPECT_FALSE(PixelBuffer::adopt(-1, 8, 8, 64, false));
}

TEST(PixelBufferPool, ReusesReturnedBuffersAndStopsAtItsCap) {
  auto pool = PixelBufferPool::make(4, 4, 2);
  auto a = pool->create();
  auto b = pool->create();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(pool->create());
  EXPECT_EQ(pool->inUse(), 2u);
  auto idA = a->id();
  a.reset();
  auto c = pool->create();
  ASSERT_TRUE(c);
  // The returned buffer is handed out again, so the new buffer carries a's old id.
  EXPECT_EQ(c->id(), idA);
  pool.reset();  // outstanding buffers outlive their pool
  c.reset();
}

TEST(MemorySinkQueue, FullQueueRefusesTheNewBuffer) {
  MemorySinkQueue q(2);
  auto s = std::make_shared<SampleBuffer>();
  EXPECT_TRUE(q.enqueue(s));
  EXPECT_TRUE(q.enqueue(s));
  // The same sample may be queued twice, but a third enqueue is refused at capacity 2.
  EXPECT_FALSE(q.enqueue(s));
  EXPECT_EQ(q.count(), 2);
  EXPECT_TRUE(q.dequeue());
  EXPECT_EQ(q.count(), 1);
}

TEST(HostClock, MovesForward) {
  auto a = MediaTime::hostNow();
  auto b = MediaTime::hostNow();
  EXPECT_TRUE(a.isValid());
  EXPECT_LE(a.value, b.value);
  EXPECT_FALSE(MediaTime::invalid().isValid());
}

}  // namespace
