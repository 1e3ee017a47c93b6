// Names as the camera's log lines print a list of them: ["a", "b"], with quotes and backslashes
// inside a name escaped.
#pragma once

#include <string>
#include <vector>

namespace orvanta {

inline std::string listText(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += '"';
    for (char c : names[i]) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  return text + "]";
}

}  // namespace orvanta
