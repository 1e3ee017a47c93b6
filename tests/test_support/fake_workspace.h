// A workspace that records what the app asks it to open; application starts wait for the test
// to say whether the new instance started.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/workspace/workspace.h"

namespace orvanta::test {

class FakeWorkspace final : public Workspace {
 public:
  struct AppOpen {
    std::filesystem::path bundle;
    OpenConfiguration configuration;
    dispatch::QueuePtr queue;
    std::function<void(bool)> completion;
  };

  bool open(const std::string& target) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(target);
    return openResult;
  }
  void openApplication(const std::filesystem::path& bundle, OpenConfiguration configuration,
                       dispatch::QueuePtr queue, std::function<void(bool)> completion) override {
    std::lock_guard lock(mutex_);
    appOpens_.push_back({bundle, configuration, std::move(queue), std::move(completion)});
  }

  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<AppOpen> appOpens() const {
    std::lock_guard lock(mutex_);
    return appOpens_;
  }
  // Completes the oldest application start on its queue.
  void completeAppOpen(bool started) {
    AppOpen open;
    {
      std::lock_guard lock(mutex_);
      open = appOpens_.front();
    }
    open.queue->async([open, started] { open.completion(started); });
  }

  bool openResult = true;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<AppOpen> appOpens_;
};

}  // namespace orvanta::test
