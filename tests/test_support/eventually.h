// Waiting for something that another thread or process brings about and that no condition
// variable of the test can see (a socket hung up, a buffer back in its pool, a line in a file).
#pragma once

#include <chrono>
#include <thread>

namespace orvanta::test {

// Checks `condition` every millisecond until it holds or `timeout` has passed; the last answer.
template <class Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace orvanta::test
