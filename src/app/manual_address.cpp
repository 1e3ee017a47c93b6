/*
 * Turns a typed connection address into a host and port. The text is trimmed of ASCII and wider
 * white space at both ends and refused when blanks or controls remain inside. It is then split by
 * its shape: a bracketed IPv6 address with an optional port, a bare name or IPv4 address,
 * host:port with exactly one colon, or an unbracketed IPv6 address with two or more colons. Only
 * the IPv6 shapes are checked, with inet_pton. Ports come only from decimal digits.
 */
#include "app/manual_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace orvanta {

namespace {

constexpr std::string_view kWideSpaces[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                            "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                            "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                            "\u2029", "\u202F", "\u205F", "\u3000"};

// The length of the white space or line break that `text` starts (or, with `fromEnd`, ends)
// with; 0 for none.
std::size_t whiteSpaceAt(std::string_view text, bool fromEnd) {
  if (text.empty()) return 0;
  const char c = fromEnd ? text.back() : text.front();
  // ASCII white space is the space and the bytes from tab through carriage return, each one byte
  // long.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view space : kWideSpaces) {
    // The wide spaces are multi-byte UTF-8 sequences, so whole sequences are matched and the
    // returned length is the number of bytes to drop.
    if (fromEnd ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

// Blanks, ASCII controls and the wide spaces have no place inside a host name or address.
bool hasBlankOrControl(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Every byte up to 0x20, space and tab included, counts here; bytes above 0x7F are left to the
    // wide-space search, so UTF-8 names pass.
    if (u <= 0x20 || u == 0x7F) return true;
  }
  return std::any_of(std::begin(kWideSpaces), std::end(kWideSpaces),
                     [&](std::string_view space) { return text.find(space) != text.npos; });
}

std::optional<std::uint16_t> portFrom(std::string_view text) {
  // More than five characters can never be a port, so "052966" is refused even though its value
  // would fit.
  if (text.empty() || text.size() > 5) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  // The digits were checked above, so the conversion cannot fail; leading zeros are accepted, and
  // "00080" gives 80.
  std::from_chars(text.data(), text.data() + text.size(), value);
  // Port 0 is refused, and five digits can still reach 99999.
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// An IPv6 address in text form, with an optional "%zone" ("fe80::1%eth0").
bool isIPv6Literal(std::string_view text) {
  const std::size_t percent = text.find('%');
  // Without a '%', substr(0, npos) keeps the whole text; the zone is only checked for being
  // non-empty, and inet_pton sees the address alone.
  const std::string address(text.substr(0, percent));
  if (percent != text.npos && percent + 1 == text.size()) return false;  // an empty zone
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

}  // namespace

// Strips one piece at a time from each end until whiteSpaceAt finds none, so mixed runs such as a
// tab followed by a wide space go too.
std::string trimmedText(std::string_view text) {
  while (std::size_t n = whiteSpaceAt(text, false)) text.remove_prefix(n);
  while (std::size_t n = whiteSpaceAt(text, true)) text.remove_suffix(n);
  return std::string(text);
}

std::optional<net::HostPortEndpoint> parseManualAddress(std::string_view typed,
                                                        std::uint16_t defaultPort) {
  const std::string text = trimmedText(typed);
  // Inner blanks are refused after trimming, so " phone.local " passes while "phone .local" fails.
  if (text.empty() || hasBlankOrControl(text)) return std::nullopt;
  std::string_view rest = text;

  if (rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == rest.npos) return std::nullopt;
    // For "[fe80::1%eth0]:52966", close is 13, so host is "fe80::1%eth0" and after is ":52966".
    const std::string_view host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!isIPv6Literal(host)) return std::nullopt;
    if (after.empty()) return net::HostPortEndpoint{std::string(host), defaultPort};
    if (after.front() != ':') return std::nullopt;
    const auto port = portFrom(after.substr(1));
    if (!port) return std::nullopt;
    return net::HostPortEndpoint{std::string(host), *port};
  }

  // Brackets are only allowed around the whole host, so stray ones anywhere else are refused.
  if (rest.find_first_of("[]") != rest.npos) return std::nullopt;
  const std::size_t colons = std::count(rest.begin(), rest.end(), ':');
  // No colon: a name or IPv4 address, taken as it stands with defaultPort.
  if (colons == 0) return net::HostPortEndpoint{std::string(rest), defaultPort};
  // Two or more colons: an IPv6 address without brackets, which leaves no room for a port.
  if (colons > 1) {
    if (!isIPv6Literal(rest)) return std::nullopt;
    return net::HostPortEndpoint{std::string(rest), defaultPort};
  }
  const std::size_t colon = rest.find(':');
  const std::string_view host = rest.substr(0, colon);
  const auto port = portFrom(rest.substr(colon + 1));
  if (host.empty() || !port) return std::nullopt;
  return net::HostPortEndpoint{std::string(host), *port};
}

}  // namespace orvanta
