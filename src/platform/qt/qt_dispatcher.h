// The app's dispatch backend: the main queue runs its tasks on the Qt event loop, so the model,
// the engines' main-queue callbacks and the widgets share one thread; every other queue has a
// thread of its own, as with ThreadDispatcher. Time is the monotonic clock.
//
// The event loop stays responsive however busy the main queue is: one turn of the loop runs
// the tasks that were due and waiting when the turn began, and tasks they submit wait for the
// next turn, after the input and paint events that came in meanwhile.
#pragma once

#include <string>

#include "platform/dispatch.h"

namespace orvanta::dispatch {

class QtDispatcher final : public Dispatcher {
 public:
  // Make it on the thread that runs the Qt event loop, once the Qt application exists.
  QtDispatcher();
  ~QtDispatcher() override;

  QueuePtr makeQueue(std::string label) override;
  QueuePtr mainQueue() override;
  const Clock& clock() const override;

 private:
  QueuePtr main_;
};

// A serial queue whose tasks run on the Qt event loop of the calling thread (the Qt application
// must exist). With `playsThread`, code of that thread that runs outside any queue's task (a
// widget's event handler, main() itself) counts as running on this queue: the main queue is
// made so. Tests make more of them to run the dispatch suite against this implementation.
//
// sync() called on the loop's own thread runs the task at once; from another thread it waits
// for the loop to run it, and returns without running it when the queue goes away first.
// When the last reference goes, tasks still waiting are dropped.
QueuePtr makeEventLoopQueue(std::string label, bool playsThread = false);

}  // namespace orvanta::dispatch
