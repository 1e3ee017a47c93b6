// The test binary's one PipeWire stack without pipewire-pulse (wireplumber links the consumers),
// and a fixture for tests whose own process talks to it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include "test_support/pipewire_stack.h"

namespace orvanta::test {

inline PipeWireStack& stack() {
  static PipeWireStack s(false);
  return s;
}

class InProcessPipeWireTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(stack().ok()) << stack().output();
    // Before any PipeWire call of this process: where it finds the daemon.
    ::setenv("PIPEWIRE_RUNTIME_DIR", stack().runtimeDir().c_str(), 1);
  }

  void SetUp() override { ASSERT_TRUE(stack().ok()) << stack().output(); }
};

}  // namespace orvanta::test
