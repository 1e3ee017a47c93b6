/*
 * Builds an endpoint's text: for a service, the escaped instance name, the type and the domain,
 * which defaults to "local" and always ends in a dot; for a host, the host and the port.
 */
#include "platform/net/endpoint.h"

#include <fmt/format.h>

namespace orvanta::net {

namespace {

// DNS-SD instance names may hold dots and backslashes; the full name escapes them.
std::string escapeInstanceName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '.' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string Endpoint::description() const {
  if (const auto* service = asService()) {
    std::string domain = service->domain.empty() ? "local" : service->domain;
    if (domain.back() != '.') domain.push_back('.');
    return fmt::format("{}.{}.{}", escapeInstanceName(service->name), service->type, domain);
  }
  const auto& hp = std::get<HostPortEndpoint>(value_);
  // A colon can only be in an IPv6 host, so brackets set the host apart from the port, e.g.
  // "[::1]:80".
  if (hp.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", hp.host, hp.port);
  return fmt::format("{}:{}", hp.host, hp.port);
}

}  // namespace orvanta::net
