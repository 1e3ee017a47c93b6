// Decodes the input as a phone state record; a record that decodes must encode to JSON that
// decodes to an equal record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "link/stream_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto state = orvanta::StreamState::decode(text);
  if (!state) return 0;
  // The derived readers take any raw value.
  (void)state->qualityValue();
  (void)state->aspectValue();
  (void)state->audioQualityValue();
  (void)state->blurStrengthValue();
  (void)state->voiceStyleValue();
  (void)state->avatarCharacterValue();
  (void)state->selectedDevice();
  const auto again = orvanta::StreamState::decode(state->encode());
  if (!again || *again != *state) {
    std::fprintf(stderr, "state does not survive encode and decode: %s\n", state->encode().c_str());
    std::abort();
  }
  return 0;
}
