#include "platform/qt/qt_dispatcher.h"

#include <QBasicTimer>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimerEvent>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/queue_timer.h"
#include "platform/thread_dispatcher.h"

namespace orvanta::dispatch {

namespace {

// The event-loop queue whose task the calling thread is running, if any. Several queues may
// share one loop's thread; this tells them apart.
thread_local const Queue* tlsCurrent = nullptr;

struct CurrentScope {
  explicit CurrentScope(const Queue* q) : saved(tlsCurrent) { tlsCurrent = q; }
  ~CurrentScope() { tlsCurrent = saved; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;
  const Queue* saved;
};

const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// The tasks of one queue, in order of (due time, submission number), shared by the submitting
// threads and the loop's thread.
struct Agenda {
  std::mutex mutex;
  std::map<std::pair<Duration, std::uint64_t>, Task> tasks;
  std::uint64_t nextSeq = 0;
  bool stopping = false;
  bool wakePosted = false;          // a wake event waits in the loop's queue
  std::optional<Duration> wakeDue;  // when the loop will look at the agenda next
};

// Lives on the loop's thread: runs the due tasks when woken by an event or its timer.
class Runner final : public QObject {
 public:
  Runner(std::shared_ptr<Agenda> agenda, const Queue* queue)
      : agenda_(std::move(agenda)), queue_(queue) {}

  // The queue is gone (loop's thread). A task of this runner may be what let go of the queue:
  // then the runner ends once that turn is over.
  void release() {
    if (depth_ > 0) {
      orphaned_ = true;
    } else {
      delete this;
    }
  }

  // Any thread, with the agenda's lock held, while the queue is not stopping (so the runner
  // still exists).
  void wakeLocked() {
    if (agenda_->wakePosted) return;
    agenda_->wakePosted = true;
    agenda_->wakeDue = Duration::zero();
    auto* wake = new QEvent(kWakeEvent);
    // Qt hands the event over behind locks that ThreadSanitizer cannot see; this release (and
    // the acquire in event()) states the hand-over in terms it can.
    wakes_.fetch_add(1, std::memory_order_release);
    QCoreApplication::postEvent(this, wake);
  }

 protected:
  bool event(QEvent* event) override {
    wakes_.load(std::memory_order_acquire);
    if (event->type() != kWakeEvent) return QObject::event(event);
    {
      std::lock_guard lock(agenda_->mutex);
      agenda_->wakePosted = false;
    }
    runTurn();
    return true;
  }

  void timerEvent(QTimerEvent* event) override {
    if (event->timerId() != timer_.timerId()) {
      QObject::timerEvent(event);
      return;
    }
    timer_.stop();
    runTurn();
  }

 private:
  // Runs the tasks that are due now and were submitted before the turn began, in order; then
  // arranges the next look at the agenda.
  void runTurn() {
    ++depth_;
    const Duration now = monotonicClock().now();
    std::uint64_t limit = 0;
    {
      std::lock_guard lock(agenda_->mutex);
      limit = agenda_->nextSeq;
    }
    for (;;) {
      Task task;
      {
        std::lock_guard lock(agenda_->mutex);
        if (agenda_->stopping || agenda_->tasks.empty()) break;
        auto first = agenda_->tasks.begin();
        if (first->first.first > now || first->first.second >= limit) break;
        task = std::move(first->second);
        agenda_->tasks.erase(first);
      }
      CurrentScope scope(queue_);
      task();
      task = nullptr;  // let go of its captures before the next task
      if (orphaned_) break;
    }
    if (--depth_ == 0 && orphaned_) {
      delete this;
      return;
    }
    rearm();
  }

  void rearm() {
    std::optional<Duration> next;
    Duration now{};
    {
      std::lock_guard lock(agenda_->mutex);
      if (agenda_->stopping) return;
      if (!agenda_->tasks.empty()) next = agenda_->tasks.begin()->first.first;
      now = monotonicClock().now();
      if (next && *next <= now) {
        wakeLocked();  // due already: next turn, after what else waits in the loop
        timer_.stop();
        return;
      }
      agenda_->wakeDue = next;
    }
    if (!next) {
      timer_.stop();
      return;
    }
    // Qt's timers count whole milliseconds: round up, so no task runs before it is due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    timer_.start(static_cast<int>(std::min<std::int64_t>(ms, INT_MAX)), Qt::PreciseTimer, this);
  }

  std::shared_ptr<Agenda> agenda_;
  const Queue* queue_;
  QBasicTimer timer_;
  int depth_ = 0;  // turns running (a task may run a nested event loop)
  bool orphaned_ = false;
  std::atomic<std::uint64_t> wakes_{0};  // wake events posted; see wakeLocked
};

class EventLoopQueue final : public Queue, public std::enable_shared_from_this<EventLoopQueue> {
 public:
  EventLoopQueue(std::string label, bool playsThread)
      : label_(std::move(label)),
        playsThread_(playsThread),
        agenda_(std::make_shared<Agenda>()),
        thread_(std::this_thread::get_id()) {
    if (QCoreApplication::instance() == nullptr) {
      std::fprintf(stderr, "dispatch: the queue \"%s\" needs the Qt application made first\n",
                   label_.c_str());
      std::abort();
    }
    runner_ = new Runner(agenda_, this);
  }

  ~EventLoopQueue() override {
    std::map<std::pair<Duration, std::uint64_t>, Task> dropped;
    {
      std::lock_guard lock(agenda_->mutex);
      agenda_->stopping = true;
      dropped.swap(agenda_->tasks);
    }
    dropped.clear();  // outside the lock: captures may hold other queues
    if (std::this_thread::get_id() == thread_) {
      runner_->release();
    } else {
      runner_->deleteLater();
    }
  }

  const std::string& label() const override { return label_; }

  void async(Task task) override { post(Duration::zero(), std::move(task)); }

  void asyncAfter(Duration delay, Task task) override {
    post(std::max(delay, Duration::zero()), std::move(task));
  }

  void sync(Task task) override {
    if (std::this_thread::get_id() == thread_) {
      // The loop's thread cannot wait for itself: run it here, as this queue.
      CurrentScope scope(this);
      task();
      return;
    }
    // When the queue goes away first, the dropped wrapper breaks the promise and the wait ends.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    async([&task, done] {
      task();
      done->set_value();
    });
    finished.wait();
  }

  bool isCurrent() const override {
    if (tlsCurrent != nullptr) return tlsCurrent == this;
    return playsThread_ && std::this_thread::get_id() == thread_;
  }

  std::shared_ptr<Timer> schedule(Duration delay, std::optional<Duration> repeat,
                                  Task handler) override {
    return scheduleOnQueue(shared_from_this(), monotonicClock(), delay, repeat, std::move(handler));
  }

 private:
  void post(Duration delay, Task task) {
    const Duration due = monotonicClock().now() + delay;
    std::lock_guard lock(agenda_->mutex);
    if (agenda_->stopping) return;  // `task` goes with the stack frame, after the lock
    agenda_->tasks.emplace(std::make_pair(due, agenda_->nextSeq++), std::move(task));
    // Wake the loop when nothing is arranged, or what is arranged comes after this task.
    if (!agenda_->wakeDue || due < *agenda_->wakeDue) runner_->wakeLocked();
  }

  std::string label_;
  bool playsThread_;
  std::shared_ptr<Agenda> agenda_;
  std::thread::id thread_;  // the loop's, where the runner lives
  Runner* runner_ = nullptr;
};

}  // namespace

QueuePtr makeEventLoopQueue(std::string label, bool playsThread) {
  return std::make_shared<EventLoopQueue>(std::move(label), playsThread);
}

QtDispatcher::QtDispatcher() : main_(makeEventLoopQueue("main", true)) {}

QtDispatcher::~QtDispatcher() = default;

QueuePtr QtDispatcher::makeQueue(std::string label) { return makeThreadQueue(std::move(label)); }

QueuePtr QtDispatcher::mainQueue() { return main_; }

const Clock& QtDispatcher::clock() const { return monotonicClock(); }

}  // namespace orvanta::dispatch
