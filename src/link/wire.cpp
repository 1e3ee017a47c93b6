/*
 * Builds outgoing frames and cuts incoming bytes into frames. While no partial frame is held,
 * append takes whole frames straight from the received span through cutFrames. When a frame spans
 * calls it gathers the header, then the payload, in the decoder's own buffers, and returns to the
 * direct path once that frame completes. Byte 5 of a header is the type code and bytes 8 to 11 the
 * length.
 */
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

// Cuts the complete frames at the front of `data` into `result`; returns how many bytes are used
// up (all of them after a wrong magic or an oversized length).
std::size_t cutFrames(std::span<const std::uint8_t> data, FrameDecoder::Result& result) {
  std::size_t offset = 0;
  while (data.size() - offset >= Wire::headerSize) {
    const std::uint8_t* header = data.data() + offset;
    // A wrong magic drops the rest of the data without flagging a protocol error, unlike an
    // oversized length.
    if (!std::equal(Wire::magic.begin(), Wire::magic.end(), header)) return data.size();
    const std::uint32_t length = readBigEndian32(header + 8);
    if (length > Wire::maxPayloadLength) {
      result.protocolError = true;
      return data.size();
    }
    const std::size_t frameSize = Wire::headerSize + length;
    // An incomplete frame stops the loop at its start: for 30 bytes holding one 22-byte frame and
    // 8 bytes of the next header, 22 is returned and append buffers the last 8.
    if (data.size() - offset < frameSize) break;
    // A frame with an unknown code is skipped, but its bytes are still consumed.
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
  // Code 0 would index before the table, so it is refused along with codes past 32.
  if (code == 0 || code > kCodeTableSize) return std::nullopt;
  return kTypesByCode[code - 1];
}

std::vector<std::uint8_t> Wire::encode(MessageType type, std::span<const std::uint8_t> payload) {
  // The length field holds only 32 bits, so a larger payload cannot be framed and the process
  // aborts instead.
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
  while (!bytes.empty()) {
    if (headerFill_ == 0) {
      // Whole frames are cut straight from the received bytes; only an incomplete one is kept.
      bytes = bytes.subspan(cutFrames(bytes, result));
      if (bytes.empty()) break;
    }
    if (headerFill_ < Wire::headerSize) {
      const std::size_t take = std::min(Wire::headerSize - headerFill_, bytes.size());
      std::copy_n(bytes.begin(), take, header_.begin() + static_cast<std::ptrdiff_t>(headerFill_));
      headerFill_ += take;
      bytes = bytes.subspan(take);
      if (headerFill_ < Wire::headerSize) break;
      // The magic is checked once the header is complete; a mismatch drops the rest of this call's
      // bytes without reporting a protocol error.
      if (!std::equal(Wire::magic.begin(), Wire::magic.end(), header_.begin())) {
        // Lost its way: everything else that came with it goes too.
        reset();
        break;
      }
      const std::uint32_t length = readBigEndian32(header_.data() + 8);
      if (length > Wire::maxPayloadLength) {
        result.protocolError = true;
        reset();
        break;
      }
      payload_.reserve(length);
    }
    // Read again on every pass because a payload may resume in a later call whose header was
    // completed earlier; a zero-length frame completes here with take 0.
    const std::size_t length = readBigEndian32(header_.data() + 8);
    const std::size_t take = std::min(length - payload_.size(), bytes.size());
    payload_.insert(payload_.end(), bytes.begin(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (payload_.size() < length) break;
    if (std::optional<MessageType> type = messageTypeFromRaw(header_[5])) {
      result.frames.push_back(Frame{*type, std::move(payload_)});
    }
    // Cleared after the move, which leaves the vector unspecified; headerFill_ 0 sends the next
    // pass back to the direct path.
    payload_ = {};
    headerFill_ = 0;
  }
  return result;
}

void FrameDecoder::reset() {
  headerFill_ = 0;
  payload_ = {};
}

}  // namespace orvanta
