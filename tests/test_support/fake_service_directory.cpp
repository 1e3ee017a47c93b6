/*
 * Keeps a service directory in memory for tests. Publishers add entries keyed by service endpoint,
 * resolvers look up their addresses, and browsers get the whole result set, filtered to their own
 * type, after every change. The test owns the directory through the shared_ptr from create().
 * Browsers, resolvers and publishers hold only weak references, so they keep working harmlessly
 * once it is gone. A browser joins through attach() when started and leaves through detach() on
 * cancel or destruction. Each add, remove or setBrowserError takes a snapshot under the
 * directory's mutex and hands it to every live browser.
 */
#include "test_support/fake_service_directory.h"

#include <fmt/format.h>

#include <algorithm>

namespace orvanta::net {

// Locks are always taken directory first, then browser: deliver() runs under the directory's
// mutex, and start() and cancel() release the browser's own mutex before they call into the
// directory.
class FakeServiceDirectory::Browser final : public ServiceBrowser,
                                            public std::enable_shared_from_this<Browser> {
 public:
  Browser(std::weak_ptr<FakeServiceDirectory> directory, std::string type)
      : directory_(std::move(directory)), type_(std::move(type)) {}

  // shared_from_this() cannot be used in a destructor, so detach() matches by raw pointer; it also
  // drops this browser's now-expired weak entry.
  ~Browser() override {
    if (auto directory = directory_.lock()) directory->detach(this);
  }

  const std::string& type() const { return type_; }

  void setStateHandler(StateHandler handler) override {
    std::lock_guard lock(mutex_);
    stateHandler_ = std::move(handler);
  }
  void setResultsHandler(ResultsHandler handler) override {
    std::lock_guard lock(mutex_);
    resultsHandler_ = std::move(handler);
  }

  // A second start, or a start after cancel, is ignored. attach() is called outside the lock
  // because it calls back into deliver(), which takes this mutex.
  void start(dispatch::QueuePtr queue) override {
    {
      std::lock_guard lock(mutex_);
      if (queue_ || cancelled_) return;
      queue_ = std::move(queue);
    }
    // shared_from_this() needs the browser to be owned by a shared_ptr, which browserFactory()
    // guarantees by using make_shared.
    if (auto directory = directory_.lock()) directory->attach(shared_from_this());
  }

  // Reports cancelled only when the browser was started, since there is no queue to post on
  // otherwise. Repeated calls do nothing.
  void cancel() override {
    dispatch::QueuePtr queue;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      queue = queue_;
    }
    if (auto directory = directory_.lock()) directory->detach(this);
    if (queue) {
      // The captured self keeps the browser alive until the cancelled report has run.
      queue->async([self = shared_from_this()] {
        StateHandler handler;
        {
          std::lock_guard lock(self->mutex_);
          // Moving the state handler out and clearing the results handler means nothing more
          // reaches the client after the cancelled report.
          handler = std::move(self->stateHandler_);
          self->resultsHandler_ = nullptr;
        }
        if (handler) handler(BrowserState::cancelled, std::nullopt);
      });
    }
  }

  // Posts a state (when it changed) and the full result set to the browser's queue.
  void deliver(std::optional<NetError> error, std::vector<BrowseResult> all) {
    dispatch::QueuePtr queue;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_ || !queue_) return;
      queue = queue_;
    }
    std::vector<BrowseResult> mine;
    for (auto& r : all) {
      if (r.service.type == type_) mine.push_back(std::move(r));
    }
    queue->async([self = shared_from_this(), error = std::move(error), mine = std::move(mine)] {
      StateHandler stateHandler;
      ResultsHandler resultsHandler;
      BrowserState state = error ? BrowserState::failed : BrowserState::ready;
      bool stateChanged = false;
      {
        std::lock_guard lock(self->mutex_);
        // The browser may have been cancelled between posting and running.
        if (self->cancelled_) return;
        // Only changes are reported. Deliveries of ready, ready give one ready report; ready,
        // failed, ready give all three.
        stateChanged = !self->lastState_ || *self->lastState_ != state;
        self->lastState_ = state;
        stateHandler = self->stateHandler_;
        resultsHandler = self->resultsHandler_;
      }
      if (stateChanged && stateHandler) stateHandler(state, error);
      // Results are sent on every successful delivery, even when the set did not change; a failed
      // delivery sends none.
      if (!error && resultsHandler) resultsHandler(mine);
    });
  }

 private:
  std::weak_ptr<FakeServiceDirectory> directory_;
  const std::string type_;
  std::mutex mutex_;
  dispatch::QueuePtr queue_;
  StateHandler stateHandler_;
  ResultsHandler resultsHandler_;
  bool cancelled_ = false;
  std::optional<BrowserState> lastState_;
};

namespace {

// The completion runs at once on the caller's thread, not on a queue.
class FakeResolver final : public ServiceResolver {
 public:
  explicit FakeResolver(std::weak_ptr<FakeServiceDirectory> directory,
                        std::function<std::optional<HostPortEndpoint>(const ServiceEndpoint&)> find)
      : directory_(std::move(directory)), find_(std::move(find)) {}

  void resolve(const ServiceEndpoint& service, Completion completion) override {
    // Once the directory is gone, every resolve fails with "no such service".
    auto address = directory_.expired() ? std::nullopt : find_(service);
    if (address) {
      completion(std::move(address), std::nullopt);
    } else {
      completion(std::nullopt, NetError{0, fmt::format("no such service: {}", service.name)});
    }
  }

 private:
  std::weak_ptr<FakeServiceDirectory> directory_;
  std::function<std::optional<HostPortEndpoint>(const ServiceEndpoint&)> find_;
};

class FakePublisher final : public ServicePublisher {
 public:
  FakePublisher(std::weak_ptr<FakeServiceDirectory> directory,
                std::function<std::string(const ServiceRegistration&)> claim)
      : directory_(std::move(directory)), claim_(std::move(claim)) {}
  // Destroying the publisher withdraws its entry.
  ~FakePublisher() override { cancel(); }

  void setStateHandler(StateHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  // If the directory is gone, nothing is published and no state is reported. The name is claimed
  // first, so a clash gets a numbered name.
  void start(dispatch::QueuePtr queue, ServiceRegistration registration) override {
    auto directory = directory_.lock();
    if (!directory) return;
    std::string name = claim_(registration);
    StateHandler handler;
    {
      std::lock_guard lock(mutex_);
      published_ = ServiceEndpoint{name, registration.type, "local"};
      handler = handler_;
    }
    // The address is always loopback with the registered port.
    directory->add(BrowseResult{*published_, registration.txt},
                   HostPortEndpoint{"127.0.0.1", registration.port});
    if (handler) {
      // The published state is posted only when a handler was set before start().
      queue->async([handler, name] { handler(PublisherState::published, name, std::nullopt); });
    }
  }

  void cancel() override {
    std::optional<ServiceEndpoint> published;
    {
      std::lock_guard lock(mutex_);
      // Swapping the entry out makes cancel idempotent; only the first call removes the entry.
      published.swap(published_);
    }
    if (!published) return;
    if (auto directory = directory_.lock()) directory->remove(*published);
  }

 private:
  std::weak_ptr<FakeServiceDirectory> directory_;
  std::function<std::string(const ServiceRegistration&)> claim_;
  std::mutex mutex_;
  StateHandler handler_;
  std::optional<ServiceEndpoint> published_;
};

}  // namespace

// Must be created inside a shared_ptr so weak_from_this() works in the factories below.
std::shared_ptr<FakeServiceDirectory> FakeServiceDirectory::create() {
  return std::shared_ptr<FakeServiceDirectory>(new FakeServiceDirectory());
}

// The caller holds mutex_. Results come in the map's key order.
std::vector<BrowseResult> FakeServiceDirectory::snapshotLocked() const {
  std::vector<BrowseResult> all;
  for (const auto& [key, entry] : services_) all.push_back(entry.result);
  return all;
}

// Runs under mutex_. Each browser filters its copy and posts it to its own queue.
void FakeServiceDirectory::notifyLocked() {
  auto all = snapshotLocked();
  for (auto& weak : browsers_) {
    if (auto browser = weak.lock()) browser->deliver(browserError_, all);
  }
}

// An entry with the same endpoint is replaced, address included, and browsers are notified anyway.
void FakeServiceDirectory::add(BrowseResult result, std::optional<HostPortEndpoint> address) {
  std::lock_guard lock(mutex_);
  ServiceEndpoint key = result.service;
  services_[key] = Entry{std::move(result), std::move(address)};
  notifyLocked();
}

// Browsers are notified only when an entry was actually removed.
void FakeServiceDirectory::remove(const ServiceEndpoint& service) {
  std::lock_guard lock(mutex_);
  if (services_.erase(service) > 0) notifyLocked();
}

// Browsers are always notified, but each reports a state only when its own state changes.
void FakeServiceDirectory::setBrowserError(std::optional<NetError> error) {
  std::lock_guard lock(mutex_);
  browserError_ = std::move(error);
  notifyLocked();
}

// A new browser gets the current snapshot straight away, before any later change.
void FakeServiceDirectory::attach(const std::shared_ptr<Browser>& browser) {
  std::lock_guard lock(mutex_);
  browsers_.push_back(browser);
  browser->deliver(browserError_, snapshotLocked());
}

// Expired browsers are pruned along with the one named.
void FakeServiceDirectory::detach(const Browser* browser) {
  std::lock_guard lock(mutex_);
  std::erase_if(browsers_, [browser](const std::weak_ptr<Browser>& weak) {
    auto live = weak.lock();
    return !live || live.get() == browser;
  });
}

std::size_t FakeServiceDirectory::activeBrowsers() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(browsers_.begin(), browsers_.end(),
                                                [](const auto& weak) { return !weak.expired(); }));
}

// An entry added without an address yields nothing, so the resolver reports it as missing.
std::optional<HostPortEndpoint> FakeServiceDirectory::lookUp(const ServiceEndpoint& service) const {
  std::lock_guard lock(mutex_);
  auto it = services_.find(service);
  if (it == services_.end()) return std::nullopt;
  return it->second.address;
}

// Adds a counter until the name is free among "local" services of the same type. With "Desk"
// taken, the result is "Desk (2)"; with both taken, "Desk (3)".
std::string FakeServiceDirectory::claimName(const ServiceRegistration& registration) {
  std::lock_guard lock(mutex_);
  std::string name = registration.name;
  for (int n = 2; services_.count(ServiceEndpoint{name, registration.type, "local"}) > 0; ++n) {
    name = fmt::format("{} ({})", registration.name, n);
  }
  return name;
}

// The factory captures only a weak reference, so it does not keep the directory alive.
ServiceBrowserFactory FakeServiceDirectory::browserFactory() {
  std::weak_ptr<FakeServiceDirectory> weak = weak_from_this();
  return [weak](const std::string& type) -> ServiceBrowserPtr {
    return std::make_shared<Browser>(weak, type);
  };
}

std::shared_ptr<ServiceResolver> FakeServiceDirectory::resolver() {
  std::weak_ptr<FakeServiceDirectory> weak = weak_from_this();
  return std::make_shared<FakeResolver>(weak, [weak](const ServiceEndpoint& service) {
    auto self = weak.lock();
    return self ? self->lookUp(service) : std::nullopt;
  });
}

ServicePublisherPtr FakeServiceDirectory::makePublisher() {
  std::weak_ptr<FakeServiceDirectory> weak = weak_from_this();
  return std::make_shared<FakePublisher>(weak, [weak](const ServiceRegistration& registration) {
    auto self = weak.lock();
    // With the directory gone, the name is returned as is, though start() then publishes nothing.
    return self ? self->claimName(registration) : registration.name;
  });
}

}  // namespace orvanta::net
