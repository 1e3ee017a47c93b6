#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanta::test {

// `piece` written `times` times over: the long and hostile names of the text-bounding tests.
inline std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace orvanta::test
