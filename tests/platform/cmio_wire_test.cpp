// The transport's message codec: every message survives a round trip, and nothing but exactly
// one well-formed message decodes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/cmio/pictures.h"
#include "platform/cmio/wire.h"

using namespace orvanta;
using namespace orvanta::cmio;

namespace {

// Returns one value of each wire message kind, with fields set away from their defaults so that a
// codec which dropped or swapped a field would fail the equality check after decoding.
std::vector<wire::Message> everyKind() {
  wire::Welcome welcome;
  welcome.device = 0x1230;
  welcome.deviceUID = "7C4A1100-9CBE-4B62-8C1F-4A5CB2A1C0DE";
  welcome.name = "Orvanta Camera";
  // The first stream lists two formats and the second lists none, so both a filled and an empty
  // format list are encoded.
  welcome.streams.push_back(wire::StreamInfo{
      0x1231,
      makeUUID(),
      "Orvanta.Video",
      StreamDirection::source,
      {wire::FormatInfo{1280, 720, media::kPixelFormatBGRA, media::MediaTime::make(1, 30),
                        media::MediaTime::make(1, 30)},
       wire::FormatInfo{720, 720, media::kPixelFormatBGRA, media::MediaTime::make(1, 30),
                        media::MediaTime::make(1, 30)}}});
  welcome.streams.push_back(
      wire::StreamInfo{0x1232, makeUUID(), "Orvanta.Video.Sink", StreamDirection::sink, {}});

  wire::Request get;
  get.requestId = 7;
  get.op = wire::RequestOp::getProperties;
  get.object = 0x1231;
  get.keys = {Property::streamActiveFormatIndex, Property::streamFrameDuration};
  wire::Request set;
  set.requestId = 8;
  set.op = wire::RequestOp::setProperties;
  set.object = 0x1231;
  // The three values are a negative integer, a media time and a string, so each of these value
  // kinds, and a negative sign, pass through the codec.
  set.values = {{Property::streamActiveFormatIndex, std::int64_t(-1)},
                {Property::streamFrameDuration, media::MediaTime::make(1, 30)},
                {Property::deviceModel, std::string("Orvanta Virtual Camera")}};
  wire::Request start;
  start.requestId = 9;
  start.op = wire::RequestOp::startStream;
  start.object = 0x1232;
  // A reply with a non-ok status and one property value.
  wire::Reply reply{8, Status::notPermitted, {{Property::streamSinkBufferQueueSize, 3}}};

  // The id has its high 32 bits set, so an encoding that kept only the low 32 bits would decode it
  // as 1 and fail the round trip.
  wire::PictureRef picture{0xFFFF'FFFF'0000'0001ull, true, 1920, 1080, 7680,
                           media::kPixelFormatBGRA};
  wire::SinkBuffer sink{0x1232,
                        5,
                        6,
                        1,
                        picture,
                        media::MediaTime::make(123456789, 1'000'000'000),
                        media::MediaTime::make(1, 30)};
  // The sink message was built with the flag set; clearing it now gives the frame a reference
  // without a descriptor, so both flag values are encoded.
  picture.carriesDescriptor = false;
  // An invalid media time must also survive the round trip.
  wire::Frame frame{0x1231, 0, 987654321ull, picture, media::MediaTime::invalid()};
  return {welcome,
          get,
          set,
          start,
          reply,
          wire::ConsumeRequest{0x1232, 77},
          sink,
          frame,
          wire::ScheduledOutput{0x1232, 6, 555},
          wire::Release{42},
          wire::Forget{43}};
}

// Each message must encode within kMaxMessage bytes and decode back equal; message.index() names
// the variant alternative when a check fails.
TEST(CmioWire, EveryMessageSurvivesARoundTrip) {
  for (const auto& message : everyKind()) {
    auto bytes = wire::encode(message);
    ASSERT_LE(bytes.size(), wire::kMaxMessage);
    auto back = wire::decode(bytes);
    ASSERT_TRUE(back) << "type " << message.index();
    EXPECT_EQ(*back, message) << "type " << message.index();
  }
}

// Each proper prefix must be refused, from the empty one at n = 0 up to one byte short, and so
// must a copy with one extra zero byte; the decoder only accepts a buffer that ends exactly where
// the message ends.
TEST(CmioWire, OnlyExactlyOneWellFormedMessageDecodes) {
  for (const auto& message : everyKind()) {
    auto bytes = wire::encode(message);
    // Every shorter prefix is a truncated message.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_FALSE(wire::decode(std::span(bytes.data(), n)))
          << "type " << message.index() << " cut at " << n;
    }
    // Trailing bytes are not ignored.
    bytes.push_back(0);
    EXPECT_FALSE(wire::decode(bytes)) << "type " << message.index();
  }
}

// Each case starts from a valid encoding and changes one field, so only the decoder's range checks
// can cause the refusal.
TEST(CmioWire, RefusesFieldsOutsideTheirRange) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // Writes v little-endian into the four bytes starting at `at`; for example, 99 at offset 0 sets
  // bytes 0 to 3 to 99, 0, 0, 0. The vector is taken by value, so the source encoding stays
  // unchanged for the other cases.
  auto withU32At = [](std::vector<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
    return b;
  };
  wire::Request set;
  set.requestId = 1;
  set.op = wire::RequestOp::setProperties;
  set.object = 5;
  set.values = {{Property::streamActiveFormatIndex, std::int64_t(2)}};
  auto setBytes = wire::encode(set);
  // type(4) id(4) op(1) object(4) count(1) key(4) kind(1) value(8)
  auto wrongKind = setBytes;
  // Offset 4+4+1+4+1+4 = 18 is the kind byte of the first value, after the type, request id, op,
  // object, count and key.
  wrongKind[4 + 4 + 1 + 4 + 1 + 4] = 2;  // a string where an integer belongs
  auto frameBytes = wire::encode(wire::Frame{1, 0, 0, wire::PictureRef{}, {}});
  auto badFlag = frameBytes;
  // Offset 4+4+4+8+8 = 28 is where this frame encoding keeps the flag, and 2 is outside its range.
  badFlag[4 + 4 + 4 + 8 + 8] = 2;  // carries-descriptor flag is 0 or 1
  auto replyBytes = wire::encode(wire::Reply{1, Status::ok, {}});

  // The two type cases overwrite the leading four type bytes; the unknown property case writes 999
  // over the key at offset 14.
  const Case cases[] = {
      {"unknown type", withU32At(wire::encode(wire::Release{1}), 0, 99)},
      {"type 0", withU32At(wire::encode(wire::Release{1}), 0, 0)},
      {"unknown property", withU32At(setBytes, 4 + 4 + 1 + 4 + 1, 999)},
      {"property of the wrong kind", wrongKind},
      {"unknown request op",
       [&] {
         auto b = setBytes;
         // Byte 8 is the op byte, right after the type and the request id; 9 is used as an op the
         // decoder must refuse.
         b[8] = 9;
         return b;
       }()},
      {"picture flag out of range", badFlag},
      {"unknown status", withU32At(replyBytes, 8, 12345)},
      {"oversized packet", std::vector<std::uint8_t>(wire::kMaxMessage + 1, 0)},
  };
  for (const auto& c : cases) EXPECT_FALSE(wire::decode(c.bytes)) << c.what;
}

TEST(CmioPictures, SenderAndReceiverAgreeOnRememberedIds) {
  // The sender hands out ids and forgets the least recently sent one that the receiver no
  // longer holds; the receiver mirrors it exactly and never holds more than the limit.
  SentPictures sent;
  ReceivedPictures received;
  std::vector<media::PixelBufferPtr> buffers;
  // Five more buffers than kMaxKnownBuffers make the remembered set overflow, so the forget path
  // runs.
  for (std::size_t i = 0; i < wire::kMaxKnownBuffers + 5; ++i) {
    buffers.push_back(media::PixelBuffer::create(4, 4));
  }
  // Mirrors one transfer: ask the sender for a plan; apply any forget on both sides before
  // resolving; send a read-only descriptor only when the plan asks for one; record the buffer as
  // sent only if the receiver mapped it.
  auto deliver = [&](const media::PixelBufferPtr& b) -> media::PixelBufferPtr {
    auto plan = sent.plan(*b);
    if (!plan) return nullptr;
    if (plan->forget) {
      EXPECT_TRUE(received.forget(*plan->forget));
      sent.forgotten(*plan->forget);
    }
    std::vector<UniqueFd> fds;
    if (plan->sendDescriptor) fds.push_back(wire::reopenReadOnly(b->fd()));
    auto mapped = received.resolve(pictureRef(*b, plan->sendDescriptor), fds);
    if (mapped) sent.sent(b);
    return mapped;
  };
  for (const auto& b : buffers) {
    ASSERT_TRUE(deliver(b));
    media::PixelBufferPtr dropped;
    // Releasing right after delivery marks the id as no longer held by the receiver, which makes
    // it eligible to be forgotten by a later plan.
    ASSERT_TRUE(sent.release(b->id(), dropped));
    EXPECT_LE(received.size(), wire::kMaxKnownBuffers);
  }
  // A recent one is referred to by id: same mapping, no descriptor.
  auto plan = sent.plan(*buffers.back());
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->sendDescriptor);

  // With every remembered id still held by the receiver, nothing new can be sent.
  SentPictures full;
  // `full` remembers the first kMaxKnownBuffers buffers and none of them is released.
  for (std::size_t i = 0; i < wire::kMaxKnownBuffers; ++i) full.sent(buffers[i]);
  EXPECT_FALSE(full.plan(*buffers.back()));
  media::PixelBufferPtr dropped;
  EXPECT_FALSE(full.release(buffers.back()->id(), dropped));  // never sent
  // Releasing buffers[3] returns that buffer through `dropped` and frees its slot, so the next
  // plan names its id to forget.
  EXPECT_TRUE(full.release(buffers[3]->id(), dropped));
  EXPECT_EQ(dropped, buffers[3]);
  ASSERT_TRUE(full.plan(*buffers.back()));
  EXPECT_EQ(full.plan(*buffers.back())->forget, buffers[3]->id());
}

TEST(CmioPictures, ReceiverRefusesBrokenReferences) {
  auto b = media::PixelBuffer::create(8, 8);
  auto ref = pictureRef(*b, true);
  struct Case {
    const char* what;
    wire::PictureRef ref;
    int descriptors;  // -1: an unsealed memfd
  };
  auto shifted = [&](auto change) {
    auto r = ref;
    change(r);
    return r;
  };
  const Case cases[] = {
      {"descriptor missing", ref, 0},
      {"two descriptors", ref, 2},
      {"unsealed memfd", ref, -1},
      {"taller than the memory", shifted([](auto& r) { r.height = 9; }), 1},
      {"rows shorter than the width", shifted([](auto& r) { r.bytesPerRow = 16; }), 1},
      {"not BGRA", shifted([](auto& r) { r.pixelFormat = 0x34323076; }), 1},
      {"unknown id without descriptor", shifted([](auto& r) { r.carriesDescriptor = false; }), 0},
  };
  for (const auto& c : cases) {
    // A fresh receiver for each case keeps ids remembered by earlier cases from affecting the
    // result.
    ReceivedPictures received;
    std::vector<UniqueFd> fds;
    if (c.descriptors == -1) {
      // The memfd is sized like the real buffer but carries no seals, so only the missing seals
      // can cause the refusal.
      int fd = memfd_create("unsealed", MFD_CLOEXEC);
      ASSERT_EQ(ftruncate(fd, off_t(b->dataSize())), 0);
      fds.emplace_back(fd);
    }
    for (int i = 0; i < c.descriptors; ++i) fds.push_back(wire::reopenReadOnly(b->fd()));
    EXPECT_FALSE(received.resolve(c.ref, fds)) << c.what;
  }
  // Known id, other geometry.
  ReceivedPictures received;
  std::vector<UniqueFd> fds;
  fds.push_back(wire::reopenReadOnly(b->fd()));
  ASSERT_TRUE(received.resolve(ref, fds));
  auto again = ref;
  again.carriesDescriptor = false;
  EXPECT_TRUE(received.resolve(again, fds));
  // The remembered mapping was made for width 8, so a reference to the same id with width 4 no
  // longer matches.
  again.width = 4;
  EXPECT_FALSE(received.resolve(again, fds));
  // A known id sent with a descriptor again.
  fds.push_back(wire::reopenReadOnly(b->fd()));
  EXPECT_FALSE(received.resolve(ref, fds));
  // Forgetting an id that was never resolved is refused.
  EXPECT_FALSE(received.forget(12345));
}

}  // namespace
