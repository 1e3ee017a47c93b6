// A system-extension manager that only records the requests submitted to it; the test plays
// the system and answers each request's delegate (on the request's queue).
#pragma once

#include <mutex>
#include <vector>

#include "platform/sysext/system_extension.h"

namespace orvanta::test {

class FakeSystemExtensionManager final : public sysext::SystemExtensionManager {
 public:
  void submitRequest(sysext::RequestPtr request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }

  void setObserver(std::weak_ptr<sysext::ExtensionObserver> observer,
                   dispatch::QueuePtr queue) override {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
    observerQueue_ = std::move(queue);
  }
  // The system tells the observer that the extension stopped or came back (on its queue).
  void stopped(const std::string& identifier, sysext::RequestError why, int failures,
               dispatch::Duration retryIn) {
    std::lock_guard lock(mutex_);
    if (!observerQueue_) return;
    observerQueue_->async([observer = observer_, identifier, why, failures, retryIn] {
      if (auto o = observer.lock()) o->extensionStopped(identifier, why, failures, retryIn);
    });
  }
  void restarted(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    if (!observerQueue_) return;
    observerQueue_->async([observer = observer_, identifier] {
      if (auto o = observer.lock()) o->extensionRestarted(identifier);
    });
  }

  std::vector<sysext::RequestPtr> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  sysext::RequestPtr last() const {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? nullptr : requests_.back();
  }

  // Each answer is queued on the request's queue, as the system calls the delegate there.
  static void finish(const sysext::RequestPtr& request,
                     sysext::RequestResult result = sysext::RequestResult::completed) {
    request->queue()->async([request, result] {
      if (auto d = request->delegate()) d->didFinishWithResult(*request, result);
    });
  }
  static void fail(const sysext::RequestPtr& request, sysext::RequestError error) {
    request->queue()->async([request, error] {
      if (auto d = request->delegate()) d->didFailWithError(*request, error);
    });
  }
  static void needApproval(const sysext::RequestPtr& request) {
    request->queue()->async([request] {
      if (auto d = request->delegate()) d->requestNeedsUserApproval(*request);
    });
  }
  // The delegate's answer to a replacement, asked right here on the calling thread.
  static sysext::ReplacementAction askReplace(const sysext::RequestPtr& request,
                                              const sysext::ExtensionProperties& existing,
                                              const sysext::ExtensionProperties& replacement) {
    auto d = request->delegate();
    return d ? d->actionForReplacingExtension(*request, existing, replacement)
             : sysext::ReplacementAction::replace;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<sysext::RequestPtr> requests_;
  std::weak_ptr<sysext::ExtensionObserver> observer_;
  dispatch::QueuePtr observerQueue_;
};

}  // namespace orvanta::test
