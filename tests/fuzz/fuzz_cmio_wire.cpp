// Decodes the input as one camera transport packet, as the extension and its clients read what
// the other side sent. The encoding of a decoded message fits a packet, decodes to an equal
// message and is the same whichever spelling of it came in (property lists may come in any
// order, and their encoding is sorted).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "platform/cmio/wire.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "camera transport message: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::cmio::wire;
  const std::span<const std::uint8_t> packet(data, size);
  const auto message = decode(packet);
  if (!message) return 0;
  (void)carriesDescriptor(*message);
  const std::vector<std::uint8_t> bytes = encode(*message);
  if (bytes.size() > kMaxMessage) fail("a decoded message encodes beyond the packet limit");
  const auto again = decode(bytes);
  if (!again || *again != *message) fail("a decoded message does not survive encode and decode");
  if (encode(*again) != bytes) fail("a message encodes differently after a round trip");
  return 0;
}
