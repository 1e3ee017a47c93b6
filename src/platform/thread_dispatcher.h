// The real backend: one thread per queue, driven by the monotonic clock.
#pragma once

#include "platform/dispatch.h"

namespace orvanta::dispatch {

class ThreadDispatcher final : public Dispatcher {
 public:
  // mainQueue: the queue that plays the main thread. When none is given, a thread queue
  // labelled "main" stands in for it.
  explicit ThreadDispatcher(QueuePtr mainQueue = nullptr);
  ~ThreadDispatcher() override;

  QueuePtr makeQueue(std::string label) override;
  QueuePtr mainQueue() override;
  const Clock& clock() const override;

 private:
  QueuePtr main_;
};

// A queue with a thread of its own. The thread ends when the last reference to the queue goes;
// tasks still waiting then are dropped.
QueuePtr makeThreadQueue(std::string label);

}  // namespace orvanta::dispatch
