// Waiting for something that another thread or process brings about and that no condition
// variable of the test can see (a socket hung up, a buffer back in its pool, a line in a file).
#pragma once

#include <chrono>
#include <thread>

namespace orvanta::test {

// How long a test waits for another thread or process before it calls the wait failed. Far
// beyond what anything takes on an idle machine: the tests also run under ThreadSanitizer on
// busy two-core machines, where a thread may not run for seconds. A wait that succeeds returns
// at once, so only a failing test ever waits this long.
inline constexpr std::chrono::seconds kPatience{30};

// Checks `condition` every `poll` until it holds or `timeout` has passed; the last answer.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = kPatience,
                std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace orvanta::test
