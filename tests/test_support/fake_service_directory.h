// An in-process stand-in for DNS-SD: services added here (by a test or by a publisher made
// here) are what its browsers find and its resolver resolves. Browsers hear of every change on
// their own queue. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/net/service_discovery.h"

namespace orvanta::net {

class FakeServiceDirectory : public std::enable_shared_from_this<FakeServiceDirectory> {
 public:
  static std::shared_ptr<FakeServiceDirectory> create();

  // Adds or replaces a service. `address` is what resolving it gives; nothing makes resolving
  // fail.
  void add(BrowseResult result, std::optional<HostPortEndpoint> address);
  void remove(const ServiceEndpoint& service);
  // From now on browsers report `failed` with this error (and on nullopt `ready` again).
  void setBrowserError(std::optional<NetError> error);

  ServiceBrowserFactory browserFactory();
  std::shared_ptr<ServiceResolver> resolver();
  // A publisher that adds its service here, resolving to 127.0.0.1 and its port. A name that
  // is taken gets " (2)", " (3)", ... appended.
  ServicePublisherPtr makePublisher();

  // Browsers started and not cancelled.
  std::size_t activeBrowsers() const;

  class Browser;

 private:
  FakeServiceDirectory() = default;
  struct Entry {
    BrowseResult result;
    std::optional<HostPortEndpoint> address;
  };
  std::vector<BrowseResult> snapshotLocked() const;
  void notifyLocked();
  void attach(const std::shared_ptr<Browser>& browser);
  void detach(const Browser* browser);
  std::optional<HostPortEndpoint> lookUp(const ServiceEndpoint& service) const;
  std::string claimName(const ServiceRegistration& registration);

  mutable std::mutex mutex_;
  std::map<ServiceEndpoint, Entry> services_;
  std::optional<NetError> browserError_;
  std::vector<std::weak_ptr<Browser>> browsers_;
};

}  // namespace orvanta::net
