// A debug check that code runs on the queue it is confined to.
//
//   ORVANTA_DCHECK_ON_QUEUE(queue);
//
// at the top of a function stops the process, naming the function and the queue's label, when
// the calling thread is not running a task of `queue` (Queue::isCurrent). `queue` may be a Queue,
// a QueuePtr or a Queue*; a null pointer checks nothing (for owners whose queue is optional).
//
// The check is compiled into Debug builds and every sanitizer build (CMake defines
// ORVANTA_QUEUE_CHECKS for those, whose NDEBUG may be set); elsewhere it compiles to nothing and
// does not evaluate its argument (it is still type-checked).
#pragma once

#include <memory>

#include "platform/dispatch.h"

#if defined(ORVANTA_QUEUE_CHECKS) || !defined(NDEBUG)
#define ORVANTA_QUEUE_CHECKS_ENABLED 1
#else
#define ORVANTA_QUEUE_CHECKS_ENABLED 0
#endif

namespace orvanta::dispatch {

// Writes "queue check failed: <function> must run on queue "<label>" ..." to stderr and aborts.
[[noreturn]] void queueCheckFailed(const Queue& expected, const char* function, const char* file,
                                   int line);

namespace detail {
inline const Queue* checkedQueue(const Queue& queue) { return &queue; }
inline const Queue* checkedQueue(const Queue* queue) { return queue; }
template <typename Q>
const Queue* checkedQueue(const std::shared_ptr<Q>& queue) {
  return queue.get();
}

inline void checkOnQueue(const Queue* queue, const char* function, const char* file, int line) {
  if (queue != nullptr && !queue->isCurrent()) queueCheckFailed(*queue, function, file, line);
}
}  // namespace detail

}  // namespace orvanta::dispatch

#if ORVANTA_QUEUE_CHECKS_ENABLED
#define ORVANTA_DCHECK_ON_QUEUE(queue)                                                        \
  ::orvanta::dispatch::detail::checkOnQueue(::orvanta::dispatch::detail::checkedQueue(queue), \
                                            __PRETTY_FUNCTION__, __FILE__, __LINE__)
#else
// Still type-checked, never evaluated.
#define ORVANTA_DCHECK_ON_QUEUE(queue) \
  static_cast<void>(sizeof(::orvanta::dispatch::detail::checkedQueue(queue)))
#endif
