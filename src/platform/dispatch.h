// Serial queues, timers and the main queue.
//
// Every engine of the system is confined to one serial queue. A queue runs its tasks one at a
// time in the order they were submitted (delayed tasks in order of their due time, ties in order
// of submission). Three backends implement this interface:
//  - ThreadDispatcher: one thread per queue, real monotonic time (real runs);
//  - QtDispatcher (platform/qt): the same, but the main queue runs on the Qt event loop (the app);
//  - ManualDispatcher (tests/test_support): no threads; one agenda across all queues on a
//    virtual clock, run by the test (runUntilIdle, advance).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvanta::dispatch {

using Task = std::function<void()>;
using Duration = std::chrono::nanoseconds;

// Seconds as a double; convenient for the intervals the engines are written in.
constexpr Duration seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// A monotonic clock. now() never goes back; the virtual clock starts at one second so that a
// reading is never 0 once running.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Duration now() const = 0;
  double nowSeconds() const { return std::chrono::duration<double>(now()).count(); }
};

// The process's real monotonic clock (CLOCK_MONOTONIC).
Clock& monotonicClock();

// A delayed or repeating timer. After cancel() returns on the timer's own queue the handler
// never runs again; cancel() from another thread stops every run that has not yet begun.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};

class Queue {
 public:
  virtual ~Queue() = default;
  virtual const std::string& label() const = 0;
  // Runs the task on this queue, later.
  virtual void async(Task task) = 0;
  // Runs the task on this queue once the delay has passed.
  virtual void asyncAfter(Duration delay, Task task) = 0;
  // Runs the task on this queue and waits for it. Called from the queue itself, it runs inline.
  virtual void sync(Task task) = 0;
  // True while the calling thread is running a task of this queue. ORVANTA_DCHECK_ON_QUEUE
  // (dispatch_check.h) checks confinement with it.
  virtual bool isCurrent() const = 0;
  // A timer that fires after `delay`, then every `repeat` when given. The handler runs on this
  // queue. Dropping the returned handle does not cancel the timer.
  virtual std::shared_ptr<Timer> schedule(Duration delay, std::optional<Duration> repeat,
                                          Task handler) = 0;
};

using QueuePtr = std::shared_ptr<Queue>;

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // A new serial queue with this label (labels are for logs and thread names; they need not be
  // unique).
  virtual QueuePtr makeQueue(std::string label) = 0;
  virtual QueuePtr mainQueue() = 0;
  virtual const Clock& clock() const = 0;
};

}  // namespace orvanta::dispatch
