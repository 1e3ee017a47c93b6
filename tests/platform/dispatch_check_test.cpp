// The queue confinement check: silent on the queue it names, a stop naming the queue's label and
// the function everywhere else.
#include "platform/dispatch_check.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/thread_dispatcher.h"
#include "test_support/manual_dispatcher.h"

using namespace orvanta::dispatch;

namespace {

class DispatchCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ORVANTA_QUEUE_CHECKS_ENABLED) GTEST_SKIP() << "queue checks are compiled out";
    // The thread backend's threads must not be forked half-way: the child starts afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

void confinedToCamera(const QueuePtr& queue) { ORVANTA_DCHECK_ON_QUEUE(queue); }

TEST_F(DispatchCheckTest, PassesOnTheQueueItNames) {
  ManualDispatcher manual;
  auto queue = manual.makeQueue("orvanta.camera");
  bool ran = false;
  queue->async([&] {
    confinedToCamera(queue);
    ran = true;
  });
  manual.runUntilIdle();
  EXPECT_TRUE(ran);
  // The test's thread plays the main thread of the manual dispatcher.
  ORVANTA_DCHECK_ON_QUEUE(manual.mainQueue());
  ORVANTA_DCHECK_ON_QUEUE(*manual.mainQueue());

  ThreadDispatcher threads;
  auto threadQueue = threads.makeQueue("orvanta.camera");
  threadQueue->sync([&] { confinedToCamera(threadQueue); });
  // Without a queue there is nothing to check.
  ORVANTA_DCHECK_ON_QUEUE(static_cast<const Queue*>(nullptr));
  ORVANTA_DCHECK_ON_QUEUE(QueuePtr());
}

TEST_F(DispatchCheckTest, StopsElsewhereNamingTheQueueAndTheFunction) {
  const char* expected =
      "queue check failed: .*confinedToCamera.* must run on queue "
      "\"orvanta\\.camera\"";
  {
    SCOPED_TRACE("a task of another queue");
    EXPECT_DEATH(
        {
          ManualDispatcher manual;
          auto camera = manual.makeQueue("orvanta.camera");
          manual.makeQueue("orvanta.other")->async([&] { confinedToCamera(camera); });
          manual.runUntilIdle();
        },
        expected);
  }
  {
    SCOPED_TRACE("the manual dispatcher's main thread, outside any task");
    EXPECT_DEATH(
        {
          ManualDispatcher manual;
          confinedToCamera(manual.makeQueue("orvanta.camera"));
        },
        expected);
  }
  {
    SCOPED_TRACE("a thread of no queue");
    EXPECT_DEATH(
        {
          ThreadDispatcher threads;
          confinedToCamera(threads.makeQueue("orvanta.camera"));
        },
        expected);
  }
  {
    SCOPED_TRACE("another queue's thread");
    EXPECT_DEATH(
        {
          ThreadDispatcher threads;
          auto camera = threads.makeQueue("orvanta.camera");
          threads.makeQueue("orvanta.other")->sync([&] { confinedToCamera(camera); });
        },
        expected + std::string(" but runs on thread \"orvanta\\.other\""));
  }
}

TEST_F(DispatchCheckTest, TheMainQueueIsNotCurrentOnAnotherThreadOfATest) {
  // A real thread of a test on the virtual clock (an audio or network thread) is not the main
  // thread, however idle the dispatcher.
  EXPECT_DEATH(
      {
        ManualDispatcher manual;
        auto main = manual.mainQueue();
        std::thread([&] { ORVANTA_DCHECK_ON_QUEUE(main); }).join();
      },
      "must run on queue \"main\"");
}

}  // namespace
