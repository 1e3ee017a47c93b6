// Holding the lock of a PulseAudio threaded main loop for a scope, and waiting for the answer to
// an operation issued under it.
#pragma once

#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <mutex>

namespace orvanta::audio {

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Waits at most `timeout` for `waiter.done` (set under `waiter.mutex`, announced on `waiter.cv`
// by the operation's callback), then lets go of `op` under the loop's lock. An operation that was
// not answered in time is cancelled first: once cancelled under the lock, its answer can no
// longer reach the waiter. Whether the answer came. Call without the loop's lock.
template <class Waiter>
bool awaitAnswer(pa_threaded_mainloop* loop, pa_operation* op, Waiter& waiter,
                 std::chrono::milliseconds timeout) {
  std::unique_lock wait(waiter.mutex);
  const bool answered = waiter.cv.wait_for(wait, timeout, [&] { return waiter.done; });
  wait.unlock();
  LoopLock lock(loop);
  if (!answered) pa_operation_cancel(op);
  pa_operation_unref(op);
  return answered;
}

}  // namespace orvanta::audio
