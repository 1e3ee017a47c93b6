// The framing of the phone link: every message in either direction is one frame of a 12-byte
// header ("PVXQ", version 1, the message type's code, two reserved bytes, the payload length as
// four big-endian bytes) followed by the payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvanta {

enum class MessageType : std::uint8_t {
  hello = 1,
  videoConfig = 2,
  videoData = 3,
  audioConfig = 4,
  audioData = 5,
  streamInfo = 6,
  audioLevel = 7,
  authChallenge = 8,
  authResult = 9,
  cmdSwitchCamera = 16,
  cmdStop = 17,
  cmdSelectDevice = 18,
  cmdSetQuality = 19,
  cmdSetCenterStage = 20,
  cmdSetAspect = 21,
  cmdSetFaceBlur = 22,
  cmdSetVoiceStyle = 23,
  cmdSetAvatar = 24,
  cmdSetMuted = 25,
  cmdSetMirror = 26,
  cmdSetAvatarCustomization = 27,
  cmdSetAudioQuality = 28,
  cmdAuthResponse = 32,
};

// The message type of a wire code, or nothing for a code that names none (0, 10 to 15, 29 to 31,
// 33 and above).
std::optional<MessageType> messageTypeFromRaw(std::uint8_t code);
// The wire code of a message type.
constexpr std::uint8_t rawValue(MessageType type) { return static_cast<std::uint8_t>(type); }

// The four bytes of a 32-bit value, most significant first.
constexpr std::array<std::uint8_t, 4> bigEndianBytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

struct Frame {
  MessageType type;
  std::vector<std::uint8_t> payload;

  bool operator==(const Frame&) const = default;
};

struct Wire {
  Wire() = delete;

  // The TCP port of a phone given by name or address.
  static constexpr std::uint16_t port = 52966;
  // The DNS-SD service type that phones announce.
  static constexpr std::string_view serviceType = "_orvanta._tcp";
  static constexpr std::array<std::uint8_t, 4> magic = {'P', 'V', 'X', 'Q'};
  static constexpr std::uint8_t version = 1;
  static constexpr std::size_t headerSize = 12;
  // The largest payload a received frame may announce (64 MiB); a longer one is a protocol
  // error.
  static constexpr std::uint32_t maxPayloadLength = 64u * 1024u * 1024u;

  // The bytes of one frame carrying `payload`.
  static std::vector<std::uint8_t> encode(MessageType type, std::span<const std::uint8_t> payload);
};

// Cuts a received byte stream into frames. Bytes of an incomplete frame wait in the decoder for
// the next call. A header without the magic empties the decoder (the stream has lost its way;
// nothing is searched for), a frame with an unknown type code is skipped, and a frame that
// announces more than Wire::maxPayloadLength bytes is a protocol error: the decoder empties
// itself and reports it so that the owner can end the connection.
//
// A frame that spans calls is gathered in a payload buffer with room for its announced length
// (address space only: pages come into use as the bytes arrive), so that a large frame costs
// its own size once, neither a doubling buffer nor a copy: the finished payload moves out.
class FrameDecoder {
 public:
  struct Result {
    // The frames that became complete, in stream order.
    std::vector<Frame> frames;
    // The stream announced an oversized frame; the buffered bytes were dropped.
    bool protocolError = false;
  };

  Result append(std::span<const std::uint8_t> bytes);
  // Drops every buffered byte; called whenever a new connection starts so that bytes of an
  // earlier connection never mix with the new stream.
  void reset();
  // The number of bytes waiting for the rest of their frame.
  std::size_t bufferedBytes() const { return headerFill_ + payload_.size(); }

 private:
  // The frame under way: its header as far as it came, then its payload.
  std::array<std::uint8_t, Wire::headerSize> header_{};
  std::size_t headerFill_ = 0;
  std::vector<std::uint8_t> payload_;
};

}  // namespace orvanta
