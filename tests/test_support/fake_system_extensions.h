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
};

}  // namespace orvanta::test
