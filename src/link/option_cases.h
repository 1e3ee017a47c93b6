// Helpers shared by the option types of the link. Every option type is a small class over an
// unscoped enumeration whose enumerators are the cases in declaration order (so a case's
// enumerator value is its position); it lists its cases (allCases) and gives its raw value,
// a byte or a string.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

namespace orvanta::detail {

// The case whose raw value equals `raw`, or nothing.
template <typename T, std::size_t N, typename Raw>
constexpr std::optional<T> caseWithRaw(const std::array<T, N>& cases, const Raw& raw) {
  for (const T& option : cases) {
    if (option.rawValue() == raw) return option;
  }
  return std::nullopt;
}

}  // namespace orvanta::detail
