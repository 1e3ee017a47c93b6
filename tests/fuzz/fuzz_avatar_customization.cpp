// Decodes the input as an avatar look; a look that decodes must encode to JSON that decodes to
// an equal look.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "link/avatar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto look = orvanta::AvatarCustomization::decode(text);
  if (!look) return 0;
  const auto json = look->encode();
  if (!json) {
    std::fprintf(stderr, "a decoded look does not encode\n");
    std::abort();
  }
  const auto again = orvanta::AvatarCustomization::decode(*json);
  if (!again || *again != *look) {
    std::fprintf(stderr, "look does not survive encode and decode: %s\n", json->c_str());
    std::abort();
  }
  return 0;
}
