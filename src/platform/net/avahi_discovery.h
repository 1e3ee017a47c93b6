// The Avahi backend of DNS-SD: browsers, publishers and resolvers that talk to the machine's
// avahi-daemon over D-Bus (the system bus, or DBUS_SYSTEM_BUS_ADDRESS). Each object keeps a
// client of its own on an Avahi threaded poll; its events reach the queue it was started on.
// While the bus is there but no daemon is on it, browsers report `waiting` and publishers
// wait, and both carry on once the daemon appears; without a bus at all they fail (browsing
// again, later, tries anew).
#pragma once

#include <memory>

#include "platform/net/service_discovery.h"

namespace orvanta::net::avahi {

// Browsers for one service type in the default domain. A service that several interfaces or
// both address families report is one result; a result is reported once its TXT record has
// been read (or could not be).
ServiceBrowserFactory browserFactory();

ServicePublisherPtr makePublisher();

// Resolves services through the daemon; the address is numeric (IPv6 link-local addresses
// carry their interface as "%name").
std::shared_ptr<ServiceResolver> makeResolver();

}  // namespace orvanta::net::avahi
