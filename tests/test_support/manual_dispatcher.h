// The test backend: no threads. Every queue's tasks go into one agenda ordered by due time on a
// virtual clock, then by submission. Tests run what is due (runUntilIdle) or move time forward
// (advance), and everything happens on the calling thread, so runs are deterministic. The thread
// that made the dispatcher plays the main thread: outside the tasks it runs, the main queue is
// the current one there (and on no other thread).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/dispatch.h"

namespace orvanta::dispatch {

class ManualDispatcher final : public Dispatcher {
 public:
  ManualDispatcher();
  ~ManualDispatcher() override;

  QueuePtr makeQueue(std::string label) override;
  QueuePtr mainQueue() override;
  const Clock& clock() const override;

  // Runs every task that is due now, including tasks they submit that are due now too.
  // Returns the number of tasks run.
  std::size_t runUntilIdle();
  // Moves the virtual clock forward by `by`, running each task at its due time on the way.
  std::size_t advance(Duration by);
  // Number of tasks waiting, due or not.
  std::size_t pending() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Clock> clock_;
  QueuePtr main_;
};

}  // namespace orvanta::dispatch
