/*
 * Runs timers as delayed tasks on a queue. scheduleOnQueue clamps the inputs and arms a
 * QueueTimer; each pending run is a task that holds the timer strongly, and a repeating timer
 * posts its next run from fire(). Cancellation is only a flag that each run checks.
 */
#include "platform/queue_timer.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace orvanta::dispatch {

namespace {

class QueueTimer final : public Timer, public std::enable_shared_from_this<QueueTimer> {
 public:
  QueueTimer(std::weak_ptr<Queue> queue, const Clock& clock, std::optional<Duration> repeat,
             Task handler)
      : queue_(std::move(queue)), clock_(clock), repeat_(repeat), handler_(std::move(handler)) {}

  void cancel() override { cancelled_.store(true, std::memory_order_release); }
  bool isCancelled() const override { return cancelled_.load(std::memory_order_acquire); }

  void arm(Duration delay) {
    auto queue = queue_.lock();
    if (!queue) return;
    Duration due = clock_.now() + delay;
    // The task keeps the timer alive while a run is pending, even after the caller drops it; once
    // the queue is gone, nothing is posted.
    queue->asyncAfter(delay, [self = shared_from_this(), due] { self->fire(due); });
  }

 private:
  void fire(Duration due) {
    if (isCancelled()) return;
    // The next run is posted before the handler runs; a cancel made during the handler is seen by
    // that run's check. Example: repeat 100, due 1000, now 1250 gives next 1100, raised to 1250,
    // so the delay is 0.
    if (repeat_) {
      // Keep the cadence: the next run is one period after this one was due, never in the past.
      Duration next = due + *repeat_;
      Duration now = clock_.now();
      if (next < now) next = now;
      auto queue = queue_.lock();
      if (queue) {
        queue->asyncAfter(next - now, [self = shared_from_this(), next] { self->fire(next); });
      }
    } else {
      // A one-shot timer reads as cancelled during and after its single run.
      cancelled_.store(true, std::memory_order_release);
    }
    handler_();
  }

  std::weak_ptr<Queue> queue_;
  const Clock& clock_;
  std::optional<Duration> repeat_;
  Task handler_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

std::shared_ptr<Timer> scheduleOnQueue(const std::shared_ptr<Queue>& queue, const Clock& clock,
                                       Duration delay, std::optional<Duration> repeat,
                                       Task handler) {
  // A period of zero or less becomes the smallest positive Duration.
  if (repeat && *repeat <= Duration::zero()) repeat = Duration(1);
  auto timer = std::make_shared<QueueTimer>(queue, clock, repeat, std::move(handler));
  timer->arm(std::max(delay, Duration::zero()));
  return timer;
}

}  // namespace orvanta::dispatch
