/*
 * Implements DNS-SD browsing, publishing and resolving on top of the Avahi client library. Each of
 * the three classes owns a Session, which pairs one Avahi client with a threaded poll. Avahi calls
 * back on the poll thread, and the browser and publisher keep their Avahi objects there; results
 * reach the caller as closures posted to the dispatch queue given to start(). The queue, the
 * handlers and the cancelled flag sit behind a std::mutex, and the flag is checked both when a
 * closure is posted and when it runs, so nothing is delivered after cancel. Shutdown always stops
 * the poll thread first, then frees the Avahi objects that hang off the client, then the client.
 */
#include "platform/net/avahi_discovery.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <fmt/format.h>
#include <net/if.h>

#include <map>
#include <mutex>
#include <set>
#include <tuple>

namespace orvanta::net::avahi {

namespace {

// Keeps the Avahi error code itself as the code, not an errno value, paired with the library's
// text for it.
NetError avahiError(int code) { return NetError{code, avahi_strerror(code)}; }

// Items that do not split into a pair are skipped. An item with no '=' gives a key with an empty
// optional, while "key=" gives an empty string. The value is copied by its size, so zero bytes
// inside it are kept.
TxtRecord readTxt(AvahiStringList* list) {
  TxtRecord txt;
  for (AvahiStringList* item = list; item != nullptr; item = avahi_string_list_get_next(item)) {
    char* key = nullptr;
    char* value = nullptr;
    size_t size = 0;
    if (avahi_string_list_get_pair(item, &key, &value, &size) != 0) continue;
    std::optional<std::string> text;
    if (value != nullptr) text = std::string(value, size);
    txt.emplace(key, std::move(text));  // the first entry of a key wins
    // Both strings were allocated by avahi_string_list_get_pair and are freed on every path that
    // reaches here.
    avahi_free(key);
    avahi_free(value);
  }
  return txt;
}

// Starting from null builds a new list, which the caller owns and must free with
// avahi_string_list_free, as addService does after each attempt. Keys without a value are added
// bare, and keys with one are added with their raw bytes.
AvahiStringList* makeTxt(const TxtRecord& txt) {
  AvahiStringList* list = nullptr;
  for (const auto& [key, value] : txt) {
    list = value ? avahi_string_list_add_pair_arbitrary(
                       list, key.c_str(), reinterpret_cast<const uint8_t*>(value->data()),
                       value->size())
                 : avahi_string_list_add(list, key.c_str());
  }
  return list;
}

// A client with its own threaded poll. Avahi calls the callbacks on the poll's thread with the
// poll's lock held; every other use takes the lock.
class Session {
 public:
  using ClientCallback = std::function<void(AvahiClient*, AvahiClientState)>;

  ~Session() { stop(); }

  // Starts the poll thread and the client; an error when either cannot be made.
  std::optional<NetError> start(ClientCallback callback) {
    // Stored before the client is made, because onClient reads it during avahi_client_new.
    callback_ = std::move(callback);
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return NetError{0, "cannot start the Avahi poll"};
    int error = 0;
    // AVAHI_CLIENT_NO_FAIL makes the client wait in the CONNECTING state when no daemon is there,
    // instead of failing.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                               &Session::onClient, this, &error);
    // The poll stays allocated but not running; stop(), reached at the latest from the destructor,
    // frees it.
    if (client_ == nullptr) return avahiError(error);
    if (avahi_threaded_poll_start(poll_) < 0) return NetError{0, "cannot start the Avahi poll"};
    // Set only once the thread runs, so lock() and unlock() do nothing before that, and stop()
    // never stops a thread that never started.
    running_ = true;
    return std::nullopt;
  }

  // Stops the poll thread; `release` then frees what hangs off the client, before the client
  // itself goes. Not from the poll's own thread.
  void stop(const std::function<void()>& release = {}) {
    if (poll_ == nullptr) return;
    // Once the poll thread has stopped, no callback can run, so `release` can touch poll-thread
    // state without the lock.
    if (running_) avahi_threaded_poll_stop(poll_);
    running_ = false;
    if (release) release();
    if (client_ != nullptr) avahi_client_free(client_);
    client_ = nullptr;
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
  }

  // Both are no-ops while no poll thread runs. AvahiResolver::resolve uses them to reach
  // poll-thread state from a caller's thread.
  void lock() {
    if (running_) avahi_threaded_poll_lock(poll_);
  }
  void unlock() {
    if (running_) avahi_threaded_poll_unlock(poll_);
  }

  AvahiClient* client() const { return client_; }

 private:
  static void onClient(AvahiClient* client, AvahiClientState state, void* userdata) {
    // May run inside avahi_client_new, before client_ is set: use the argument.
    auto* self = static_cast<Session*>(userdata);
    if (self->callback_) self->callback_(client, state);
  }

  ClientCallback callback_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  bool running_ = false;
};

// True only while the client is connected to the daemon; CONNECTING and FAILURE are the two other
// states.
bool clientUsable(AvahiClientState state) {
  return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING ||
         state == AVAHI_CLIENT_S_COLLISION;
}

// ---------------------------------------------------------------------------------------------
// Browser

class AvahiBrowser final : public ServiceBrowser,
                           public std::enable_shared_from_this<AvahiBrowser> {
 public:
  explicit AvahiBrowser(std::string type) : type_(std::move(type)) {}
  // Stops the poll and frees every Avahi object before the members go; no handler is called from
  // here.
  ~AvahiBrowser() override { shutDown(); }

  void setStateHandler(StateHandler handler) override {
    std::lock_guard lock(mutex_);
    stateHandler_ = std::move(handler);
  }
  void setResultsHandler(ResultsHandler handler) override {
    std::lock_guard lock(mutex_);
    resultsHandler_ = std::move(handler);
  }

  // Only the first start counts: a second start, or a start after cancel, does nothing. The queue
  // is stored before the session starts so that postState can reach it.
  void start(dispatch::QueuePtr queue) override {
    {
      std::lock_guard lock(mutex_);
      if (queue_ || cancelled_) return;
      queue_ = std::move(queue);
    }
    // The callback captures a raw `this`; shutDown, run from cancel or the destructor, stops the
    // poll thread before the object can go.
    auto error = session_.start(
        [this](AvahiClient* client, AvahiClientState state) { onClientState(client, state); });
    if (error) postState(BrowserState::failed, error);
  }

  // cancelled_ is set first so that closures already queued by post are dropped when they run. The
  // poll then stops and the Avahi objects are freed. A last closure, posted directly because post
  // refuses once cancelled_ is set, reports `cancelled` once and releases both handlers. When
  // start never ran there is no queue, and nothing is reported.
  void cancel() override {
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
    }
    shutDown();
    dispatch::QueuePtr queue;
    {
      std::lock_guard lock(mutex_);
      queue = queue_;
    }
    if (queue) {
      queue->async([self = shared_from_this()] {
        StateHandler handler;
        {
          std::lock_guard lock(self->mutex_);
          handler = std::move(self->stateHandler_);
          self->resultsHandler_ = nullptr;
        }
        if (handler) handler(BrowserState::cancelled, std::nullopt);
      });
    }
  }

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // name, type, domain
  // One entry per name, type and domain. `instances` holds the interface and protocol pairs that
  // report the service, and the entry is dropped when the set empties. Only entries with
  // `resolved` set are published; `txt` stays empty when the TXT record could not be read.
  struct Entry {
    std::set<std::pair<AvahiIfIndex, AvahiProtocol>> instances;
    AvahiServiceResolver* resolver = nullptr;
    bool resolved = false;
    std::optional<TxtRecord> txt;
  };

  // Unlike dropAll, this runs with the poll already stopped and publishes nothing.
  void shutDown() {
    session_.stop([this] {
      for (auto& [key, entry] : entries_) {
        if (entry.resolver != nullptr) avahi_service_resolver_free(entry.resolver);
        entry.resolver = nullptr;
      }
      entries_.clear();
      resolverKeys_.clear();
      if (browser_ != nullptr) avahi_service_browser_free(browser_);
      browser_ = nullptr;
    });
  }

  // Poll thread.
  void onClientState(AvahiClient* client, AvahiClientState state) {
    // The browser is made only once. A later usable state, such as COLLISION after RUNNING, keeps
    // it and the entries it found.
    if (clientUsable(state)) {
      if (browser_ != nullptr) return;
      browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                           type_.c_str(), nullptr, static_cast<AvahiLookupFlags>(0),
                                           &AvahiBrowser::onBrowse, this);
      if (browser_ == nullptr) {
        postState(BrowserState::failed, avahiError(avahi_client_errno(client)));
      } else {
        postState(BrowserState::ready, std::nullopt);
      }
      return;
    }
    // The daemon went away (or never came): forget what was found.
    dropAll();
    // After dropAll, browser_ is null, so the next usable state makes a fresh browser.
    if (state == AVAHI_CLIENT_CONNECTING) {
      postState(BrowserState::waiting, avahiError(AVAHI_ERR_NO_DAEMON));
    } else if (state == AVAHI_CLIENT_FAILURE) {
      postState(BrowserState::failed, avahiError(avahi_client_errno(client)));
    }
  }

  // Publishes only if some entry was visible, so a caller that saw results receives an empty list,
  // and one that saw none hears nothing.
  void dropAll() {
    bool hadResults = false;
    for (auto& [key, entry] : entries_) {
      if (entry.resolver != nullptr) avahi_service_resolver_free(entry.resolver);
      hadResults = hadResults || entry.resolved;
    }
    entries_.clear();
    resolverKeys_.clear();
    if (browser_ != nullptr) avahi_service_browser_free(browser_);
    browser_ = nullptr;
    if (hadResults) publish();
  }

  // ALL_FOR_NOW and CACHE_EXHAUSTED are ignored, because results are published as each TXT record
  // is read, not in batches.
  static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char* name, const char* type,
                       const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiBrowser*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW:
        self->added(interface, protocol, name, type, domain);
        break;
      case AVAHI_BROWSER_REMOVE:
        self->removed(interface, protocol, name, type, domain);
        break;
      case AVAHI_BROWSER_FAILURE:
        self->postState(BrowserState::failed,
                        avahiError(avahi_client_errno(self->session_.client())));
        break;
      case AVAHI_BROWSER_ALL_FOR_NOW:
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
  }

  // Example: a service seen on eth0 over IPv4 and again over IPv6 gives one entry with two
  // instances; only the first report starts a resolver.
  void added(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
             const char* domain) {
    Key key{name, type, domain};
    Entry& entry = entries_[key];
    entry.instances.insert({interface, protocol});
    if (entry.resolved || entry.resolver != nullptr) return;
    // Read the TXT record through this instance.
    entry.resolver = avahi_service_resolver_new(
        session_.client(), interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
        static_cast<AvahiLookupFlags>(0), &AvahiBrowser::onResolve, this);
    if (entry.resolver == nullptr) {
      entry.resolved = true;  // listed without a TXT record
      publish();
    } else {
      // onResolve finds its entry through this map, keyed by the resolver pointer.
      resolverKeys_[entry.resolver] = key;
    }
  }

  // The entry stays while any instance remains. If the IPv6 report goes but IPv4 stays, nothing
  // changes and nothing is published. When the last instance goes, a pending resolver is freed,
  // and the list is republished only if the entry was visible.
  void removed(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
               const char* domain) {
    auto it = entries_.find(Key{name, type, domain});
    if (it == entries_.end()) return;
    it->second.instances.erase({interface, protocol});
    if (!it->second.instances.empty()) return;
    bool wasVisible = it->second.resolved;
    if (it->second.resolver != nullptr) {
      resolverKeys_.erase(it->second.resolver);
      avahi_service_resolver_free(it->second.resolver);
    }
    entries_.erase(it);
    if (wasVisible) publish();
  }

  // Each resolver gives one answer and is freed, whether it found the service or failed. On
  // failure the entry is still marked resolved with an empty txt, so the service is listed without
  // a TXT record. Resolvers not in the map are ignored.
  static void onResolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                        AvahiResolverEvent event, const char*, const char*, const char*,
                        const char*, const AvahiAddress*, uint16_t, AvahiStringList* txt,
                        AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiBrowser*>(userdata);
    auto keyIt = self->resolverKeys_.find(resolver);
    if (keyIt == self->resolverKeys_.end()) return;
    auto it = self->entries_.find(keyIt->second);
    self->resolverKeys_.erase(keyIt);
    avahi_service_resolver_free(resolver);
    if (it == self->entries_.end()) return;
    it->second.resolver = nullptr;
    it->second.resolved = true;
    if (event == AVAHI_RESOLVER_FOUND) it->second.txt = readTxt(txt);
    self->publish();
  }

  // Builds the whole list of resolved entries in key order, which std::map sorts by name, type,
  // then domain. A change that leaves this list as it was, such as a second instance, posts
  // nothing. lastPublished_ is updated at once on the poll thread, not when the closure is
  // delivered.
  void publish() {
    std::vector<BrowseResult> results;
    for (const auto& [key, entry] : entries_) {
      if (!entry.resolved) continue;
      const auto& [name, type, domain] = key;
      results.push_back(BrowseResult{ServiceEndpoint{name, type, domain}, entry.txt});
    }
    if (results == lastPublished_) return;
    lastPublished_ = results;
    post([results = std::move(results)](AvahiBrowser& self) {
      ResultsHandler handler;
      {
        std::lock_guard lock(self.mutex_);
        // The handler is copied under the lock and called outside it, so the handler may call
        // setResultsHandler or cancel without locking the non-recursive mutex twice.
        handler = self.resultsHandler_;
      }
      if (handler) handler(results);
    });
  }

  void postState(BrowserState state, std::optional<NetError> error) {
    post([state, error = std::move(error)](AvahiBrowser& self) {
      StateHandler handler;
      {
        std::lock_guard lock(self.mutex_);
        handler = self.stateHandler_;
      }
      if (handler) handler(state, error);
    });
  }

  template <class F>
  void post(F&& body) {
    // weak_from_this yields nothing once the last owner is gone, for example while the destructor
    // runs shutDown, so nothing is posted then; otherwise the closure keeps the browser alive
    // until it runs.
    auto self = weak_from_this().lock();
    if (!self) return;
    dispatch::QueuePtr queue;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      queue = queue_;
    }
    if (!queue) return;
    queue->async([self, body = std::forward<F>(body)] {
      {
        std::lock_guard lock(self->mutex_);
        if (self->cancelled_) return;
      }
      body(*self);
    });
  }

  const std::string type_;
  Session session_;
  // Poll thread only (and shutDown once the poll has stopped).
  AvahiServiceBrowser* browser_ = nullptr;
  std::map<Key, Entry> entries_;
  std::map<AvahiServiceResolver*, Key> resolverKeys_;
  // The last list handed to post, compared in publish; used on the poll thread only.
  std::vector<BrowseResult> lastPublished_;

  std::mutex mutex_;
  dispatch::QueuePtr queue_;
  StateHandler stateHandler_;
  ResultsHandler resultsHandler_;
  // Never cleared; once set, start, post and the closures already queued all do nothing.
  bool cancelled_ = false;
};

// ---------------------------------------------------------------------------------------------
// Publisher

class AvahiPublisher final : public ServicePublisher,
                             public std::enable_shared_from_this<AvahiPublisher> {
 public:
  // Cancels, which stops the poll and frees the entry group; no state is posted.
  ~AvahiPublisher() override { cancel(); }

  void setStateHandler(StateHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  void start(dispatch::QueuePtr queue, ServiceRegistration registration) override {
    {
      std::lock_guard lock(mutex_);
      if (queue_ || cancelled_) return;
      queue_ = std::move(queue);
    }
    // Written before session_.start makes the poll thread, which is the only thread that reads or
    // changes them afterwards.
    registration_ = std::move(registration);
    name_ = registration_.name;
    auto error = session_.start(
        [this](AvahiClient* client, AvahiClientState state) { onClientState(client, state); });
    if (error) postState(PublisherState::failed, name_, error);
  }

  // Unlike the browser, no `cancelled` state is posted; closures already queued are dropped by the
  // cancelled_ check when they run.
  void cancel() override {
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
    }
    session_.stop([this] {
      if (group_ != nullptr) avahi_entry_group_free(group_);
      group_ = nullptr;
    });
  }

 private:
  // Poll thread.
  void onClientState(AvahiClient* client, AvahiClientState state) {
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        addService(client);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being (re)registered: withdraw until it runs again.
        if (group_ != nullptr) avahi_entry_group_reset(group_);
        break;
      case AVAHI_CLIENT_CONNECTING:
        // The group is freed so that the next RUNNING state makes a new one on the new connection.
        if (group_ != nullptr) avahi_entry_group_free(group_);
        group_ = nullptr;
        postState(PublisherState::waiting, name_, avahiError(AVAHI_ERR_NO_DAEMON));
        break;
      case AVAHI_CLIENT_FAILURE:
        if (group_ != nullptr) avahi_entry_group_free(group_);
        group_ = nullptr;
        postState(PublisherState::failed, name_, avahiError(avahi_client_errno(client)));
        break;
    }
  }

  // The group is made once. If it already holds entries, as when RUNNING is reported again,
  // nothing is added. The outcome of the commit arrives later in onGroup.
  void addService(AvahiClient* client) {
    if (group_ == nullptr) {
      group_ = avahi_entry_group_new(client, &AvahiPublisher::onGroup, this);
      if (group_ == nullptr) {
        postState(PublisherState::failed, name_, avahiError(avahi_client_errno(client)));
        return;
      }
    }
    if (!avahi_entry_group_is_empty(group_)) return;
    for (;;) {
      AvahiStringList* txt = makeTxt(registration_.txt);
      int rc = avahi_entry_group_add_service_strlst(
          group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
          name_.c_str(), registration_.type.c_str(), nullptr, nullptr, registration_.port, txt);
      avahi_string_list_free(txt);
      // Example: adding "Printer" collides, so rename gives "Printer #2" and the add is tried
      // again under that name.
      if (rc == AVAHI_ERR_COLLISION) {
        rename();
        continue;
      }
      // rc is reused, so the error posted is the add's error or, when the add succeeded, the
      // commit's.
      if (rc < 0 || (rc = avahi_entry_group_commit(group_)) < 0) {
        postState(PublisherState::failed, name_, avahiError(rc));
      }
      return;
    }
  }

  // name_ keeps the last alternative, and every later state report carries it instead of
  // registration_.name.
  void rename() {
    char* other = avahi_alternative_service_name(name_.c_str());
    name_ = other;
    avahi_free(other);
  }

  // ESTABLISHED reports the name actually in use. COLLISION renames, empties the group and adds
  // the service again from scratch.
  static void onGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<AvahiPublisher*>(userdata);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->postState(PublisherState::published, self->name_, std::nullopt);
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        self->rename();
        avahi_entry_group_reset(group);
        self->addService(avahi_entry_group_get_client(group));
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        self->postState(PublisherState::failed, self->name_,
                        avahiError(avahi_client_errno(avahi_entry_group_get_client(group))));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  // The name is passed by value so the closure carries the name as it was when posted. The handler
  // is copied when posting, and nothing is posted without both a queue and a handler.
  void postState(PublisherState state, std::string name, std::optional<NetError> error) {
    auto self = weak_from_this().lock();
    if (!self) return;
    dispatch::QueuePtr queue;
    StateHandler handler;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      queue = queue_;
      handler = handler_;
    }
    if (!queue || !handler) return;
    queue->async([self, handler, state, name = std::move(name), error = std::move(error)] {
      {
        std::lock_guard lock(self->mutex_);
        if (self->cancelled_) return;
      }
      handler(state, name, error);
    });
  }

  Session session_;
  // Poll thread only (set up in start() before the poll runs).
  ServiceRegistration registration_;
  std::string name_;
  AvahiEntryGroup* group_ = nullptr;

  std::mutex mutex_;
  dispatch::QueuePtr queue_;
  StateHandler handler_;
  bool cancelled_ = false;
};

// ---------------------------------------------------------------------------------------------
// Resolver

class AvahiResolver final : public ServiceResolver {
 public:
  // Stops the poll, then frees every pending resolver; their completions are dropped without being
  // called.
  ~AvahiResolver() override {
    session_.stop([this] {
      for (auto& [resolver, completion] : pending_) avahi_service_resolver_free(resolver);
      pending_.clear();
    });
  }

  // The session starts on the first call, under startMutex_, and its error is remembered and
  // returned to every later call. Otherwise the poll's lock is taken, because clientState_ and
  // pending_ belong to the poll thread.
  void resolve(const ServiceEndpoint& service, Completion completion) override {
    std::optional<NetError> failure;
    {
      std::lock_guard lock(startMutex_);
      if (!started_) {
        started_ = true;
        // The callback runs on the poll thread with its lock held, or inside avahi_client_new
        // before that thread exists.
        startError_ =
            session_.start([this](AvahiClient*, AvahiClientState state) { clientState_ = state; });
      }
      failure = startError_;
    }
    if (!failure) {
      session_.lock();
      if (!clientUsable(clientState_)) {
        failure = avahiError(AVAHI_ERR_NO_DAEMON);
      } else {
        // An empty domain is passed as null, so Avahi looks in its default domain.
        AvahiServiceResolver* resolver = avahi_service_resolver_new(
            session_.client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service.name.c_str(),
            service.type.c_str(), service.domain.empty() ? nullptr : service.domain.c_str(),
            AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0), &AvahiResolver::onResolve, this);
        if (resolver == nullptr) {
          failure = avahiError(avahi_client_errno(session_.client()));
        } else {
          pending_[resolver] = std::move(completion);
        }
      }
      session_.unlock();
    }
    // The completion was moved into pending_ only when no failure is set, so this call never uses
    // a moved-from function. Failures complete on the caller's thread before resolve returns;
    // answers complete later on the poll thread.
    if (failure) completion(std::nullopt, std::move(failure));
  }

 private:
  // Runs on the poll thread with its lock held, and each resolver answers once. The error text is
  // prefixed with the service name, or with "service" when no name came back.
  static void onResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                        AvahiResolverEvent event, const char* name, const char*, const char*,
                        const char*, const AvahiAddress* address, uint16_t port, AvahiStringList*,
                        AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiResolver*>(userdata);
    auto it = self->pending_.find(resolver);
    if (it == self->pending_.end()) return;
    Completion completion = std::move(it->second);
    self->pending_.erase(it);
    avahi_service_resolver_free(resolver);
    if (event != AVAHI_RESOLVER_FOUND || address == nullptr) {
      completion(
          std::nullopt,
          NetError{0, fmt::format("{}: {}", name != nullptr ? name : "service",
                                  avahi_strerror(avahi_client_errno(self->session_.client())))});
      return;
    }
    char text[AVAHI_ADDRESS_STR_MAX];
    avahi_address_snprint(text, sizeof text, address);
    std::string host = text;
    // A link-local IPv6 address means nothing without its interface.
    if (address->proto == AVAHI_PROTO_INET6 && host.rfind("fe80:", 0) == 0 && interface >= 0) {
      char ifname[IF_NAMESIZE];
      if (if_indextoname(static_cast<unsigned>(interface), ifname) != nullptr) {
        host += "%";
        host += ifname;
      }
    }
    completion(HostPortEndpoint{std::move(host), port}, std::nullopt);
  }

  Session session_;
  std::mutex startMutex_;
  bool started_ = false;
  std::optional<NetError> startError_;
  // Under the poll's lock.
  AvahiClientState clientState_ = AVAHI_CLIENT_CONNECTING;
  // One completion for each live resolver, removed when it answers or when the resolver is
  // destroyed.
  std::map<AvahiServiceResolver*, Completion> pending_;
};

}  // namespace

// Each call of the factory makes a new browser owned by a shared_ptr, which post and cancel need
// for weak_from_this and shared_from_this.
ServiceBrowserFactory browserFactory() {
  return [](const std::string& type) -> ServiceBrowserPtr {
    return std::make_shared<AvahiBrowser>(type);
  };
}

// Made by make_shared, because postState needs weak_from_this to keep the publisher alive while a
// state is queued.
ServicePublisherPtr makePublisher() { return std::make_shared<AvahiPublisher>(); }

std::shared_ptr<ServiceResolver> makeResolver() { return std::make_shared<AvahiResolver>(); }

}  // namespace orvanta::net::avahi
