// The TCP backend of net::Connection, over POSIX sockets.
//
// Each started connection has one I/O thread of its own that resolves, connects, reads and
// writes with non-blocking sockets and poll(), and hands every event to the connection's queue.
// Host names are resolved by the system resolver; services by the given ServiceResolver.
#pragma once

#include <memory>

#include "platform/net/connection.h"
#include "platform/net/service_discovery.h"

namespace orvanta::net {

// `resolver` may be null when the connection only ever goes to hosts.
ConnectionPtr makeTcpConnection(Endpoint endpoint, std::shared_ptr<ServiceResolver> resolver);

ConnectionFactory tcpConnectionFactory(std::shared_ptr<ServiceResolver> resolver);

// The system's text for an errno value ("Connection refused").
NetError errnoError(int code);

}  // namespace orvanta::net
