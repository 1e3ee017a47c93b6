// The address a person types into the connection panel: a host name or address, optionally with
// a port ("phone.local", "192.168.1.20:52966", "[fe80::1%eth0]:52966", "fe80::1").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/endpoint.h"

namespace orvanta {

// `text` without the white space and line breaks at either end (ASCII blanks and controls of
// that kind, and Unicode's separators and spaces).
std::string trimmedText(std::string_view text);

// The host and port of a typed address, trimmed first:
//  - "host" (a name or an IPv4 address) and a bare IPv6 address use `defaultPort`;
//  - "host:port" and "[v6]:port" split off a port of 1 to 65535 written in decimal digits;
//  - "[v6]" is the IPv6 address inside the brackets with `defaultPort`.
// Nothing for anything else: an empty text, blanks or control characters inside it, an empty
// host, a missing or malformed port, brackets that do not close or do not hold an IPv6
// address, several colons that do not make one. Names are not looked up here: the host only
// ever goes to the resolver.
std::optional<net::HostPortEndpoint> parseManualAddress(std::string_view text,
                                                        std::uint16_t defaultPort);

}  // namespace orvanta
