// The library set up once per process (every PipeWire client of ours goes through initOnce,
// ThreadLoop::open included), and the loop on a thread of its own that the long-lived clients
// run on (the camera reader and the extension's published camera) with the context that
// connects through it. The camera listing is a single round trip on a loop of its own that the
// asking thread turns until the answer or its deadline, so it needs no thread. Made, started and
// torn down in the order PipeWire wants: what still runs on the loop goes first, under the
// loop's lock; then the thread stops; then the context and the loop are destroyed.
#pragma once

#include <functional>

struct pw_context;
struct pw_loop;
struct pw_thread_loop;

namespace orvanta::pipewire {

// pw_init, the first time any thread asks.
void initOnce();

class ThreadLoop {
 public:
  ThreadLoop() = default;
  ~ThreadLoop() { close(); }
  ThreadLoop(const ThreadLoop&) = delete;
  ThreadLoop& operator=(const ThreadLoop&) = delete;

  // Makes the loop, its thread to be called `name`, and its context, without starting the
  // thread (sources may be added to the loop meanwhile). False when either cannot be made:
  // threadLoop() tells which.
  bool open(const char* name);
  // Starts the loop's thread.
  bool start();
  // Runs `underLock` under the loop's lock, stops the thread and destroys the context and the
  // loop. Nothing when no loop was made.
  void close(const std::function<void()>& underLock = {});

  void lock();
  void unlock();

  pw_thread_loop* threadLoop() const { return threadLoop_; }
  pw_loop* loop() const { return loop_; }
  pw_context* context() const { return context_; }

 private:
  pw_thread_loop* threadLoop_ = nullptr;
  pw_loop* loop_ = nullptr;  // the thread loop's
  pw_context* context_ = nullptr;
};

}  // namespace orvanta::pipewire
