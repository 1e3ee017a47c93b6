// SIGINT and SIGTERM as an ordinary call: the signal handler only writes the signal's number into
// a pipe, and a thread of the watcher's own reads it and calls the handler, where locks and
// queue hops are allowed. A second signal of the same kind while the first is being handled
// gets the system's default action, so a quit that hangs can still be ended from outside.
//
// One watcher at a time per process. Destroying it puts the previous signal actions back and
// ends its thread.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "platform/unique_fd.h"

namespace orvanta {

class QuitSignals {
 public:
  // Called at most once, on the watcher's thread, with the first signal that arrived.
  using Handler = std::function<void(int signal)>;

  // Nothing when another watcher is installed or the pipe cannot be made.
  static std::unique_ptr<QuitSignals> install(Handler handler);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  QuitSignals(UniqueFd readEnd, UniqueFd writeEnd, Handler handler);
  void run();

  const UniqueFd readEnd_;
  const UniqueFd writeEnd_;
  const Handler handler_;
  std::thread thread_;
};

}  // namespace orvanta
