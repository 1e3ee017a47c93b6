/*
 * Implements the thread-free test dispatcher, in which every queue and timer posts into one shared
 * State. That State holds an agenda keyed by due time and then by a sequence number, so tasks due
 * at the same instant run in the order they were submitted. runUntilIdle and advance pull entries
 * one at a time through takeDue, which moves the virtual clock. They run each entry on the calling
 * thread with tlsCurrent set to its queue, so isCurrent answers as a real queue would. Queues,
 * timers and the clock share the State through shared_ptr.
 */
#include "test_support/manual_dispatcher.h"

#include <atomic>
#include <thread>
#include <utility>

namespace orvanta::dispatch {

namespace {
// The queue whose task the calling thread is running, if any.
thread_local const Queue* tlsCurrent = nullptr;

// Restores the saved queue rather than nullptr, so a sync call made inside a running task leaves
// the outer queue current when it returns.
struct CurrentScope {
  explicit CurrentScope(const Queue* q) : saved(tlsCurrent) { tlsCurrent = q; }
  ~CurrentScope() { tlsCurrent = saved; }
  const Queue* saved;
};
}  // namespace

struct ManualDispatcher::State {
  struct Entry {
    const Queue* queue;
    Task task;
  };
  mutable std::mutex mutex;
  Duration now = std::chrono::seconds(1);
  std::uint64_t nextSeq = 0;
  std::map<std::pair<Duration, std::uint64_t>, Entry> agenda;
  const Queue* main = nullptr;
  // The thread that made the dispatcher: the test's thread, which plays the main thread.
  std::thread::id owner = std::this_thread::get_id();

  void post(const Queue* q, Duration delay, Task task) {
    std::lock_guard lock(mutex);
    // A negative delay clamps to zero so nothing is due before the current time. The growing
    // sequence number orders equal due times: two async calls at 1s get the keys (1s,0) and
    // (1s,1).
    agenda.emplace(std::make_pair(now + std::max(delay, Duration::zero()), nextSeq++),
                   Entry{q, std::move(task)});
  }

  // Takes the first task due at or before `limit`, moving the clock to its due time.
  bool takeDue(Duration limit, Entry& out) {
    std::lock_guard lock(mutex);
    if (agenda.empty()) return false;
    auto first = agenda.begin();
    if (first->first.first > limit) return false;
    // The clock only moves forward; a task taken later in time moves it to that due time, so
    // anything the task posts is timed from there.
    if (first->first.first > now) now = first->first.first;
    out = std::move(first->second);
    agenda.erase(first);
    return true;
  }
};

namespace {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::shared_ptr<ManualDispatcher::State> s) : state_(std::move(s)) {}
  Duration now() const override {
    std::lock_guard lock(state_->mutex);
    return state_->now;
  }

 private:
  std::shared_ptr<ManualDispatcher::State> state_;
};

class ManualTimer final : public Timer, public std::enable_shared_from_this<ManualTimer> {
 public:
  ManualTimer(std::shared_ptr<ManualDispatcher::State> s, const Queue* q,
              std::optional<Duration> repeat, Task handler)
      : state_(std::move(s)), queue_(q), repeat_(repeat), handler_(std::move(handler)) {}

  // Only sets the flag: the posted firing stays in the agenda, is counted by pending(), and does
  // nothing when it runs.
  void cancel() override { cancelled_.store(true); }
  bool isCancelled() const override { return cancelled_.load(); }

  void arm(Duration delay) {
    // The posted task owns the timer, keeping it alive until that firing runs or the agenda is
    // dropped, even if the caller lets go.
    state_->post(queue_, delay, [self = shared_from_this()] { self->fire(); });
  }

 private:
  void fire() {
    if (isCancelled()) return;
    // A repeating timer is rearmed before its handler runs, due repeat after the current virtual
    // time, so the handler can still cancel it.
    if (repeat_) {
      arm(*repeat_);
    } else {
      cancelled_.store(true);
    }
    handler_();
  }

  std::shared_ptr<ManualDispatcher::State> state_;
  const Queue* queue_;
  std::optional<Duration> repeat_;
  Task handler_;
  std::atomic<bool> cancelled_{false};
};

class ManualQueue final : public Queue {
 public:
  ManualQueue(std::shared_ptr<ManualDispatcher::State> s, std::string label)
      : state_(std::move(s)), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  void async(Task task) override { state_->post(this, Duration::zero(), std::move(task)); }
  void asyncAfter(Duration delay, Task task) override {
    state_->post(this, delay, std::move(task));
  }
  // Runs the task at once on the calling thread, bypassing the agenda, with this queue current
  // during it.
  void sync(Task task) override {
    CurrentScope scope(this);
    task();
  }
  bool isCurrent() const override {
    // Outside any task the test's own thread plays the main thread; no other thread does.
    if (tlsCurrent == nullptr) {
      return this == state_->main && std::this_thread::get_id() == state_->owner;
    }
    return tlsCurrent == this;
  }
  std::shared_ptr<Timer> schedule(Duration delay, std::optional<Duration> repeat,
                                  Task handler) override {
    // With a zero repeat a timer would rearm at the current time and runUntilIdle would never
    // stop; one tick pushes the next firing past the limit.
    if (repeat && *repeat <= Duration::zero()) repeat = Duration(1);
    auto timer = std::make_shared<ManualTimer>(state_, this, repeat, std::move(handler));
    timer->arm(delay);
    return timer;
  }

 private:
  std::shared_ptr<ManualDispatcher::State> state_;
  std::string label_;
};

}  // namespace

ManualDispatcher::ManualDispatcher()
    : state_(std::make_shared<State>()), clock_(std::make_shared<ManualClock>(state_)) {
  main_ = std::make_shared<ManualQueue>(state_, "main");
  state_->main = main_.get();
}

// Timers hold the State while the agenda holds tasks that hold timers; the swapped tasks are
// destroyed with the local map after the lock is released, which breaks that cycle.
ManualDispatcher::~ManualDispatcher() {
  // Tasks may hold queues or timers that refer back to the state; drop them first.
  std::map<std::pair<Duration, std::uint64_t>, State::Entry> agenda;
  {
    std::lock_guard lock(state_->mutex);
    agenda.swap(state_->agenda);
  }
}

QueuePtr ManualDispatcher::makeQueue(std::string label) {
  return std::make_shared<ManualQueue>(state_, std::move(label));
}

QueuePtr ManualDispatcher::mainQueue() { return main_; }

const Clock& ManualDispatcher::clock() const { return *clock_; }

std::size_t ManualDispatcher::runUntilIdle() {
  std::size_t count = 0;
  State::Entry entry;
  // The limit is read again on each pass, so tasks posted with zero delay by a running task run in
  // the same call.
  while (state_->takeDue(clock().now(), entry)) {
    CurrentScope scope(entry.queue);
    entry.task();
    // Releases the task's captures, such as a timer's self pointer, before the next entry is
    // taken.
    entry.task = nullptr;
    ++count;
  }
  return count;
}

std::size_t ManualDispatcher::advance(Duration by) {
  // For example, with now=1s, advance(500ms) gives a target of 1.5s. A task due at 1.2s runs with
  // the clock at 1.2s, and at the end the clock reaches 1.5s even if nothing was due.
  Duration target = clock().now() + std::max(by, Duration::zero());
  std::size_t count = 0;
  State::Entry entry;
  while (state_->takeDue(target, entry)) {
    CurrentScope scope(entry.queue);
    entry.task();
    entry.task = nullptr;
    ++count;
  }
  std::lock_guard lock(state_->mutex);
  if (state_->now < target) state_->now = target;
  return count;
}

std::size_t ManualDispatcher::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->agenda.size();
}

}  // namespace orvanta::dispatch
