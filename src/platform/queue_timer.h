// Timers for backends whose queues keep real time: each run is a delayed task on the timer's
// queue, and a repeating timer keeps its cadence (the next run is one period after the last was
// due, never in the past). Shared by the thread queues and the Qt event-loop queue.
#pragma once

#include <memory>
#include <optional>

#include "platform/dispatch.h"

namespace orvanta::dispatch {

// A timer on `queue` that fires after `delay`, then every `repeat` when given, reading `clock`
// (which must outlive the timer). The timer holds the queue weakly: once the queue is gone it
// fires no more.
std::shared_ptr<Timer> scheduleOnQueue(const std::shared_ptr<Queue>& queue, const Clock& clock,
                                       Duration delay, std::optional<Duration> repeat,
                                       Task handler);

}  // namespace orvanta::dispatch
