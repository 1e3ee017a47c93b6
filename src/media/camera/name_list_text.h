// Names as the camera's log lines print a list of them: ["a", "b"], with quotes and backslashes
// inside a name escaped, and control characters written as escapes (\n, \r, \t, \0, \u{1B}), so
// that a name, which may come from the network, never breaks a log line in two. Each name is
// bounded first (support/bounded_text.h), as the window bounds it.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "support/bounded_text.h"

namespace orvanta {

inline std::string listText(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += '"';
    for (char c : boundedText(names[i])) {
      const auto byte = static_cast<unsigned char>(c);
      switch (c) {
        case '"':
        case '\\':
          text += '\\';
          text += c;
          break;
        case '\n':
          text += "\\n";
          break;
        case '\r':
          text += "\\r";
          break;
        case '\t':
          text += "\\t";
          break;
        case '\0':
          text += "\\0";
          break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            text += fmt::format("\\u{{{:X}}}", byte);
          } else {
            text += c;
          }
      }
    }
    text += '"';
  }
  return text + "]";
}

}  // namespace orvanta
