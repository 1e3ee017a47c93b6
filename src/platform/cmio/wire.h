// The camera device transport: how an extension process publishes its device and how clients
// (the app writing pictures, programs reading them) talk to it.
//
// Registry and publication
//   The registry folder is $ORVANTA_CMIO_DIR, else $XDG_RUNTIME_DIR/orvanta/cmio; the extension
//   creates it with mode 0700 and refuses a folder that is a symbolic link or belongs to another
//   user. A device with unique identifier U is published as the SOCK_SEQPACKET Unix socket
//   "U.sock" in that folder. The extension first takes an exclusive flock on "U.lock" (kept for
//   the life of the process, never deleted): a second extension for the same device fails to
//   publish, and a socket file left by a dead one is replaced. Listing devices means connecting
//   to every "*.sock" of the folder; a socket nobody listens on is skipped.
//
// Peers
//   Each connection is one client of the device. Both ends read SO_PEERCRED and hang up on a
//   peer of another user id. The extension serves at most kMaxClients at once. A client that
//   has made no request a few seconds after it connected (the service's idle timeout) is hung
//   up on; a client that connects while every place is taken takes the place of the
//   longest-connected one that has made no request yet, and is hung up on when there is none.
//   An extension out of descriptors leaves new connections waiting in the backlog, tries again
//   after a short rest or as soon as a client leaves, and serves its other clients meanwhile.
//
// Messages
//   One message per packet, little-endian, starting with a u32 type. Strings are a u16 length
//   and that many bytes (at most kMaxString). A packet longer than kMaxMessage, a message whose
//   length does not match its fields, an unknown type, a message that the receiving side does
//   not expect, or descriptors attached to a message that carries none are protocol errors.
//
//   type  name             sender     fields
//   1     welcome          extension  version, device object, device uid, name, streams (object,
//                                     stream uid, name, direction, formats (width, height, pixel
//                                     format, min and max frame duration))
//   2     request          client     request id, op (1 get properties: keys; 2 set properties:
//                                     values; 3 start stream; 4 stop stream), object
//   3     reply            extension  request id, status, property values
//   4     consumeRequest   extension  sink stream object, request sequence number
//   5     sinkBuffer       client     sink stream object, request sequence number, the sample's
//                                     sequence number, discontinuity flags, picture,
//                                     presentation time, duration
//   6     frame            extension  source stream object, discontinuity flags, host time in
//                                     nanoseconds, picture, duration
//   7     scheduledOutput  extension  sink stream object, sample sequence number, host time
//   8     release          both       buffer id: one reference to a picture the receiver was
//                                     given by the other side is returned
//   9     forget           both       buffer id: the sender will not refer to that id again
//
//   The extension sends welcome first, once the provider source has accepted the client (one it
//   refuses is hung up on); the client sends nothing before it has read it. Replies come in
//   request order. A sink stream belongs to the client that started it until that client
//   stops it or disconnects; another client's start meanwhile is answered with notPermitted
//   and changes nothing. A consume request goes only to a client that has started that sink
//   stream,
//   at most four wait per client and stream, and scheduledOutput is skipped when the client's
//   socket is full. Properties travel as (key, kind, value) with kinds integer, time and
//   string; a key and kind that do not belong together are a protocol error.
//
// Pictures
//   A picture is (buffer id, carries descriptor, width, height, bytes per row, pixel format). The
//   id is the sender's own PixelBuffer::id. The first time a connection sees an id, the message
//   carries the memfd as SCM_RIGHTS; later messages refer to the id alone. Each side remembers
//   at most kMaxKnownBuffers ids per connection: the sender decides which ones (least recently
//   sent first, never one the receiver still holds) and sends "forget" before reusing a place,
//   so both sides always agree. The receiver maps the memfd read-only after PixelBuffer::adopt
//   has checked its seals (no shrink, no grow) and its size against width, height and bytes per
//   row; a later reference must repeat the same geometry. Pixel format is always 'BGRA'.
//
//   Every picture message gives the receiver one reference. When the receiver lets go of it, it
//   sends "release" for the id; the sender keeps the buffer (and so its pool keeps it out of
//   reuse) until every reference it handed out has come back. A buffer passed straight from the
//   writer through the extension to readers therefore returns to the writer's pool only when
//   the extension and every reader are done with it.
//
//   A reader never gets a writable mapping. Every descriptor is sent as a fresh read-only open
//   of /proc/self/fd/N, so mmap(PROT_WRITE, MAP_SHARED) and mprotect to write fail on it. That
//   alone would not stop a reader from opening /proc/<its pid>/fd/M for writing again (the memfd
//   inode is mode 0777); F_SEAL_WRITE would, but it cannot be set while the writer's own
//   mapping is writable, and a pooled buffer is written again for every frame. Buffers made by
//   PixelBuffer::create and pools carry F_SEAL_FUTURE_WRITE instead: the creator's existing
//   mapping stays writable, and nobody, root included, can make a new writable one.
//
// What each side checks, and what happens
//   The extension drops (hangs up on) a client that breaks the protocol: malformed or
//   unexpected messages, a picture whose descriptor is missing, extra, unsealed, too small or
//   not 'BGRA', a known id with another geometry, more than kMaxKnownBuffers remembered ids,
//   "release" for an id it holds no reference to, "forget" for an id it does not know, a
//   sinkBuffer answering a request it never made, more than kMaxPendingRequests requests
//   waiting, or a socket too full to take a control message. Other clients are not affected.
//   A request on an object the device does not have is answered with badObject.
//   A client that disconnects (or is dropped) counts as stopping every stream it started: the
//   stream sources are told in start order, then its waiting consume requests fail with
//   clientGone, then the provider source hears of the disconnection.
//   A sinkBuffer that answers a request which was already failed (the client stopped its
//   stream meanwhile) is accepted and released at once.
//   Frames to a reader that holds kMaxFramesPerReader pictures unreleased, or whose socket is
//   full, are skipped for that reader only.
//   The client hangs up on an extension that breaks the protocol or speaks as another user;
//   every waiting request then fails with Status::disconnected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/cmio/types.h"
#include "platform/unique_fd.h"

namespace orvanta::cmio::wire {

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::size_t kMaxMessage = 4096;
inline constexpr std::size_t kMaxString = 256;
inline constexpr std::size_t kMaxStreams = 8;
inline constexpr std::size_t kMaxFormats = 16;
inline constexpr std::size_t kMaxProperties = 16;
inline constexpr std::size_t kMaxKnownBuffers = 24;
inline constexpr std::size_t kMaxPendingRequests = 16;
inline constexpr std::size_t kMaxFramesPerReader = 4;
inline constexpr std::size_t kMaxClients = 64;

enum class MessageType : std::uint32_t {
  welcome = 1,
  request = 2,
  reply = 3,
  consumeRequest = 4,
  sinkBuffer = 5,
  frame = 6,
  scheduledOutput = 7,
  release = 8,
  forget = 9,
};

enum class RequestOp : std::uint8_t {
  getProperties = 1,
  setProperties = 2,
  startStream = 3,
  stopStream = 4,
};

struct PictureRef {
  std::uint64_t bufferId = 0;
  bool carriesDescriptor = false;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t bytesPerRow = 0;
  std::uint32_t pixelFormat = 0;
  friend bool operator==(const PictureRef&, const PictureRef&) = default;
};

struct FormatInfo {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t pixelFormat = 0;
  media::MediaTime minFrameDuration;
  media::MediaTime maxFrameDuration;
  friend bool operator==(const FormatInfo&, const FormatInfo&) = default;
};

struct StreamInfo {
  ObjectID object = 0;
  std::string streamID;
  std::string name;
  StreamDirection direction = StreamDirection::source;
  std::vector<FormatInfo> formats;
  friend bool operator==(const StreamInfo&, const StreamInfo&) = default;
};

struct Welcome {
  std::uint32_t version = kProtocolVersion;
  ObjectID device = 0;
  std::string deviceUID;
  std::string name;
  std::vector<StreamInfo> streams;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct Request {
  std::uint32_t requestId = 0;
  RequestOp op = RequestOp::getProperties;
  ObjectID object = 0;
  PropertySet keys;      // getProperties
  PropertyState values;  // setProperties
  friend bool operator==(const Request&, const Request&) = default;
};

struct Reply {
  std::uint32_t requestId = 0;
  Status status = Status::ok;
  PropertyState values;
  friend bool operator==(const Reply&, const Reply&) = default;
};

struct ConsumeRequest {
  ObjectID stream = 0;
  std::uint64_t requestSeq = 0;
  friend bool operator==(const ConsumeRequest&, const ConsumeRequest&) = default;
};

struct SinkBuffer {
  ObjectID stream = 0;
  std::uint64_t requestSeq = 0;
  std::uint64_t sequenceNumber = 0;
  std::uint32_t discontinuity = 0;
  PictureRef picture;
  media::MediaTime presentationTime;
  media::MediaTime duration;
  friend bool operator==(const SinkBuffer&, const SinkBuffer&) = default;
};

struct Frame {
  ObjectID stream = 0;
  std::uint32_t discontinuity = 0;
  std::uint64_t hostTimeNanos = 0;
  PictureRef picture;
  media::MediaTime duration;
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct ScheduledOutput {
  ObjectID stream = 0;
  std::uint64_t sequenceNumber = 0;
  std::uint64_t hostTimeNanos = 0;
  friend bool operator==(const ScheduledOutput&, const ScheduledOutput&) = default;
};

struct Release {
  std::uint64_t bufferId = 0;
  friend bool operator==(const Release&, const Release&) = default;
};

struct Forget {
  std::uint64_t bufferId = 0;
  friend bool operator==(const Forget&, const Forget&) = default;
};

using Message = std::variant<Welcome, Request, Reply, ConsumeRequest, SinkBuffer, Frame,
                             ScheduledOutput, Release, Forget>;

// The bytes of one packet. Strings and lists longer than the limits above are cut to them.
std::vector<std::uint8_t> encode(const Message& message);
// The message in one packet; nothing when the packet is not exactly one well-formed message.
std::optional<Message> decode(std::span<const std::uint8_t> packet);

// Whether a message of this kind carries a descriptor with it.
bool carriesDescriptor(const Message& message);

struct Packet {
  std::vector<std::uint8_t> bytes;
  std::vector<UniqueFd> descriptors;
};

enum class ReceiveResult { packet, wouldBlock, closed, malformed };
// Takes one packet without waiting. malformed: the packet or its descriptors did not fit (any
// descriptors that came are closed).
ReceiveResult receivePacket(int socket, Packet& out);

enum class SendResult { sent, wouldBlock, failed };
// Sends one packet, with one descriptor when `descriptor` is not -1. Never raises SIGPIPE.
// waitMillis > 0: waits that long for room in the socket when it is full.
SendResult sendPacket(int socket, std::span<const std::uint8_t> bytes, int descriptor,
                      int waitMillis);

// A new read-only open of the descriptor's file (through /proc/self/fd); invalid on failure.
UniqueFd reopenReadOnly(int descriptor);

// The peer's user id is the caller's effective user id.
bool peerIsSameUser(int socket);

}  // namespace orvanta::cmio::wire
