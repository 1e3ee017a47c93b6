// DNS-SD (zero-configuration) discovery: browsing for services of one type, publishing a
// service, and resolving a found service to an address and port when a connection starts.
//
// Backends: Avahi (avahi_discovery.h; the avahi-daemon of the machine over D-Bus) and, for
// tests, an in-process directory (tests/test_support/fake_service_directory.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.h"
#include "platform/net/connection.h"
#include "platform/net/endpoint.h"

namespace orvanta::net {

// One service found by a browser. A service that several interfaces or address families
// report is one result.
struct BrowseResult {
  ServiceEndpoint service;
  // The service's TXT record, when the backend has read it.
  std::optional<TxtRecord> txt;

  bool operator==(const BrowseResult&) const = default;
};

enum class BrowserState { setup, ready, waiting, failed, cancelled };

// The text of a browser state: "setup", "ready", "cancelled", and with the reason
// "waiting(<text>)" and "failed(<text>)".
std::string describe(BrowserState state, const std::optional<NetError>& error);

class ServiceBrowser {
 public:
  using StateHandler = std::function<void(BrowserState, const std::optional<NetError>&)>;
  // Called with the complete current set of results after every change.
  using ResultsHandler = std::function<void(const std::vector<BrowseResult>&)>;

  virtual ~ServiceBrowser() = default;
  // Install both before start(); they run on the queue given to start().
  virtual void setStateHandler(StateHandler handler) = 0;
  virtual void setResultsHandler(ResultsHandler handler) = 0;
  virtual void start(dispatch::QueuePtr queue) = 0;
  // Stops browsing; no handler runs once cancel() has returned on the browser's queue.
  virtual void cancel() = 0;
};

using ServiceBrowserPtr = std::shared_ptr<ServiceBrowser>;
// Makes a browser for a service type ("_orvanta._tcp") in the default domain.
using ServiceBrowserFactory = std::function<ServiceBrowserPtr(const std::string& type)>;

// Turns a found service into the address and port to connect to.
class ServiceResolver {
 public:
  using Completion =
      std::function<void(std::optional<HostPortEndpoint> address, std::optional<NetError> error)>;
  virtual ~ServiceResolver() = default;
  // The completion runs once, on any thread, with an address or an error.
  virtual void resolve(const ServiceEndpoint& service, Completion completion) = 0;
};

struct ServiceRegistration {
  std::string name;  // the instance name asked for; a backend may pick another on a clash
  std::string type;  // "_orvanta._tcp"
  std::uint16_t port = 0;
  TxtRecord txt;
};

enum class PublisherState { setup, waiting, published, failed, cancelled };

class ServicePublisher {
 public:
  // For `published`, the instance name in use; for `waiting` and `failed`, the reason.
  using StateHandler = std::function<void(PublisherState, const std::string& name,
                                          const std::optional<NetError>& error)>;

  virtual ~ServicePublisher() = default;
  virtual void setStateHandler(StateHandler handler) = 0;
  virtual void start(dispatch::QueuePtr queue, ServiceRegistration registration) = 0;
  virtual void cancel() = 0;
};

using ServicePublisherPtr = std::shared_ptr<ServicePublisher>;

}  // namespace orvanta::net
