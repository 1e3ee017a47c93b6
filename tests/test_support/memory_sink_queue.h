// A sink queue in memory for tests: what the sink enqueues, the test dequeues.
#pragma once

#include <mutex>
#include <vector>

#include "platform/media/core_media.h"

namespace orvanta::media {

class MemorySinkQueue final : public SinkQueue {
 public:
  explicit MemorySinkQueue(int capacity) : capacity_(capacity) {}
  int capacity() const override { return capacity_; }
  int count() const override;
  bool enqueue(SampleBufferPtr sample) override;
  SampleBufferPtr dequeue();

 private:
  int capacity_;
  mutable std::mutex mutex_;
  std::vector<SampleBufferPtr> items_;
};

}  // namespace orvanta::media
