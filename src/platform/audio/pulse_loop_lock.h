// The lock of a PulseAudio threaded main loop held for a scope, and the bounded wait for the
// answer to an operation issued under it.
#pragma once

#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace orvanta::audio {

// Whether the server is PipeWire's pipewire-pulse ("PulseAudio (on PipeWire 0.3.65)"). There an
// idle sink needs no restart of its clock for a new stream, and suspending and resuming it
// leaves a stream that is already connected silent.
inline bool servedByPipeWire(const pa_server_info* info) {
  return info != nullptr && info->server_name != nullptr &&
         std::strstr(info->server_name, "PipeWire") != nullptr;
}

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One answer from the server, waited for by the thread that asked; the operation's callback
// calls finish.
struct PulseAnswer {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool success = false;

  void finish(bool ok) {
    {
      std::lock_guard lock(mutex);
      done = true;
      success = ok;
    }
    cv.notify_all();
  }
};

// Waits at most `timeout` for `waiter` to be finished, then lets go of `op` under the loop's
// lock. An operation that the connection drops (the server went away) finishes the waiter at once
// as failed, rather than leaving the caller to the timeout. An operation that was not answered in
// time is cancelled first: once cancelled under the lock, its answer can no longer reach the
// waiter. Whether the answer (or the failure) came. Call without the loop's lock.
inline bool awaitAnswer(pa_threaded_mainloop* loop, pa_operation* op, PulseAnswer& waiter,
                        std::chrono::milliseconds timeout) {
  const auto onState = [](pa_operation* o, void* userdata) {
    if (pa_operation_get_state(o) == PA_OPERATION_CANCELLED) {
      static_cast<PulseAnswer*>(userdata)->finish(false);
    }
  };
  {
    LoopLock lock(loop);
    if (pa_operation_get_state(op) == PA_OPERATION_CANCELLED) {
      waiter.finish(false);
    } else {
      pa_operation_set_state_callback(op, onState, &waiter);
    }
  }
  std::unique_lock wait(waiter.mutex);
  const bool answered = waiter.cv.wait_for(wait, timeout, [&] { return waiter.done; });
  wait.unlock();
  LoopLock lock(loop);
  pa_operation_set_state_callback(op, nullptr, nullptr);
  if (!answered) pa_operation_cancel(op);
  pa_operation_unref(op);
  return answered;
}

}  // namespace orvanta::audio
