/*
 * Tests the wire framing: a 12-byte header of four magic bytes, a version byte, a message code,
 * two reserved bytes and a big-endian 32-bit payload length, followed by the payload. Wire::encode
 * builds one frame from a MessageType and a payload. FrameDecoder is fed arbitrary chunks through
 * append, holds partial input between calls and returns each complete frame along with a
 * protocolError flag. The tests pin its rules: unknown codes are skipped, a header without the
 * magic discards all buffered input, a length above Wire::maxPayloadLength clears the buffer and
 * reports an error, and reset discards leftovers from an earlier connection.
 */
#include "link/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvanta {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters' bytes without any terminator, for building ASCII payloads.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A frame header as a peer might write it, with a free choice of every header byte.
Bytes header(std::uint8_t code, std::uint32_t length, std::uint8_t version = 1,
             std::uint8_t reserved0 = 0, std::uint8_t reserved1 = 0) {
  // Byte 4 is the version and byte 5 the code, and bytes 6 and 7 are reserved; the defaults match
  // what Wire::encode writes, as the bare SwitchCamera frame shows.
  Bytes bytes{'P', 'V', 'X', 'Q', version, code, reserved0, reserved1};
  // The length fills bytes 8 to 11, most significant byte first.
  for (std::uint8_t b : bigEndianBytes(length)) bytes.push_back(b);
  return bytes;
}

// Takes the code as a raw byte, unlike Wire::encode, so tests can write codes that no MessageType
// names.
Bytes rawFrame(std::uint8_t code, const Bytes& payload) {
  Bytes bytes = header(code, static_cast<std::uint32_t>(payload.size()));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(BigEndianBytes, MostSignificantByteFirst) {
  struct Case {
    std::uint32_t value;
    std::array<std::uint8_t, 4> bytes;
  };
  // 52966 is 0xCEE6, the same value as Wire::port.
  const Case cases[] = {
      {52966, {0x00, 0x00, 0xCE, 0xE6}},
      {0, {0, 0, 0, 0}},
      {0x01020304, {0x01, 0x02, 0x03, 0x04}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) EXPECT_EQ(bigEndianBytes(c.value), c.bytes) << c.value;
}

TEST(Wire, Constants) {
  EXPECT_EQ(Wire::port, 52966);
  EXPECT_EQ(Wire::serviceType, "_orvanta._tcp");
}

TEST(MessageTypeCodes, TwoRunsAndThirtyTwo) {
  int known = 0;
  for (int code = 0; code <= 255; ++code) {
    // Known codes are 1 to 9 and 16 to 28 plus 32: 9 + 13 + 1 = 23, matching the count checked
    // below. Every other byte must map to nothing, and rawValue must invert each mapping.
    const bool expected = (code >= 1 && code <= 9) || (code >= 16 && code <= 28) || code == 32;
    const auto type = messageTypeFromRaw(static_cast<std::uint8_t>(code));
    ASSERT_EQ(type.has_value(), expected) << code;
    if (type) {
      EXPECT_EQ(rawValue(*type), code);
      ++known;
    }
  }
  EXPECT_EQ(known, 23);
  EXPECT_EQ(messageTypeFromRaw(3), MessageType::videoData);
  EXPECT_EQ(messageTypeFromRaw(28), MessageType::cmdSetAudioQuality);
  EXPECT_EQ(rawValue(MessageType::cmdSetAvatarCustomization), 27);
}

TEST(WireEncode, SwitchCameraIsTheBareHeader) {
  // An empty payload gives only the header: code 0x10, which is 16, and a zero length.
  EXPECT_EQ(Wire::encode(MessageType::cmdSwitchCamera, {}),
            (Bytes{'P', 'V', 'X', 'Q', 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(WireEncode, HeaderCarriesCodeAndLengthThenPayload) {
  const Bytes password = bytesOf("s3cret");
  const Bytes frame = Wire::encode(MessageType::cmdAuthResponse, password);
  // Byte 5 is 0x20, code 32, and the length 6 sits in the last header byte before the six payload
  // bytes.
  EXPECT_EQ(frame, (Bytes{'P', 'V', 'X', 'Q', 0x01, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 's',
                          '3', 'c', 'r', 'e', 't'}));

  const Bytes big(70000, 0xAB);
  const Bytes bigFrame = Wire::encode(MessageType::audioData, big);
  ASSERT_EQ(bigFrame.size(), 12u + 70000u);
  // 70000 is 0x00011170, so the length bytes are 00 01 11 70, showing lengths above 65535 use all
  // four bytes.
  EXPECT_EQ(Bytes(bigFrame.begin() + 8, bigFrame.begin() + 12), (Bytes{0x00, 0x01, 0x11, 0x70}));
  EXPECT_EQ(Bytes(bigFrame.begin() + 12, bigFrame.end()), big);
}

TEST(FrameDecoder, DecodesWhatTheEncoderWrites) {
  const std::vector<Frame> frames = {
      {MessageType::hello, {}},
      {MessageType::videoData, {0x01, 0x00, 0x00, 0x00, 0x01, 0x65}},
      {MessageType::streamInfo, bytesOf("{\"quality\":2}")},
      {MessageType::authResult, {0x01}},
      {MessageType::cmdAuthResponse, bytesOf("pw")},
  };
  Bytes stream;
  for (const Frame& frame : frames) {
    const Bytes encoded = Wire::encode(frame.type, frame.payload);
    stream.insert(stream.end(), encoded.begin(), encoded.end());
  }
  FrameDecoder decoder;
  // All five frames, written back to back and passed in one append, come out in order with nothing
  // left buffered, including the one with an empty payload.
  const auto result = decoder.append(stream);
  EXPECT_EQ(result.frames, frames);
  EXPECT_FALSE(result.protocolError);
  EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

TEST(FrameDecoder, ByteAtATimeYieldsEachFrameOnItsLastByte) {
  const Bytes first = rawFrame(7, {0x80, 0x01, 0x40});
  const Bytes second = rawFrame(1, {});
  const Bytes third = rawFrame(6, bytesOf("{}"));
  const Bytes stream = concat({first, second, third});
  // The frames are 15, 12 and 14 bytes long, so they complete at indices 14, 26 and 40.
  const std::size_t ends[] = {first.size() - 1, first.size() + second.size() - 1,
                              stream.size() - 1};

  FrameDecoder decoder;
  std::vector<Frame> all;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    // Fed one byte per call, the decoder must hold header and payload bytes across calls and emit
    // each frame only when its final byte arrives.
    const auto result = decoder.append(std::span(&stream[i], 1));
    const bool isEnd = i == ends[0] || i == ends[1] || i == ends[2];
    ASSERT_EQ(result.frames.size(), isEnd ? 1u : 0u) << "byte " << i;
    all.insert(all.end(), result.frames.begin(), result.frames.end());
  }
  EXPECT_EQ(all, (std::vector<Frame>{{MessageType::audioLevel, {0x80, 0x01, 0x40}},
                                     {MessageType::hello, {}},
                                     {MessageType::streamInfo, bytesOf("{}")}}));
  EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

TEST(FrameDecoder, EverySplitPointGivesTheSameFrames) {
  const Bytes stream =
      concat({rawFrame(3, {0x01, 0xAA, 0xBB}), rawFrame(9, {0x00}), rawFrame(2, {0x02, 0, 1, 7})});
  FrameDecoder reference;
  const auto expected = reference.append(stream).frames;
  ASSERT_EQ(expected.size(), 3u);
  // The 44-byte stream is cut into three possibly empty pieces at every pair of points with split
  // no greater than split2, 1035 cases in all, and each must give the reference frames and leave
  // nothing buffered.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    for (std::size_t split2 = split; split2 <= stream.size(); ++split2) {
      FrameDecoder decoder;
      std::vector<Frame> frames;
      for (auto [from, to] : {std::pair{std::size_t{0}, split}, std::pair{split, split2},
                              std::pair{split2, stream.size()}}) {
        auto result = decoder.append(std::span(stream).subspan(from, to - from));
        frames.insert(frames.end(), result.frames.begin(), result.frames.end());
      }
      ASSERT_EQ(frames, expected) << "split at " << split << " and " << split2;
      ASSERT_EQ(decoder.bufferedBytes(), 0u);
    }
  }
}

TEST(FrameDecoder, VersionAndReservedBytesAreIgnored) {
  // Version 7 and reserved bytes of 0xFF do not stop the frame from decoding.
  Bytes bytes = header(6, 2, /*version=*/7, 0xFF, 0xFF);
  bytes.push_back('{');
  bytes.push_back('}');
  FrameDecoder decoder;
  EXPECT_EQ(decoder.append(bytes).frames,
            (std::vector<Frame>{{MessageType::streamInfo, bytesOf("{}")}}));
}

TEST(FrameDecoder, UnknownCodesAreSkippedAndDecodingGoesOn) {
  // Codes just outside each known run, plus 0 and 255. The unknown frame's payload is still
  // consumed by its length, so the hello frame after it decodes.
  for (std::uint8_t code : {0, 10, 15, 29, 31, 33, 255}) {
    FrameDecoder decoder;
    const auto result = decoder.append(concat({rawFrame(code, {1, 2, 3}), rawFrame(8, {})}));
    EXPECT_EQ(result.frames, (std::vector<Frame>{{MessageType::authChallenge, {}}})) << int{code};
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
  }
}

TEST(FrameDecoder, ZeroLengthGivesEmptyPayload) {
  FrameDecoder decoder;
  // With a zero length the header alone is a complete frame.
  const auto result = decoder.append(header(9, 0));
  ASSERT_EQ(result.frames.size(), 1u);
  EXPECT_EQ(result.frames[0].type, MessageType::authResult);
  EXPECT_TRUE(result.frames[0].payload.empty());
}

TEST(FrameDecoder, WrongMagicDropsEverythingBuffered) {
  const Bytes good = rawFrame(9, {1});
  const Bytes junk = bytesOf("GET / HTTP/1.1\r\n");  // 16 bytes, no magic

  FrameDecoder decoder;
  // good is 13 bytes and the junk 16. The junk's first 12 bytes form a header without the magic,
  // so everything buffered from there on is dropped, including the valid frame after it, and no
  // protocol error is reported.
  auto result = decoder.append(concat({good, junk, rawFrame(9, {0})}));
  // The good frame before the junk is returned; the junk and everything after it are gone.
  EXPECT_EQ(result.frames, (std::vector<Frame>{{MessageType::authResult, {1}}}));
  EXPECT_FALSE(result.protocolError);
  EXPECT_EQ(decoder.bufferedBytes(), 0u);

  // The decoder is back in step for a stream that starts on a frame.
  EXPECT_EQ(decoder.append(good).frames.size(), 1u);
}

TEST(FrameDecoder, ShortJunkWaitsUntilTwelveBytes) {
  const Bytes good = rawFrame(9, {1});
  FrameDecoder decoder;
  // Eleven bytes are one short of a header, so the magic cannot be judged yet and the bytes are
  // kept.
  auto result = decoder.append(concat({good, bytesOf("xxxxxxxxxxx")}));  // 11 bytes
  EXPECT_EQ(result.frames.size(), 1u);
  EXPECT_EQ(decoder.bufferedBytes(), 11u);

  // The twelfth byte completes a header without the magic: all of it is dropped, also the
  // good frame that arrived with it.
  result = decoder.append(concat({bytesOf("x"), good}));
  EXPECT_TRUE(result.frames.empty());
  EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

TEST(FrameDecoder, IncompleteFrameKeepsEveryByte) {
  const Bytes frame = rawFrame(5, Bytes(100, 0x11));
  FrameDecoder decoder;
  // The first 50 of the 112 bytes cover the header and part of the payload, and all of them are
  // held.
  EXPECT_TRUE(decoder.append(std::span(frame).first(50)).frames.empty());
  EXPECT_EQ(decoder.bufferedBytes(), 50u);
  const auto result = decoder.append(std::span(frame).subspan(50));
  ASSERT_EQ(result.frames.size(), 1u);
  EXPECT_EQ(result.frames[0].payload, Bytes(100, 0x11));
}

TEST(FrameDecoder, ResetDropsBytesOfAnEarlierConnection) {
  FrameDecoder decoder;
  // A connection ends in the middle of a frame header.
  const Bytes cut = rawFrame(3, Bytes(40, 0));
  // Seven bytes leave a header unfinished; without reset they would be joined to the next
  // connection's bytes and spoil its first header.
  decoder.append(std::span(cut).first(7));
  ASSERT_EQ(decoder.bufferedBytes(), 7u);

  decoder.reset();
  EXPECT_EQ(decoder.bufferedBytes(), 0u);
  const auto result = decoder.append(rawFrame(6, bytesOf("{}")));
  EXPECT_EQ(result.frames, (std::vector<Frame>{{MessageType::streamInfo, bytesOf("{}")}}));
}

TEST(FrameDecoder, LengthAboveCapIsAProtocolError) {
  struct Case {
    std::uint32_t length;
    bool error;
  };
  // The cap itself is legal, while anything above it is an error raised from the header alone,
  // before any payload arrives.
  const Case cases[] = {
      {Wire::maxPayloadLength, false},
      {Wire::maxPayloadLength + 1, true},
      {0x80000000u, true},
      {0xFFFFFFFFu, true},  // 4 GiB: reported at once, nothing is reserved for it
  };
  for (const Case& c : cases) {
    FrameDecoder decoder;
    const auto result =
        decoder.append(concat({rawFrame(9, {1}), header(3, c.length), Bytes(64, 0)}));
    // Frames cut before the bad header in the same call are still returned.
    EXPECT_EQ(result.frames.size(), 1u) << c.length;
    EXPECT_EQ(result.protocolError, c.error) << c.length;
    // A legal length waits for its payload with only the received bytes held.
    EXPECT_EQ(decoder.bufferedBytes(), c.error ? 0u : 12u + 64u) << c.length;
  }
}

TEST(FrameDecoder, ProtocolErrorWithBytesAlreadyBuffered) {
  FrameDecoder decoder;
  const Bytes bad = header(5, 0xFFFFFFF0u);
  // Five bytes do not yet reach the length field, so no error can be detected.
  EXPECT_FALSE(decoder.append(std::span(bad).first(5)).protocolError);
  // The other seven header bytes complete it, the length 0xFFFFFFF0 is over the cap, and the whole
  // buffer is cleared, including the five bytes held from the earlier call.
  const auto result = decoder.append(concat({std::vector(bad.begin() + 5, bad.end()), Bytes(8)}));
  EXPECT_TRUE(result.protocolError);
  EXPECT_EQ(decoder.bufferedBytes(), 0u);

  // The next stream decodes from a clean start.
  const auto next = decoder.append(rawFrame(1, {}));
  EXPECT_FALSE(next.protocolError);
  EXPECT_EQ(next.frames.size(), 1u);
}

TEST(FrameDecoder, FrameOfTheFullCapArrivesInReceiveSizedChunks) {
  // 64 MiB of payload in 256 KiB receive completions, followed by a small frame in the last
  // completion: the decoder keeps up without copying the buffer over and over.
  const std::uint32_t length = Wire::maxPayloadLength;
  const std::size_t chunk = 256 * 1024;
  const Bytes zeros(chunk, 0x5A);
  FrameDecoder decoder;
  EXPECT_TRUE(decoder.append(header(5, length)).frames.empty());
  // The loop stops while a chunk or less of payload remains. The final append then sends one more
  // full chunk, which ends the payload exactly when the cap is a whole number of chunks, followed
  // by a one-byte hello frame.
  for (std::size_t sent = 0; sent + chunk < length; sent += chunk) {
    ASSERT_TRUE(decoder.append(zeros).frames.empty());
  }
  const auto result = decoder.append(concat({zeros, rawFrame(1, {7})}));
  ASSERT_EQ(result.frames.size(), 2u);
  EXPECT_EQ(result.frames[0].type, MessageType::audioData);
  EXPECT_EQ(result.frames[0].payload.size(), length);
  // The last payload byte checks that the final chunk's data landed at the end of the frame.
  EXPECT_EQ(result.frames[0].payload.back(), 0x5A);
  EXPECT_EQ(result.frames[1], (Frame{MessageType::hello, {7}}));
  EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

TEST(FrameDecoder, ManyFramesInOneCompletion) {
  Bytes stream;
  // 10000 frames of 14 bytes each, with i stored low byte first; the last, i = 9999 = 0x270F,
  // carries 0F 27.
  for (int i = 0; i < 10000; ++i) {
    const Bytes frame =
        rawFrame(5, {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  FrameDecoder decoder;
  // Start with a partial frame buffered, so the completion goes through the buffer.
  ASSERT_TRUE(decoder.append(std::span(stream).first(5)).frames.empty());
  // The remaining 139995 bytes arrive in one call, and all 10000 frames must come back, including
  // the one begun in the earlier call.
  const auto result = decoder.append(std::span(stream).subspan(5));
  ASSERT_EQ(result.frames.size(), 10000u);
  EXPECT_EQ(result.frames[9999].payload, (Bytes{0x0F, 0x27}));
}

}  // namespace
}  // namespace orvanta
