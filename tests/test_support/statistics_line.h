// The decoder's statistics line ("key=value" items separated by spaces) as a table.
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace orvanta::test {

// key -> value ("连续同帧=3/最大5" gives "连续同帧" -> "3/最大5"); an item without "=" is a key
// with an empty value.
inline std::map<std::string, std::string> statisticsFields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  std::string item;
  while (in >> item) {
    const auto eq = item.find('=');
    out[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
  }
  return out;
}

}  // namespace orvanta::test
