// The address typed into the connection panel: trimmed, split into host and port, and refused
// when malformed, before anything reaches the resolver.
#include "app/manual_address.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

TEST(ManualAddress, TypedAddressesGiveAHostAndAPortOrNothing) {
  using HP = net::HostPortEndpoint;
  struct Case {
    const char* typed;
    std::optional<HP> address;
  };
  const Case cases[] = {
      // Names and IPv4 addresses, with or without a port, blanks around them.
      {"phone.local", HP{"phone.local", 52966}},
      {"  192.168.1.20\n", HP{"192.168.1.20", 52966}},
      {"\u00A0192.168.1.20:5000\u3000", HP{"192.168.1.20", 5000}},
      {"phone:1", HP{"phone", 1}},
      {"phone:65535", HP{"phone", 65535}},
      {"phone:00080", HP{"phone", 80}},
      // IPv6: bare (no port), bracketed with or without a port, with a zone.
      {"fe80::1", HP{"fe80::1", 52966}},
      {"fe80::1%eth0", HP{"fe80::1%eth0", 52966}},
      {"[::1]", HP{"::1", 52966}},
      {"[2001:db8::7]:6000", HP{"2001:db8::7", 6000}},
      {"[fe80::1%eth0]:6000", HP{"fe80::1%eth0", 6000}},
      // Malformed.
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"phone:", std::nullopt},
      {":5000", std::nullopt},
      {"phone:0", std::nullopt},
      {"phone:65536", std::nullopt},
      {"phone:123456", std::nullopt},
      {"phone:+80", std::nullopt},
      {"phone:8o", std::nullopt},
      {"two words", std::nullopt},
      {"tab\there", std::nullopt},
      {"nul\x01", std::nullopt},
      {"wide\u2003space", std::nullopt},
      {"http://phone/", std::nullopt},
      {"[fe80::1", std::nullopt},
      {"[]", std::nullopt},
      {"[]:80", std::nullopt},
      {"[phone]:80", std::nullopt},
      {"[::1]80", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1]:0", std::nullopt},
      {"ph[one", std::nullopt},
      {":::", std::nullopt},
      {"1:2:3", std::nullopt},
      {"fe80::1%", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseManualAddress(c.typed, 52966), c.address) << '"' << c.typed << '"';
  }
}

TEST(ManualAddress, TrimmingTakesUnicodeBlanksFromBothEndsOnly) {
  EXPECT_EQ(trimmedText(" \t\r\n a b \u2029\u00A0"), "a b");
  EXPECT_EQ(trimmedText("\u3000"), "");
  EXPECT_EQ(trimmedText("x"), "x");
}

}  // namespace
}  // namespace orvanta
