/*
 * Turns messages into frames and a received byte stream back into messages. encodeFrame puts the
 * header from encodeHeader before the payload. MessageReader keeps received bytes in pending_
 * through feed, and next parses them from the offset start_, returning one message per call. The
 * buffer is compacted only when no whole message is left. Once broken_ is set, feed and next
 * refuse every later call, so a caller should call next repeatedly after each feed until it
 * returns nothing.
 */
#include "phone/phone_wire.h"

#include <array>

namespace orvanta::phone {

std::optional<std::string_view> messageName(std::uint8_t value) {
  // A linear scan over these pairs; a code left out of this table yields nothing even if namespace
  // code defines it.
  static constexpr std::array<std::pair<std::uint8_t, std::string_view>, 23> names{{
      {code::hello, "hello"},
      {code::videoConfig, "videoConfig"},
      {code::videoData, "videoData"},
      {code::audioConfig, "audioConfig"},
      {code::audioData, "audioData"},
      {code::streamInfo, "streamInfo"},
      {code::audioLevel, "audioLevel"},
      {code::authChallenge, "authChallenge"},
      {code::authResult, "authResult"},
      {code::cmdSwitchCamera, "cmdSwitchCamera"},
      {code::cmdStop, "cmdStop"},
      {code::cmdSelectDevice, "cmdSelectDevice"},
      {code::cmdSetQuality, "cmdSetQuality"},
      {code::cmdSetCenterStage, "cmdSetCenterStage"},
      {code::cmdSetAspect, "cmdSetAspect"},
      {code::cmdSetFaceBlur, "cmdSetFaceBlur"},
      {code::cmdSetVoiceStyle, "cmdSetVoiceStyle"},
      {code::cmdSetAvatar, "cmdSetAvatar"},
      {code::cmdSetMuted, "cmdSetMuted"},
      {code::cmdSetMirror, "cmdSetMirror"},
      {code::cmdSetAvatarCustomization, "cmdSetAvatarCustomization"},
      {code::cmdSetAudioQuality, "cmdSetAudioQuality"},
      {code::cmdAuthResponse, "cmdAuthResponse"},
  }};
  for (const auto& [c, name] : names) {
    if (c == value) return name;
  }
  return std::nullopt;
}

// The length goes most significant byte first, so 300 payload bytes give 0, 0, 1, 44 as the last
// four header bytes.
std::vector<std::uint8_t> encodeHeader(std::uint8_t code, std::uint32_t length) {
  return {'P',
          'V',
          'X',
          'Q',
          1,
          code,
          0,
          0,
          static_cast<std::uint8_t>((length >> 24) & 0xFF),
          static_cast<std::uint8_t>((length >> 16) & 0xFF),
          static_cast<std::uint8_t>((length >> 8) & 0xFF),
          static_cast<std::uint8_t>(length & 0xFF)};
}

std::vector<std::uint8_t> encodeFrame(std::uint8_t code, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + payload.size());
  auto header = encodeHeader(code, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool MessageReader::feed(std::span<const std::uint8_t> bytes) {
  if (broken_) return false;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  return true;
}

std::optional<Message> MessageReader::next() {
  if (broken_) return std::nullopt;
  for (;;) {
    // start_ is the first byte not yet returned, so only the bytes after it count.
    std::size_t available = pending_.size() - start_;
    if (available < kHeaderSize) break;
    const std::uint8_t* h = pending_.data() + start_;
    // Only the magic is checked; the version byte and the two bytes after the code are ignored.
    if (h[0] != 'P' || h[1] != 'V' || h[2] != 'X' || h[3] != 'Q') {
      broken_ = true;
      return std::nullopt;
    }
    std::size_t length = (std::size_t{h[8]} << 24) | (std::size_t{h[9]} << 16) |
                         (std::size_t{h[10]} << 8) | std::size_t{h[11]};
    // Checked before the payload arrives, so an oversized announcement breaks the stream without
    // buffering its bytes first.
    if (length > maxPayload_) {
      broken_ = true;
      return std::nullopt;
    }
    // An incomplete frame leaves start_ where it is, so the next call reads the same header again.
    if (available < kHeaderSize + length) break;
    Message message;
    message.code = h[5];
    message.payload.assign(h + kHeaderSize, h + kHeaderSize + length);
    // Consumed bytes are only skipped here, not erased, so a run of next calls does not shift the
    // buffer each time.
    start_ += kHeaderSize + length;
    return message;
  }
  // Compact once everything before start_ is used.
  if (start_ > 0) {
    // Reached only when no whole message remains, so the unread bytes of a partial frame move to
    // the front.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return std::nullopt;
}

}  // namespace orvanta::phone
