// The callbacks an object tells of its changes.
//
// One rule for every owner: an announcement calls an observer only if it is on the list both
// when the announcement starts and when its turn comes. An observer removed during an
// announcement, by itself or by another observer, is not called; one added during an
// announcement waits for the next one. An observer may remove itself from inside its own call
// (the announcement holds on to the callback it runs). Removing an id that is not on the list
// does nothing. Observers are called in the order they were added.
//
// The list must outlive its announcements. Without a mutex it lives on its owner's queue. With
// one (ObserverList<void(), std::mutex>) observers may be added, removed and announced to from
// any thread: callbacks run on the announcing thread outside the lock, so they may add and
// remove observers; an observer removed on another thread while an announcement is under way
// may still be called once, or be in the middle of its call when remove() returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace orvanta {

// The mutex of a list confined to one queue.
struct NoLock {
  void lock() {}
  void unlock() {}
};

template <class Signature, class Mutex = NoLock>
class ObserverList;

template <class... Args, class Mutex>
class ObserverList<void(Args...), Mutex> {
 public:
  using Id = std::uint64_t;
  using Observer = std::function<void(Args...)>;

  Id add(Observer observer) {
    auto callback = std::make_shared<const Observer>(std::move(observer));
    std::lock_guard lock(mutex_);
    const Id id = nextId_++;
    observers_.emplace(id, std::move(callback));
    return id;
  }

  void remove(Id id) {
    std::shared_ptr<const Observer> removed;  // destroyed after leaving the lock
    std::lock_guard lock(mutex_);
    if (auto it = observers_.find(id); it != observers_.end()) {
      removed = std::move(it->second);
      observers_.erase(it);
    }
  }

  // Calls the observers with `args`.
  void notify(const Args&... args) {
    std::vector<std::pair<Id, std::shared_ptr<const Observer>>> announced;
    {
      std::lock_guard lock(mutex_);
      announced.assign(observers_.begin(), observers_.end());
    }
    for (const auto& [id, observer] : announced) {
      if (contains(id) && *observer) (*observer)(args...);
    }
  }

 private:
  bool contains(Id id) {
    std::lock_guard lock(mutex_);
    return observers_.contains(id);
  }

  [[no_unique_address]] Mutex mutex_;
  Id nextId_ = 1;
  std::map<Id, std::shared_ptr<const Observer>> observers_;
};

}  // namespace orvanta
