// Where a connection goes: a DNS-SD service (found by browsing, resolved when connecting) or a
// host with a port (a name or a numeric address, resolved by the system resolver).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace orvanta::net {

struct ServiceEndpoint {
  std::string name;    // the service's instance name, as announced
  std::string type;    // "_orvanta._tcp"
  std::string domain;  // "local"

  bool operator==(const ServiceEndpoint&) const = default;
  auto operator<=>(const ServiceEndpoint&) const = default;
};

struct HostPortEndpoint {
  std::string host;  // a name, an IPv4 address, or an IPv6 address (with "%scope" when scoped)
  std::uint16_t port = 0;

  bool operator==(const HostPortEndpoint&) const = default;
  auto operator<=>(const HostPortEndpoint&) const = default;
};

class Endpoint {
 public:
  Endpoint(ServiceEndpoint service) : value_(std::move(service)) {}
  Endpoint(HostPortEndpoint hostPort) : value_(std::move(hostPort)) {}

  static Endpoint hostPort(std::string host, std::uint16_t port) {
    return Endpoint(HostPortEndpoint{std::move(host), port});
  }
  static Endpoint service(std::string name, std::string type, std::string domain = "local") {
    return Endpoint(ServiceEndpoint{std::move(name), std::move(type), std::move(domain)});
  }

  const ServiceEndpoint* asService() const { return std::get_if<ServiceEndpoint>(&value_); }
  const HostPortEndpoint* asHostPort() const { return std::get_if<HostPortEndpoint>(&value_); }

  // A text that names the endpoint and is unique per endpoint: a service as its DNS-SD full
  // name with the instance name escaped ("My\.Phone._orvanta._tcp.local."); a host and port
  // as "host:port" ("[v6]:port" for IPv6 addresses).
  std::string description() const;

  bool operator==(const Endpoint&) const = default;
  auto operator<=>(const Endpoint&) const = default;

 private:
  std::variant<ServiceEndpoint, HostPortEndpoint> value_;
};

// A DNS-SD TXT record: keys with optional values (a key without "=" has no value).
using TxtRecord = std::map<std::string, std::optional<std::string>>;

}  // namespace orvanta::net
