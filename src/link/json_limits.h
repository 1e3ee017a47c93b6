// Limits for every JSON text that comes from the phone (streamInfo and the avatar look inside
// it). A real record is a few hundred bytes, three containers deep; the limits stand far above
// that, and keep a hostile text from costing the main queue seconds and the process gigabytes:
// the DOM parser spends memory on every open container and more time than the text's length
// suggests. The depth is checked before parsing, in one pass that allocates nothing.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvanta {

struct JsonLimits {
  JsonLimits() = delete;

  // The most bytes one JSON text may have.
  static constexpr std::size_t maxBytes = 256 * 1024;
  // The most containers (arrays and objects) one JSON text may nest.
  static constexpr std::size_t maxDepth = 64;
};

enum class JsonLimitBreach { none, size, depth };

// Which limit `text` breaks, if any. Brackets inside strings do not count; the scan follows the
// JSON string rules (a backslash escapes the next character), so for any text the depth it finds
// is at least the depth that a parser reaches before it accepts or rejects the text.
JsonLimitBreach checkJsonLimits(std::string_view text);

// "size" or "depth" (and "none").
std::string_view describe(JsonLimitBreach breach);

}  // namespace orvanta
