// The phone's side of the link framing, written apart from the app's so that a mistake in one
// cannot hide in both: frames of a 12-byte header ("PVXQ", version 1, the message code, two
// zero bytes, the payload length as four big-endian bytes) and the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvanta::phone {

// Message codes as they travel.
namespace code {
inline constexpr std::uint8_t hello = 1;
inline constexpr std::uint8_t videoConfig = 2;
inline constexpr std::uint8_t videoData = 3;
inline constexpr std::uint8_t audioConfig = 4;
inline constexpr std::uint8_t audioData = 5;
inline constexpr std::uint8_t streamInfo = 6;
inline constexpr std::uint8_t audioLevel = 7;
inline constexpr std::uint8_t authChallenge = 8;
inline constexpr std::uint8_t authResult = 9;
inline constexpr std::uint8_t cmdSwitchCamera = 16;
inline constexpr std::uint8_t cmdStop = 17;
inline constexpr std::uint8_t cmdSelectDevice = 18;
inline constexpr std::uint8_t cmdSetQuality = 19;
inline constexpr std::uint8_t cmdSetCenterStage = 20;
inline constexpr std::uint8_t cmdSetAspect = 21;
inline constexpr std::uint8_t cmdSetFaceBlur = 22;
inline constexpr std::uint8_t cmdSetVoiceStyle = 23;
inline constexpr std::uint8_t cmdSetAvatar = 24;
inline constexpr std::uint8_t cmdSetMuted = 25;
inline constexpr std::uint8_t cmdSetMirror = 26;
inline constexpr std::uint8_t cmdSetAvatarCustomization = 27;
inline constexpr std::uint8_t cmdSetAudioQuality = 28;
inline constexpr std::uint8_t cmdAuthResponse = 32;
}  // namespace code

// The message's name ("cmdSetQuality"), or nothing for a code that names no message.
std::optional<std::string_view> messageName(std::uint8_t code);

inline constexpr std::size_t kHeaderSize = 12;

// One frame: header and payload.
std::vector<std::uint8_t> encodeFrame(std::uint8_t code, std::span<const std::uint8_t> payload);
// Only the header of a frame announcing `length` payload bytes.
std::vector<std::uint8_t> encodeHeader(std::uint8_t code, std::uint32_t length);

struct Message {
  std::uint8_t code = 0;
  std::vector<std::uint8_t> payload;
};

// Cuts the Mac's byte stream into messages. The Mac's messages are small: a frame announcing
// more than `maxPayload` bytes, or a header without the magic, is a broken stream.
class MessageReader {
 public:
  explicit MessageReader(std::size_t maxPayload = 1 << 20) : maxPayload_(maxPayload) {}

  // Takes received bytes; false once the stream is broken (the connection should end).
  bool feed(std::span<const std::uint8_t> bytes);
  // The next whole message, in stream order.
  std::optional<Message> next();
  bool broken() const { return broken_; }

 private:
  std::size_t maxPayload_;
  std::vector<std::uint8_t> pending_;
  std::size_t start_ = 0;
  bool broken_ = false;
};

}  // namespace orvanta::phone
