// The same behaviour is asked of every dispatch backend: the thread one (real time), the manual
// one (virtual clock) and the Qt event-loop queue of the app's main queue. Each case runs
// against all three.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/qt/qt_dispatcher.h"
#include "platform/thread_dispatcher.h"
#include "test_support/manual_dispatcher.h"

using namespace orvanta::dispatch;
using namespace std::chrono_literals;

namespace {

// Drives a backend: lets time pass and waits for the work that is due.
class Backend {
 public:
  // The fixture owns its backend through std::unique_ptr<Backend>, so destruction goes through
  // this virtual destructor and tears down the concrete dispatcher.
  virtual ~Backend() = default;
  virtual Dispatcher& dispatcher() = 0;
  // Lets `d` of time pass, running what falls due.
  virtual void pass(Duration d) = 0;
  // Runs what is due now and waits until the given queue has finished it.
  virtual void drain(const QueuePtr& q) = 0;
};

// Real time: pass only sleeps while the dispatcher's own threads keep running, and drain waits on
// a single queue.
class ThreadBackend final : public Backend {
 public:
  Dispatcher& dispatcher() override { return d_; }
  void pass(Duration d) override { std::this_thread::sleep_for(d); }
  void drain(const QueuePtr& q) override {
    // An empty sync task goes behind everything already submitted to q; since a queue runs its
    // tasks in submission order, sync returning means all earlier work on q is done. Other queues
    // are not waited for.
    q->sync([] {});
  }

 private:
  ThreadDispatcher d_;
};

// Virtual clock: pass moves the clock forward and runs each task as it falls due, and drain runs
// every queue's due work on the calling thread until none is left, so the queue argument is not
// needed.
class ManualBackend final : public Backend {
 public:
  Dispatcher& dispatcher() override { return d_; }
  void pass(Duration d) override { d_.advance(d); }
  void drain(const QueuePtr&) override { d_.runUntilIdle(); }

 private:
  ManualDispatcher d_;
};

// Lets the Qt event loop of the test's thread run until `done` holds (or a minute has passed).
template <class Condition>
bool turnEventLoopUntil(Condition done) {
  // The one-minute deadline bounds a hang; on expiry, done() is asked once more so a condition
  // that became true on the last turn still counts as success.
  QDeadlineTimer deadline(std::chrono::minutes(1));
  while (!done()) {
    if (deadline.hasExpired()) return done();
    // Each turn handles events for at most 10 ms before the condition is checked again.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Every queue the suite makes runs on the test thread's Qt event loop, as the app's main queue
// does; time passes inside the event loop.
class QtBackend final : public Backend {
 public:
  Dispatcher& dispatcher() override { return d_; }
  // Time passes inside a nested event loop, so tasks and timers of event-loop queues keep running
  // meanwhile. Rounding up to whole milliseconds keeps a sub-millisecond duration, say 500 µs,
  // from becoming a zero-length timer.
  void pass(Duration d) override {
    QEventLoop loop;
    QTimer::singleShot(std::chrono::ceil<std::chrono::milliseconds>(d), &loop, &QEventLoop::quit);
    loop.exec();
  }
  void drain(const QueuePtr& q) override {
    // The flag is shared with the task, so if the wait below gives up and drain returns, the task
    // can still run later and write to live memory. Because the marker is submitted last to a
    // queue that keeps order, seeing it set means the earlier tasks have run.
    auto done = std::make_shared<std::atomic<bool>>(false);
    q->async([done] { *done = true; });
    EXPECT_TRUE(turnEventLoopUntil([&] { return done->load(); }));
  }

 private:
  // Adapts QtDispatcher so that makeQueue gives queues on the calling thread's event loop, not
  // worker-thread queues, while the main queue and clock come from the wrapped QtDispatcher.
  class EventLoopQueues final : public Dispatcher {
   public:
    QueuePtr makeQueue(std::string label) override { return makeEventLoopQueue(std::move(label)); }
    QueuePtr mainQueue() override { return qt_.mainQueue(); }
    const Clock& clock() const override { return qt_.clock(); }

   private:
    QtDispatcher qt_;
  };
  EventLoopQueues d_;
};

// Records events from any thread.
class Log {
 public:
  // Tasks may call add from queue threads, so appends are serialised by the mutex.
  void add(int v) {
    std::lock_guard lock(m_);
    v_.push_back(v);
  }
  // Returns a copy taken under the lock, so the caller can compare it without holding the lock.
  std::vector<int> get() const {
    std::lock_guard lock(m_);
    return v_;
  }

 private:
  // mutable so the const get can lock it.
  mutable std::mutex m_;
  std::vector<int> v_;
};

class DispatchConformance : public ::testing::TestWithParam<const char*> {
 protected:
  // A fresh backend is built for each test from the parameter; any name other than "threads" or
  // "qt" (here "manual") selects the virtual clock.
  void SetUp() override {
    if (std::string(GetParam()) == "threads") {
      backend_ = std::make_unique<ThreadBackend>();
    } else if (std::string(GetParam()) == "qt") {
      backend_ = std::make_unique<QtBackend>();
    } else {
      backend_ = std::make_unique<ManualBackend>();
    }
  }
  Backend& b() { return *backend_; }
  std::unique_ptr<Backend> backend_;
};

TEST_P(DispatchConformance, TasksRunInSubmissionOrderOnTheirQueue) {
  auto q = b().dispatcher().makeQueue("orvanta.test");
  Log log;
  // i is captured by value, so each task logs its own index; log by reference stays valid because
  // drain returns only after the tasks ran.
  for (int i = 0; i < 100; ++i) q->async([&log, i] { log.add(i); });
  b().drain(q);
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(log.get(), expected);
}

TEST_P(DispatchConformance, DelayedTasksRunByDueTimeNotSubmission) {
  auto q = b().dispatcher().makeQueue("orvanta.test");
  const Clock& clock = b().dispatcher().clock();
  Log log;
  q->async([&] { log.add(0); });
  const Duration start = clock.now();
  // Submitted in the order 60 ms then 20 ms; the expected log order is 0, 1, 2, so due time must
  // win over submission order.
  q->asyncAfter(60ms, [&] { log.add(2); });
  q->asyncAfter(20ms, [&] { log.add(1); });
  const Duration posted = clock.now();
  b().drain(q);
  // In real time a busy machine may stop the test between two lines for longer than the
  // delays: each check holds only where the clock says it must.
  if (clock.now() - start < 20ms) {
    EXPECT_EQ(log.get(), (std::vector<int>{0}));
  }
  // 200 ms is well past both delays, so after this and a drain both delayed tasks must have run.
  b().pass(200ms);
  b().drain(q);
  // The 20 ms task is due no later than posted + 20 ms and the 60 ms task no earlier than start +
  // 60 ms; when posted - start is under 40 ms, for example 5 ms, those are 25 ms and 60 ms, so the
  // order must be 0, 1, 2. Otherwise only the count is fixed.
  if (posted - start < 40ms) {
    EXPECT_EQ(log.get(), (std::vector<int>{0, 1, 2}));
  } else {
    EXPECT_EQ(log.get().size(), 3u);
  }
}

TEST_P(DispatchConformance, IsCurrentOnlyInsideTheQueuesOwnTasks) {
  auto a = b().dispatcher().makeQueue("orvanta.a");
  auto other = b().dispatcher().makeQueue("orvanta.b");
  EXPECT_FALSE(a->isCurrent());
  // otherOnA starts at the opposite of its expected value, so a task that never ran would fail
  // both checks.
  std::atomic<bool> onA{false}, otherOnA{true};
  a->async([&] {
    onA = a->isCurrent();
    otherOnA = other->isCurrent();
  });
  b().drain(a);
  EXPECT_TRUE(onA);
  EXPECT_FALSE(otherOnA);
  // The label is the string given to makeQueue.
  EXPECT_EQ(a->label(), "orvanta.a");
}

TEST_P(DispatchConformance, TheMainQueueIsCurrentOnlyInItsOwnTasks) {
  auto main = b().dispatcher().mainQueue();
  auto a = b().dispatcher().makeQueue("orvanta.a");
  auto other = b().dispatcher().makeQueue("orvanta.b");
  // Each flag starts at the opposite of its expected value, so the checks fail if a task did not
  // run.
  std::atomic<bool> mainOnMain{false}, aOnMain{true}, mainOnA{true}, mainInNestedSync{true},
      otherInNestedSync{false}, aInNestedSync{true};
  main->async([&] {
    mainOnMain = main->isCurrent();
    aOnMain = a->isCurrent();
  });
  b().drain(main);
  a->async([&] {
    mainOnA = main->isCurrent();
    // A task that waits for another queue: the other queue is the current one meanwhile.
    other->sync([&] {
      otherInNestedSync = other->isCurrent();
      aInNestedSync = a->isCurrent();
      mainInNestedSync = main->isCurrent();
    });
  });
  b().drain(a);
  EXPECT_TRUE(mainOnMain);
  EXPECT_FALSE(aOnMain);
  EXPECT_FALSE(mainOnA);
  EXPECT_TRUE(otherInNestedSync);
  EXPECT_FALSE(aInNestedSync);
  EXPECT_FALSE(mainInNestedSync);

  // A thread of no queue plays no queue, the main one included.
  std::atomic<bool> mainOnThread{true}, aOnThread{true};
  // Joined before the checks; a plain std::thread was never given to any dispatcher.
  std::thread([&] {
    mainOnThread = main->isCurrent();
    aOnThread = a->isCurrent();
  }).join();
  EXPECT_FALSE(mainOnThread);
  EXPECT_FALSE(aOnThread);
}

TEST_P(DispatchConformance, SyncRunsOnTheQueueAndInlineFromItself) {
  auto q = b().dispatcher().makeQueue("orvanta.test");
  bool ranOnQueue = false, nestedRan = false;
  // The inner sync is issued from q's own task, so it cannot wait for q to take it up; both flags
  // must be set by the time the outer sync returns.
  q->sync([&] {
    ranOnQueue = q->isCurrent();
    q->sync([&] { nestedRan = true; });  // must not deadlock
  });
  EXPECT_TRUE(ranOnQueue);
  EXPECT_TRUE(nestedRan);
}

TEST_P(DispatchConformance, SyncFromAnotherThreadReturnsOnceTheQueueHasRunIt) {
  auto q = b().dispatcher().makeQueue("orvanta.test");
  std::atomic<bool> ran{false}, ranOnQueue{false}, ranBeforeReturn{false}, returned{false};
  // The caller blocks in sync while the test thread keeps the queue going below; ranBeforeReturn
  // is read right after sync returns, so it records whether the task had run by then.
  std::thread caller([&] {
    q->sync([&] {
      ranOnQueue = q->isCurrent();
      ran = true;
    });
    ranBeforeReturn = ran.load();
    returned = true;
  });
  // The queue keeps running meanwhile (its thread, the virtual clock or the event loop).
  for (int i = 0; i < 6000 && !returned; ++i) b().pass(10ms);
  caller.join();
  EXPECT_TRUE(ranBeforeReturn);
  EXPECT_TRUE(ranOnQueue);
}

TEST_P(DispatchConformance, OneShotTimerFiresOnceOnItsQueue) {
  auto q = b().dispatcher().makeQueue("orvanta.test");
  const Clock& clock = b().dispatcher().clock();
  std::atomic<int> fired{0};
  std::atomic<bool> onQueue{false};
  // The handler may run on a queue thread while the test thread reads, so the firing time is
  // atomic.
  std::atomic<Duration> firedAt{Duration::zero()};
  const Duration start = clock.now();
  // The first argument is the delay and the second the period; std::nullopt asks for a single
  // firing.
  auto t = q->schedule(30ms, std::nullopt, [&] {
    onQueue = q->isCurrent();
    firedAt = clock.now();
    ++fired;
  });
  b().pass(10ms);
  b().drain(q);
  // Only when less than 30 ms has really gone by may the timer be required not to have fired.
  if (clock.now() - start < 30ms) {
    EXPECT_EQ(fired, 0);
  }
  b().pass(200ms);
  b().drain(q);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(onQueue);
  // Measured from a time taken before scheduling, the firing must come at least the 30 ms delay
  // later.
  EXPECT_GE(firedAt.load() - start, 30ms) << "never before it is due";
}

TEST_P(DispatchConformance, RepeatingTimerKeepsFiringUntilCancelled) {
  auto q = b().dispatcher().makeQueue("orvanta.test");
  std::atomic<int> fired{0};
  // Due first after 10 ms, then every 10 ms.
  auto t = q->schedule(10ms, 10ms, [&] { ++fired; });
  // As many periods as it takes a busy machine to run three.
  for (int i = 0; i < 3000 && fired < 3; ++i) {
    // Up to 3000 passes of 10 ms, leaving as soon as three firings are seen.
    b().pass(10ms);
    b().drain(q);
  }
  // Cancelling from a task of q means no handler run of q is in progress while cancel happens, so
  // the count read after it is the final one compared below.
  q->sync([&] { t->cancel(); });
  int atCancel = fired;
  EXPECT_GE(atCancel, 3);
  b().pass(100ms);
  b().drain(q);
  EXPECT_EQ(fired, atCancel);
  EXPECT_TRUE(t->isCancelled());
}

TEST_P(DispatchConformance, CancelInsideTheHandlerStopsAtOnce) {
  auto q = b().dispatcher().makeQueue("orvanta.test");
  std::atomic<int> fired{0};
  std::shared_ptr<Timer> t;
  // The timer is made inside a task of q, so t is assigned before the handler, which reads t, can
  // run as a later task of q even with only 5 ms of delay.
  q->sync([&] {
    t = q->schedule(5ms, 5ms, [&] {
      // Cancelling on the second run must keep the count at exactly 2.
      if (++fired == 2) t->cancel();
    });
  });
  for (int i = 0; i < 3000 && fired < 2; ++i) {
    b().pass(10ms);
    b().drain(q);
  }
  // 100 ms more is twenty further periods, none of which may fire.
  b().pass(100ms);
  b().drain(q);
  EXPECT_EQ(fired, 2);
}

TEST_P(DispatchConformance, TimerCancelledBeforeItIsDueNeverRuns) {
  auto q = b().dispatcher().makeQueue("orvanta.test");
  const Clock& clock = b().dispatcher().clock();
  std::atomic<int> fired{0};
  const Duration start = clock.now();
  auto t = q->schedule(20ms, std::nullopt, [&] { ++fired; });
  t->cancel();
  // Read after cancel returns: only if the cancel landed before the 20 ms delay is it required
  // that the handler never ran.
  const bool cancelledInTime = clock.now() - start < 20ms;
  b().pass(100ms);
  b().drain(q);
  if (cancelledInTime) {
    EXPECT_EQ(fired, 0);
  }
}

TEST_P(DispatchConformance, ClockMovesForwardAndIsNeverZero) {
  auto& clock = b().dispatcher().clock();
  auto t0 = clock.now();
  // Read at once, before any time has been passed on, so a clock starting at zero would fail.
  EXPECT_GT(clock.nowSeconds(), 0.0);
  b().pass(20ms);
  EXPECT_GE(clock.now() - t0, 20ms);
}

// Each TEST_P case runs once per backend, and its name ends in the parameter string, such as
// /threads.
INSTANTIATE_TEST_SUITE_P(Backends, DispatchConformance,
                         ::testing::Values("threads", "manual", "qt"),
                         [](const auto& info) { return std::string(info.param); });

// The nested task is due at 1.0 + 0.5 = 1.5 s, inside the 10 s advance, so a single advance runs
// both and returns 2; the clock then stops at exactly start + 10 s.
TEST(ManualDispatcher, AdvanceRunsEachTaskAtItsOwnTime) {
  ManualDispatcher d;
  auto q = d.makeQueue("orvanta.test");
  std::vector<double> seen;
  auto start = d.clock().nowSeconds();
  q->asyncAfter(seconds(1.0), [&] {
    seen.push_back(d.clock().nowSeconds() - start);
    q->asyncAfter(seconds(0.5), [&] { seen.push_back(d.clock().nowSeconds() - start); });
  });
  EXPECT_EQ(d.advance(seconds(10)), 2u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_DOUBLE_EQ(seen[0], 1.0);
  EXPECT_DOUBLE_EQ(seen[1], 1.5);
  EXPECT_DOUBLE_EQ(d.clock().nowSeconds() - start, 10.0);
}

// All queues share one agenda: a1 and a2 are queued first, and the main task queued from inside a1
// lands behind a2.
TEST(ManualDispatcher, OneAgendaAcrossQueuesAndTheMainQueueIsTheTestThread) {
  ManualDispatcher d;
  auto a = d.makeQueue("a");
  auto main = d.mainQueue();
  std::vector<std::string> order;
  a->async([&] {
    order.push_back("a1");
    main->async([&] { order.push_back("main"); });
  });
  a->async([&] { order.push_back("a2"); });
  // Outside any task, the thread that made the manual dispatcher counts as the main queue.
  EXPECT_TRUE(main->isCurrent());
  d.runUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "main"}));
  EXPECT_EQ(d.pending(), 0u);
}

TEST(ManualDispatcher, OnlyTheThreadThatMadeItPlaysTheMainThread) {
  ManualDispatcher d;
  auto main = d.mainQueue();
  auto a = d.makeQueue("a");
  std::atomic<bool> mainInTask{true};
  // Runs on the same thread as the test, yet inside a's task main must not be current.
  a->async([&] { mainInTask = main->isCurrent(); });
  d.runUntilIdle();
  EXPECT_FALSE(mainInTask) << "a task of another queue is not the main thread";
  EXPECT_TRUE(main->isCurrent()) << "back outside the task, the test's thread is";
  std::atomic<bool> onOtherThread{true};
  std::thread([&] { onOtherThread = main->isCurrent(); }).join();
  EXPECT_FALSE(onOtherThread);
}

TEST(ThreadDispatcher, TheCallingThreadIsNotTheMainQueue) {
  ThreadDispatcher d;
  EXPECT_FALSE(d.mainQueue()->isCurrent()) << "the main queue has a thread of its own";
}

// Four threads submit 500 tasks each, 2000 in all; after the joins, one sync waits behind every
// submission, since q keeps order.
TEST(ThreadDispatcher, SubmissionsFromManyThreadsAllRunOnce) {
  ThreadDispatcher d;
  auto q = d.makeQueue("orvanta.concurrent");
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) q->async([&] { ++count; });
    });
  }
  for (auto& t : threads) t.join();
  q->sync([] {});
  EXPECT_EQ(count, 2000);
}

// Worker queues run on threads of their own, while main-queue tasks run only when the test
// thread's event loop turns, so the hop is awaited by turning the loop.
TEST(QtDispatcher, TheMainQueueIsTheEventLoopsThreadAndOtherQueuesHaveTheirOwn) {
  QtDispatcher d;
  auto main = d.mainQueue();
  auto worker = d.makeQueue("orvanta.worker");
  const auto loopThread = std::this_thread::get_id();
  EXPECT_TRUE(main->isCurrent()) << "the event loop's thread outside any task is the main queue";
  std::atomic<bool> mainOnWorker{true}, workerOnOwnThread{false};
  std::atomic<bool> hopped{false}, hopOnLoopThread{false}, mainInHop{false};
  worker->sync([&] {
    workerOnOwnThread = std::this_thread::get_id() != loopThread;
    mainOnWorker = main->isCurrent();
    main->async([&] {
      hopOnLoopThread = std::this_thread::get_id() == loopThread;
      mainInHop = main->isCurrent();
      hopped = true;
    });
  });
  EXPECT_TRUE(workerOnOwnThread);
  EXPECT_FALSE(mainOnWorker);
  ASSERT_TRUE(turnEventLoopUntil([&] { return hopped.load(); }));
  EXPECT_TRUE(hopOnLoopThread);
  EXPECT_TRUE(mainInHop);
}

// If the main queue ran its whole backlog in one turn of the loop, the self-resubmitting chain
// would starve the 5 ms timer until the millionth run. stoppedByTheLoop is true only when the
// timer stopped a chain that had not ended on its own.
TEST(QtDispatcher, ABusyMainQueueLeavesTheEventLoopItsTurns) {
  QtDispatcher d;
  auto main = d.mainQueue();
  // A chain of tasks that each submit the next, as long as nothing else gets a turn.
  bool stop = false, stoppedByTheLoop = false, chainEnded = false;
  int runs = 0;
  // The lambda captures next by reference and hands a copy of it to each async, so every link
  // submits the same function again.
  std::function<void()> next = [&] {
    if (stop || ++runs == 1000000) {
      chainEnded = true;
      return;
    }
    main->async(next);
  };
  main->async(next);
  QTimer::singleShot(5ms, [&] {
    stoppedByTheLoop = !chainEnded;
    stop = true;
  });
  ASSERT_TRUE(turnEventLoopUntil([&] { return chainEnded; }));
  EXPECT_TRUE(stoppedByTheLoop) << "a Qt timer had to wait for " << runs << " tasks";
  EXPECT_GT(runs, 1);
}

// Here q is the only owner, so reset inside the task lets go of the queue while that task is
// running; the second task is still waiting at that moment.
TEST(QtDispatcher, ATaskMayLetGoOfTheLastReferenceToItsQueue) {
  QueuePtr q = makeEventLoopQueue("orvanta.loop");
  bool ran = false, laterRan = false;
  q->async([&] {
    ran = true;
    q.reset();  // the queue goes while its own task runs
  });
  q->async([&] { laterRan = true; });
  ASSERT_TRUE(turnEventLoopUntil([&] { return ran; }));
  // A 20 ms turn of the loop gives the second task time it would need to run if it had been kept.
  QEventLoop loop;
  QTimer::singleShot(20ms, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_FALSE(laterRan) << "tasks still waiting go with the queue";
}

}  // namespace

// The Qt backend's queues run on this thread's event loop.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The QCoreApplication lives in its own scope, so it is destroyed before main returns.
  // sendPostedEvents delivers pending deferred-delete events, the kind QObject::deleteLater posts,
  // while the application still exists.
  int result = 0;
  {
    // Made after InitGoogleTest has taken its own flags out of argc and argv, and before any test
    // builds event loops or timers.
    QCoreApplication app(argc, argv);
    result = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return result;
}
