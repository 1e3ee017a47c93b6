#include "platform/dispatch.h"

#include <time.h>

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

}  // namespace orvanta::dispatch
