/*
 * Bounded first-in, first-out store of sample buffers, with every access guarded by one mutex.
 */
#include "test_support/memory_sink_queue.h"

namespace orvanta::media {

int MemorySinkQueue::count() const {
  std::lock_guard lock(mutex_);
  return int(items_.size());
}

bool MemorySinkQueue::enqueue(SampleBufferPtr sample) {
  std::lock_guard lock(mutex_);
  // Refuses a null sample or a full queue with false and leaves the contents unchanged.
  if (!sample || int(items_.size()) >= capacity_) return false;
  items_.push_back(std::move(sample));
  return true;
}

SampleBufferPtr MemorySinkQueue::dequeue() {
  std::lock_guard lock(mutex_);
  // An empty queue gives nullptr.
  if (items_.empty()) return nullptr;
  auto first = std::move(items_.front());
  items_.erase(items_.begin());
  return first;
}

}  // namespace orvanta::media
