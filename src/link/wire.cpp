#include "link/wire.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace orvanta {

namespace {

constexpr std::size_t kCodeTableSize = 32;

// Indexed by wire code minus 1.
constexpr std::array<std::optional<MessageType>, kCodeTableSize> kTypesByCode = [] {
  std::array<std::optional<MessageType>, kCodeTableSize> table{};
  for (MessageType type : {
           MessageType::hello,
           MessageType::videoConfig,
           MessageType::videoData,
           MessageType::audioConfig,
           MessageType::audioData,
           MessageType::streamInfo,
           MessageType::audioLevel,
           MessageType::authChallenge,
           MessageType::authResult,
           MessageType::cmdSwitchCamera,
           MessageType::cmdStop,
           MessageType::cmdSelectDevice,
           MessageType::cmdSetQuality,
           MessageType::cmdSetCenterStage,
           MessageType::cmdSetAspect,
           MessageType::cmdSetFaceBlur,
           MessageType::cmdSetVoiceStyle,
           MessageType::cmdSetAvatar,
           MessageType::cmdSetMuted,
           MessageType::cmdSetMirror,
           MessageType::cmdSetAvatarCustomization,
           MessageType::cmdSetAudioQuality,
           MessageType::cmdAuthResponse,
       }) {
    table[rawValue(type) - 1] = type;
  }
  return table;
}();

std::uint32_t readBigEndian32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// Buffers at least this large are given back once they are no longer needed, so that one large
// frame does not keep its memory for the decoder's whole life.
constexpr std::size_t kKeptCapacity = 1024 * 1024;

// Cuts the complete frames at the front of `data` into `result`; returns how many bytes are used
// up (all of them after a wrong magic or an oversized length).
std::size_t cutFrames(std::span<const std::uint8_t> data, FrameDecoder::Result& result) {
  std::size_t offset = 0;
  while (data.size() - offset >= Wire::headerSize) {
    const std::uint8_t* header = data.data() + offset;
    if (!std::equal(Wire::magic.begin(), Wire::magic.end(), header)) return data.size();
    const std::uint32_t length = readBigEndian32(header + 8);
    if (length > Wire::maxPayloadLength) {
      result.protocolError = true;
      return data.size();
    }
    const std::size_t frameSize = Wire::headerSize + length;
    if (data.size() - offset < frameSize) break;
    if (std::optional<MessageType> type = messageTypeFromRaw(header[5])) {
      const std::uint8_t* payload = header + Wire::headerSize;
      result.frames.push_back(Frame{*type, std::vector<std::uint8_t>(payload, payload + length)});
    }
    offset += frameSize;
  }
  return offset;
}

}  // namespace

std::optional<MessageType> messageTypeFromRaw(std::uint8_t code) {
  if (code == 0 || code > kCodeTableSize) return std::nullopt;
  return kTypesByCode[code - 1];
}

std::vector<std::uint8_t> Wire::encode(MessageType type, std::span<const std::uint8_t> payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    std::fputs("Wire::encode: payload longer than 4 GiB\n", stderr);
    std::abort();
  }
  std::vector<std::uint8_t> frame;
  frame.reserve(headerSize + payload.size());
  frame.insert(frame.end(), magic.begin(), magic.end());
  frame.push_back(version);
  frame.push_back(rawValue(type));
  frame.push_back(0);
  frame.push_back(0);
  const auto length = bigEndianBytes(static_cast<std::uint32_t>(payload.size()));
  frame.insert(frame.end(), length.begin(), length.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

FrameDecoder::Result FrameDecoder::append(std::span<const std::uint8_t> bytes) {
  Result result;
  if (buffer_.empty()) {
    // Cut straight from the received bytes; only an incomplete tail is kept.
    const std::size_t used = cutFrames(bytes, result);
    buffer_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
  } else {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    const std::size_t used = cutFrames(buffer_, result);
    // One move per call at most: the tail that is left is the start of one incomplete frame.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used));
  }
  if (buffer_.capacity() >= kKeptCapacity && buffer_.size() < buffer_.capacity() / 4) {
    buffer_.shrink_to_fit();
  }
  return result;
}

void FrameDecoder::reset() {
  buffer_.clear();
  if (buffer_.capacity() >= kKeptCapacity) buffer_.shrink_to_fit();
}

}  // namespace orvanta
