/*
 * Maps each property to the kind of value it holds, reads typed values out of a property state,
 * and builds random identifiers in UUID text form.
 */
#include "platform/cmio/types.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <random>

namespace orvanta::cmio {

// Any property not named here, such as deviceTransportType or streamSinkEndOfData, counts as an
// integer.
int propertyKind(Property p) {
  switch (p) {
    case Property::providerManufacturer:
    case Property::deviceModel:
      return 2;
    case Property::streamFrameDuration:
      return 1;
    default:
      return 0;
  }
}

bool contains(const PropertySet& set, Property p) {
  return std::find(set.begin(), set.end(), p) != set.end();
}

// A missing property and a value of another kind both give nullopt, so callers cannot tell them
// apart.
std::optional<std::int64_t> integerValue(const PropertyState& state, Property p) {
  auto it = state.find(p);
  if (it == state.end()) return std::nullopt;
  if (auto v = std::get_if<std::int64_t>(&it->second)) return *v;
  return std::nullopt;
}

std::optional<media::MediaTime> timeValue(const PropertyState& state, Property p) {
  auto it = state.find(p);
  if (it == state.end()) return std::nullopt;
  if (auto v = std::get_if<media::MediaTime>(&it->second)) return *v;
  return std::nullopt;
}

std::optional<std::string> stringValue(const PropertyState& state, Property p) {
  auto it = state.find(p);
  if (it == state.end()) return std::nullopt;
  if (auto v = std::get_if<std::string>(&it->second)) return *v;
  return std::nullopt;
}

std::string makeUUID() {
  std::array<std::uint8_t, 16> b{};
  // A failed or short read refills all 16 bytes from std::random_device instead.
  if (getrandom(b.data(), b.size(), 0) != ssize_t(b.size())) {
    std::random_device rd;
    for (auto& x : b) x = std::uint8_t(rd());
  }
  // These masks make the 13th hex digit always 4 and the 17th one of 8, 9, A or B.
  b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);  // variant 1
  // Groups the bytes 4-2-2-2-6, giving 36 characters.
  return fmt::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
      "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

}  // namespace orvanta::cmio
