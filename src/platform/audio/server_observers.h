// The server observers of an audio system (AudioSystem::addServerObserver): added and removed
// from any thread, told on the thread that has the news. Each is called with the list's lock
// held, so that removing one waits out a call under way and, once remove returns, it is never
// called again; an observer therefore must not add or remove observers itself.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "platform/audio/audio_system.h"

namespace orvanta::audio {

class ServerObservers {
 public:
  ServerObserverId add(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    const ServerObserverId id = next_++;
    observers_.emplace(id, std::move(observer));
    return id;
  }
  void remove(ServerObserverId id) {
    std::lock_guard lock(mutex_);
    observers_.erase(id);
  }
  void notify() {
    std::lock_guard lock(mutex_);
    for (const auto& [id, observer] : observers_) observer();
  }

 private:
  std::mutex mutex_;
  std::map<ServerObserverId, std::function<void()>> observers_;
  ServerObserverId next_ = 1;
};

}  // namespace orvanta::audio
