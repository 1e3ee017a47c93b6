/*
 * Runs each queue's tasks on a thread of its own, in order of due time on the monotonic clock and,
 * for equal times, in the order they were submitted. A ThreadQueue owns the thread and shares a
 * Worker with it. Submitters add agenda entries under the Worker's mutex and wake the thread. The
 * thread sleeps until the earliest entry is due, runs it without holding the lock, and loops until
 * the destructor sets stopping. ThreadDispatcher hands out such queues and keeps one of them as
 * its main queue.
 */
#include "platform/thread_dispatcher.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/queue_timer.h"

namespace orvanta::dispatch {

namespace {

// One queue's worker: the tasks wait in a map ordered by (due time, submission number).
struct Worker {
  std::mutex mutex;
  std::condition_variable wake;
  std::map<std::pair<Duration, std::uint64_t>, Task> agenda;
  std::uint64_t nextSeq = 0;
  bool stopping = false;
  std::thread::id threadId;
};

class ThreadQueue final : public Queue, public std::enable_shared_from_this<ThreadQueue> {
 public:
  explicit ThreadQueue(std::string label)
      : label_(std::move(label)), worker_(std::make_shared<Worker>()) {
    std::promise<void> started;
    auto ready = started.get_future();
    // The worker is captured by shared_ptr, so a detached thread still holds it after the queue
    // object is gone.
    thread_ = std::thread([w = worker_, name = label_, &started] {
      // Linux thread names hold 15 characters; keep the end, which tells queues apart.
      std::string shortName = name.size() > 15 ? name.substr(name.size() - 15) : name;
      pthread_setname_np(pthread_self(), shortName.c_str());
      {
        std::lock_guard lock(w->mutex);
        w->threadId = std::this_thread::get_id();
      }
      started.set_value();
      run(*w);
    });
    // Waiting here means threadId is recorded before the constructor returns, so isCurrent answers
    // correctly from the start; it also keeps `started`, captured by reference, alive until it is
    // set.
    ready.wait();
  }

  ~ThreadQueue() override {
    {
      std::lock_guard lock(worker_->mutex);
      worker_->stopping = true;
    }
    worker_->wake.notify_all();
    // Joining from the queue's own thread cannot succeed; the detached thread sees stopping once
    // the current task returns and leaves run.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the last reference went away inside one of our own tasks
    } else {
      thread_.join();
    }
  }

  const std::string& label() const override { return label_; }

  void async(Task task) override { asyncAfter(Duration::zero(), std::move(task)); }

  void asyncAfter(Duration delay, Task task) override {
    // A negative delay counts as zero, so such a task is due at once, behind earlier tasks due at
    // the same time because nextSeq grows with each submission.
    Duration due = monotonicClock().now() + std::max(delay, Duration::zero());
    {
      std::lock_guard lock(worker_->mutex);
      // Once the destructor has begun, new tasks are dropped without running.
      if (worker_->stopping) return;
      worker_->agenda.emplace(std::make_pair(due, worker_->nextSeq++), std::move(task));
    }
    worker_->wake.notify_one();
  }

  void sync(Task task) override {
    // Running inline on the queue's own thread avoids waiting for a task that could only start
    // after the current one ends.
    if (isCurrent()) {
      task();
      return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    async([&] {
      task();
      done.set_value();
    });
    finished.wait();
  }

  bool isCurrent() const override {
    std::lock_guard lock(worker_->mutex);
    return worker_->threadId == std::this_thread::get_id();
  }

  std::shared_ptr<Timer> schedule(Duration delay, std::optional<Duration> repeat,
                                  Task handler) override;

 private:
  static void run(Worker& w) {
    std::unique_lock lock(w.mutex);
    while (!w.stopping) {
      if (w.agenda.empty()) {
        w.wake.wait(lock);
        continue;
      }
      auto first = w.agenda.begin();
      Duration now = monotonicClock().now();
      if (first->first.first > now) {
        // The wait also ends on a new submission; the loop then looks at the first entry again,
        // since an earlier task may have arrived.
        w.wake.wait_for(lock, first->first.first - now);
        continue;
      }
      // The task is taken out and erased before unlocking, so other threads can submit while it
      // runs.
      Task task = std::move(first->second);
      w.agenda.erase(first);
      lock.unlock();
      task();
      task = nullptr;  // release captures outside the lock
      lock.lock();
    }
  }

  std::string label_;
  std::shared_ptr<Worker> worker_;
  std::thread thread_;
};

std::shared_ptr<Timer> ThreadQueue::schedule(Duration delay, std::optional<Duration> repeat,
                                             Task handler) {
  // shared_from_this needs the queue to be owned by a shared_ptr, as makeThreadQueue makes it.
  return scheduleOnQueue(shared_from_this(), monotonicClock(), delay, repeat, std::move(handler));
}

}  // namespace

QueuePtr makeThreadQueue(std::string label) {
  return std::make_shared<ThreadQueue>(std::move(label));
}

ThreadDispatcher::ThreadDispatcher(QueuePtr mainQueue)
    : main_(mainQueue ? std::move(mainQueue) : makeThreadQueue("main")) {}

ThreadDispatcher::~ThreadDispatcher() = default;

QueuePtr ThreadDispatcher::makeQueue(std::string label) {
  return makeThreadQueue(std::move(label));
}

QueuePtr ThreadDispatcher::mainQueue() { return main_; }

const Clock& ThreadDispatcher::clock() const { return monotonicClock(); }

}  // namespace orvanta::dispatch
