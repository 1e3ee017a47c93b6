#include "platform/dispatch.h"

#include <fmt/format.h>
#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "platform/dispatch_check.h"

namespace orvanta::dispatch {

namespace {

class MonotonicClock final : public Clock {
 public:
  Duration now() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
};

}  // namespace

Clock& monotonicClock() {
  static MonotonicClock clock;
  return clock;
}

void queueCheckFailed(const Queue& expected, const char* function, const char* file, int line) {
  // The thread's name tells where it ran instead: a thread queue's thread carries the end of
  // its label.
  char thread[64] = "?";
  pthread_getname_np(pthread_self(), thread, sizeof thread);
  fmt::print(stderr,
             "queue check failed: {} must run on queue \"{}\" but runs on thread \"{}\" ({}:{})\n",
             function, expected.label(), thread, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace orvanta::dispatch
