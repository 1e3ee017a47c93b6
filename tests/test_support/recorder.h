// Collects events that other threads report, and lets a test wait for a condition on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "test_support/eventually.h"

namespace orvanta::test {

template <class T>
class Recorder {
 public:
  void push(T value) {
    // Notified under the lock: a waiter that wakes may destroy the recorder at once.
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
    changed_.notify_all();
  }

  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // Waits until `done` holds for the items; false when the time ran out.
  bool waitUntil(const std::function<bool(const std::vector<T>&)>& done,
                 std::chrono::milliseconds timeout = kPatience) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(items_); });
  }

  // Waits until at least `count` items have come.
  bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = kPatience) const {
    return waitUntil([count](const std::vector<T>& items) { return items.size() >= count; },
                     timeout);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<T> items_;
};

}  // namespace orvanta::test
