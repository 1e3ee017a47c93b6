/*
 * Scans a JSON text once, without allocating, to tell whether it is too long or nests too deeply
 * before any parser sees it. describe turns the outcome into a short word.
 */
#include "link/json_limits.h"

namespace orvanta {

JsonLimitBreach checkJsonLimits(std::string_view text) {
  // Length is checked first, so an oversized text is rejected without being scanned.
  if (text.size() > JsonLimits::maxBytes) return JsonLimitBreach::size;
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped, so \" inside a string does not end it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // Depth is counted at each opening bracket, so 65 nested '[' fail at the 65th.
        if (++depth > JsonLimits::maxDepth) return JsonLimitBreach::depth;
        break;
      case ']':
      case '}':
        // A stray closing bracket makes the text invalid; the parser says so.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return JsonLimitBreach::none;
}

std::string_view describe(JsonLimitBreach breach) {
  switch (breach) {
    case JsonLimitBreach::none:
      return "none";
    case JsonLimitBreach::size:
      return "size";
    case JsonLimitBreach::depth:
      return "depth";
  }
  // This is reached only for a value outside the enumerators.
  return "none";
}

}  // namespace orvanta
