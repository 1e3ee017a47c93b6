/*
 * Performs pw_init once per process behind std::call_once, and wraps pw_thread_loop in
 * ThreadLoop's open, start, close, lock and unlock.
 */
#include "platform/pipewire/pipewire_loop.h"

#include <pipewire/pipewire.h>

#include <mutex>

namespace orvanta::pipewire {

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

bool ThreadLoop::open(const char* name) {
  initOnce();
  threadLoop_ = pw_thread_loop_new(name, nullptr);
  // When the context cannot be made, the thread loop stays made; that is how threadLoop() lets a
  // caller tell the two failures apart.
  if (threadLoop_ == nullptr) return false;
  loop_ = pw_thread_loop_get_loop(threadLoop_);
  context_ = pw_context_new(loop_, nullptr, 0);
  return context_ != nullptr;
}

bool ThreadLoop::start() { return pw_thread_loop_start(threadLoop_) >= 0; }

void ThreadLoop::close(const std::function<void()>& underLock) {
  if (threadLoop_ == nullptr) return;
  pw_thread_loop_lock(threadLoop_);
  if (underLock) underLock();
  pw_thread_loop_unlock(threadLoop_);
  pw_thread_loop_stop(threadLoop_);
  if (context_ != nullptr) pw_context_destroy(context_);
  context_ = nullptr;
  // The context is destroyed after the thread has stopped, so nothing on the loop uses it anymore.
  pw_thread_loop_destroy(threadLoop_);
  threadLoop_ = nullptr;
  loop_ = nullptr;
}

void ThreadLoop::lock() { pw_thread_loop_lock(threadLoop_); }

void ThreadLoop::unlock() { pw_thread_loop_unlock(threadLoop_); }

}  // namespace orvanta::pipewire
