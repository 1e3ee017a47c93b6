/*
 * Turns the protocol messages declared in the header into little-endian packet bytes and back, and
 * moves those packets over a Unix socket with at most one passed descriptor per send. encode
 * visits the Message variant with Encoder, which writes a u32 type tag and then the fields through
 * Writer. decode reads the tag and hands a Reader to decodeBody, whose field order must mirror
 * Encoder's exactly. Reader never throws: a short read, a bad length or an out-of-range value sets
 * a failure flag that stays set. decode then accepts a message only if that flag is still clear
 * and every byte was consumed.
 */
#include "platform/cmio/wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/peer_credentials.h"

namespace orvanta::cmio::wire {

namespace {

// Appends fixed-width integers least significant byte first; i32 and i64 are written as their
// two's-complement bit pattern, so -1 as i32 becomes ff ff ff ff.
class Writer {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void i32(std::int32_t v) { put(std::uint32_t(v), 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void i64(std::int64_t v) { put(std::uint64_t(v), 8); }
  // Strings longer than kMaxString are cut rather than rejected, so the length always fits both
  // the u16 prefix and the reader's limit; a 300-byte name goes out as 256 bytes with length 256.
  void str(std::string_view s) {
    if (s.size() > kMaxString) s = s.substr(0, kMaxString);
    u16(std::uint16_t(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
  }
  // A MediaTime takes 12 bytes: the 64-bit value, then the 32-bit timescale, the same order
  // Reader::time reads them.
  void time(const media::MediaTime& t) {
    i64(t.value);
    i32(t.timescale);
  }
  // Moves the buffer out, leaving the Writer empty; encode calls it once per message.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  void put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(std::uint8_t(v >> (8 * i)));
  }
  std::vector<std::uint8_t> bytes_;
};

// Reads fields in order; any read past the end marks the whole message bad.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  // True only when nothing failed and every byte was consumed; decode relies on this to reject
  // trailing bytes.
  bool atEnd() const { return ok_ && pos_ == bytes_.size(); }
  std::uint8_t u8() { return std::uint8_t(get(1)); }
  std::uint16_t u16() { return std::uint16_t(get(2)); }
  std::uint32_t u32() { return std::uint32_t(get(4)); }
  std::int32_t i32() { return std::int32_t(std::uint32_t(get(4))); }
  std::uint64_t u64() { return get(8); }
  std::int64_t i64() { return std::int64_t(get(8)); }
  // The u16 length comes first; a length above kMaxString or beyond the remaining bytes fails the
  // reader and yields an empty string.
  std::string str() {
    std::size_t n = u16();
    if (!ok_ || n > kMaxString || bytes_.size() - pos_ < n) {
      ok_ = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return s;
  }
  media::MediaTime time() {
    media::MediaTime t;
    t.value = i64();
    t.timescale = i32();
    return t;
  }
  // Lets callers mark value errors, such as an out-of-range enum byte, so they share the rejection
  // path of short reads.
  void fail() { ok_ = false; }

 private:
  // Assembles n bytes little-endian: bytes 01 02 read as u16 give 0x0201, 513. The bound is
  // checked as a subtraction so pos_ + n cannot overflow; once ok_ is false every later read
  // returns 0 and pos_ stops moving.
  std::uint64_t get(int n) {
    if (!ok_ || bytes_.size() - pos_ < std::size_t(n)) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t(bytes_[pos_ + i]) << (8 * i);
    pos_ += std::size_t(n);
    return v;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Fixed 25-byte layout: id 8, flag 1, width 4, height 4, bytes per row 4, pixel format 4;
// getPicture reads the same order.
void putPicture(Writer& w, const PictureRef& p) {
  w.u64(p.bufferId);
  w.u8(p.carriesDescriptor ? 1 : 0);
  w.i32(p.width);
  w.i32(p.height);
  w.u32(p.bytesPerRow);
  w.u32(p.pixelFormat);
}

PictureRef getPicture(Reader& r) {
  PictureRef p;
  p.bufferId = r.u64();
  std::uint8_t flag = r.u8();
  // Only 0 and 1 are valid flag bytes; anything else fails the message rather than being read as
  // true.
  if (flag > 1) r.fail();
  p.carriesDescriptor = flag == 1;
  p.width = r.i32();
  p.height = r.i32();
  p.bytesPerRow = r.u32();
  p.pixelFormat = r.u32();
  return p;
}

// At most kMaxProperties keys go out, counted in one byte; with 20 keys only the first 16 are
// written and the count says 16.
void putKeys(Writer& w, const PropertySet& keys) {
  std::size_t n = std::min(keys.size(), kMaxProperties);
  w.u8(std::uint8_t(n));
  for (std::size_t i = 0; i < n; ++i) w.u32(std::uint32_t(keys[i]));
}

// Keys outside 1..kLastProperty fail the reader, so a nullopt here always comes with ok() false.
std::optional<Property> getKey(Reader& r) {
  std::uint32_t k = r.u32();
  if (k < 1 || k > kLastProperty) {
    r.fail();
    return std::nullopt;
  }
  return Property(k);
}

// A count above kMaxProperties fails before any key is read; the loop also stops at the first bad
// key because getKey has failed the reader.
PropertySet getKeys(Reader& r) {
  PropertySet keys;
  std::size_t n = r.u8();
  if (n > kMaxProperties) r.fail();
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    if (auto k = getKey(r)) keys.push_back(*k);
  }
  return keys;
}

// Each entry is key u32, kind u8, payload, in the map's iteration order. The kind is the variant
// index, and getValues reads kind 0 as i64, 1 as MediaTime and 2 as string, so the index order has
// to match.
void putValues(Writer& w, const PropertyState& values) {
  std::size_t n = std::min(values.size(), kMaxProperties);
  w.u8(std::uint8_t(n));
  std::size_t i = 0;
  for (const auto& [key, value] : values) {
    // i++ compares before incrementing, so with n = 16 the seventeenth entry breaks out.
    if (i++ == n) break;
    w.u32(std::uint32_t(key));
    w.u8(std::uint8_t(value.index()));
    if (auto v = std::get_if<std::int64_t>(&value)) w.i64(*v);
    if (auto v = std::get_if<media::MediaTime>(&value)) w.time(*v);
    if (auto v = std::get_if<std::string>(&value)) w.str(*v);
  }
}

// Each kind must equal propertyKind of its key; a mismatch or bad key fails the reader and stops
// the loop. A key repeated in one packet is stored once, keeping its last value.
PropertyState getValues(Reader& r) {
  PropertyState values;
  std::size_t n = r.u8();
  if (n > kMaxProperties) r.fail();
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    auto key = getKey(r);
    int kind = r.u8();
    if (!key || kind != propertyKind(*key)) {
      r.fail();
      break;
    }
    if (kind == 0) values[*key] = r.i64();
    if (kind == 1) values[*key] = r.time();
    if (kind == 2) values[*key] = r.str();
  }
  return values;
}

// Each overload writes the type tag and then the fields in exactly the order the matching case of
// decodeBody reads them; changing one side alone breaks decoding.
struct Encoder {
  Writer& w;
  void operator()(const Welcome& m) {
    w.u32(std::uint32_t(MessageType::welcome));
    w.u32(m.version);
    w.u32(m.device);
    w.str(m.deviceUID);
    w.str(m.name);
    // Stream and format lists are capped at kMaxStreams and kMaxFormats, the same limits
    // decodeBody rejects above.
    std::size_t ns = std::min(m.streams.size(), kMaxStreams);
    w.u8(std::uint8_t(ns));
    for (std::size_t i = 0; i < ns; ++i) {
      const auto& s = m.streams[i];
      w.u32(s.object);
      w.str(s.streamID);
      w.str(s.name);
      w.u8(std::uint8_t(s.direction));
      std::size_t nf = std::min(s.formats.size(), kMaxFormats);
      w.u8(std::uint8_t(nf));
      for (std::size_t j = 0; j < nf; ++j) {
        const auto& f = s.formats[j];
        w.i32(f.width);
        w.i32(f.height);
        w.u32(f.pixelFormat);
        w.time(f.minFrameDuration);
        w.time(f.maxFrameDuration);
      }
    }
  }
  void operator()(const Request& m) {
    w.u32(std::uint32_t(MessageType::request));
    w.u32(m.requestId);
    w.u8(std::uint8_t(m.op));
    w.u32(m.object);
    // Only getProperties carries keys and only setProperties carries values; start and stop
    // requests end after the object.
    if (m.op == RequestOp::getProperties) putKeys(w, m.keys);
    if (m.op == RequestOp::setProperties) putValues(w, m.values);
  }
  void operator()(const Reply& m) {
    w.u32(std::uint32_t(MessageType::reply));
    w.u32(m.requestId);
    w.i32(statusCode(m.status));
    // A reply always ends with a values list, written as a zero count when empty.
    putValues(w, m.values);
  }
  void operator()(const ConsumeRequest& m) {
    w.u32(std::uint32_t(MessageType::consumeRequest));
    w.u32(m.stream);
    w.u64(m.requestSeq);
  }
  void operator()(const SinkBuffer& m) {
    w.u32(std::uint32_t(MessageType::sinkBuffer));
    w.u32(m.stream);
    w.u64(m.requestSeq);
    w.u64(m.sequenceNumber);
    w.u32(m.discontinuity);
    putPicture(w, m.picture);
    w.time(m.presentationTime);
    w.time(m.duration);
  }
  void operator()(const Frame& m) {
    w.u32(std::uint32_t(MessageType::frame));
    w.u32(m.stream);
    w.u32(m.discontinuity);
    w.u64(m.hostTimeNanos);
    putPicture(w, m.picture);
    w.time(m.duration);
  }
  void operator()(const ScheduledOutput& m) {
    w.u32(std::uint32_t(MessageType::scheduledOutput));
    w.u32(m.stream);
    w.u64(m.sequenceNumber);
    w.u64(m.hostTimeNanos);
  }
  void operator()(const Release& m) {
    w.u32(std::uint32_t(MessageType::release));
    w.u64(m.bufferId);
  }
  void operator()(const Forget& m) {
    w.u32(std::uint32_t(MessageType::forget));
    w.u64(m.bufferId);
  }
};

// Only the codes listed here are accepted; decodeBody fails a reply with any other code, so a new
// Status must also be added to this list.
bool knownStatus(std::int32_t code) {
  for (Status s : {Status::ok, Status::badObject, Status::illegalOperation, Status::notPermitted,
                   Status::refused, Status::disconnected, Status::timedOut}) {
    if (statusCode(s) == code) return true;
  }
  return false;
}

// Returns a message even after the reader has failed, holding whatever partial fields were read;
// decode discards it because atEnd is then false. Loops check r.ok(), so a rejected count stops
// reading at once.
std::optional<Message> decodeBody(MessageType type, Reader& r) {
  switch (type) {
    case MessageType::welcome: {
      Welcome m;
      m.version = r.u32();
      m.device = r.u32();
      m.deviceUID = r.str();
      m.name = r.str();
      std::size_t ns = r.u8();
      if (ns > kMaxStreams) r.fail();
      for (std::size_t i = 0; i < ns && r.ok(); ++i) {
        StreamInfo s;
        s.object = r.u32();
        s.streamID = r.str();
        s.name = r.str();
        std::uint8_t dir = r.u8();
        // Only 0 and 1 are accepted as directions before the byte is cast to StreamDirection.
        if (dir > 1) r.fail();
        s.direction = StreamDirection(dir);
        std::size_t nf = r.u8();
        if (nf > kMaxFormats) r.fail();
        for (std::size_t j = 0; j < nf && r.ok(); ++j) {
          FormatInfo f;
          f.width = r.i32();
          f.height = r.i32();
          f.pixelFormat = r.u32();
          f.minFrameDuration = r.time();
          f.maxFrameDuration = r.time();
          s.formats.push_back(f);
        }
        m.streams.push_back(std::move(s));
      }
      return m;
    }
    case MessageType::request: {
      Request m;
      m.requestId = r.u32();
      std::uint8_t op = r.u8();
      // The op byte must be 1 to 4; an out-of-range op fails the reader and the message is then
      // rejected by decode.
      if (op < 1 || op > 4) r.fail();
      m.op = RequestOp(op);
      m.object = r.u32();
      if (m.op == RequestOp::getProperties) m.keys = getKeys(r);
      if (m.op == RequestOp::setProperties) m.values = getValues(r);
      return m;
    }
    case MessageType::reply: {
      Reply m;
      m.requestId = r.u32();
      std::int32_t code = r.i32();
      if (!knownStatus(code)) r.fail();
      m.status = Status(code);
      m.values = getValues(r);
      return m;
    }
    case MessageType::consumeRequest: {
      ConsumeRequest m;
      m.stream = r.u32();
      m.requestSeq = r.u64();
      return m;
    }
    case MessageType::sinkBuffer: {
      SinkBuffer m;
      m.stream = r.u32();
      m.requestSeq = r.u64();
      m.sequenceNumber = r.u64();
      m.discontinuity = r.u32();
      m.picture = getPicture(r);
      m.presentationTime = r.time();
      m.duration = r.time();
      return m;
    }
    case MessageType::frame: {
      Frame m;
      m.stream = r.u32();
      m.discontinuity = r.u32();
      m.hostTimeNanos = r.u64();
      m.picture = getPicture(r);
      m.duration = r.time();
      return m;
    }
    case MessageType::scheduledOutput: {
      ScheduledOutput m;
      m.stream = r.u32();
      m.sequenceNumber = r.u64();
      m.hostTimeNanos = r.u64();
      return m;
    }
    case MessageType::release:
      return Release{r.u64()};
    case MessageType::forget:
      return Forget{r.u64()};
  }
  // Reached only for a type value with no case above; decode already limits the tag to 1..9.
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> encode(const Message& message) {
  Writer w;
  std::visit(Encoder{w}, message);
  return w.take();
}

// Rejects oversize packets before parsing, then requires a known type tag, a successful body and
// no leftover bytes: a release packet is exactly 12 bytes (tag 4 plus id 8), so a 13-byte one
// decodes to nothing.
std::optional<Message> decode(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxMessage) return std::nullopt;
  Reader r(packet);
  std::uint32_t type = r.u32();
  if (!r.ok() || type < 1 || type > std::uint32_t(MessageType::forget)) return std::nullopt;
  auto message = decodeBody(MessageType(type), r);
  if (!message || !r.atEnd()) return std::nullopt;
  return message;
}

// Only sinkBuffer and frame hold pictures; every other type reports false.
bool carriesDescriptor(const Message& message) {
  if (auto m = std::get_if<SinkBuffer>(&message)) return m->picture.carriesDescriptor;
  if (auto m = std::get_if<Frame>(&message)) return m->picture.carriesDescriptor;
  return false;
}

// Reads into a buffer one byte larger than kMaxMessage, so an oversized packet shows up as
// MSG_TRUNC or as n above the limit. Received descriptors are wrapped in UniqueFd before any
// checks, so they are owned even when the packet is then rejected; MSG_CMSG_CLOEXEC marks them
// close-on-exec as they arrive.
ReceiveResult receivePacket(int socket, Packet& out) {
  out.bytes.assign(kMaxMessage + 1, 0);
  out.descriptors.clear();
  // Room for a few descriptors: a well-behaved peer sends at most one per packet, and anything
  // beyond what fits here is reported as truncated control data.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  iovec iov{out.bytes.data(), out.bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = ::recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // EINTR was retried above; would-block means no packet is waiting, and any other error is
  // treated as a closed connection.
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReceiveResult::wouldBlock;
    return ReceiveResult::closed;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      // The payload length after the header gives the count: a record carrying one int yields 1.
      std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        out.descriptors.emplace_back(fd);
      }
    }
  }
  // A zero-length read with no descriptors is the peer's orderly shutdown; a zero-length packet
  // that brought descriptors goes on to the checks below.
  if (n == 0 && out.descriptors.empty()) return ReceiveResult::closed;
  // Truncated data or truncated control (more descriptors than the four that fit) makes the packet
  // malformed; clearing the list drops the descriptors that did arrive.
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || std::size_t(n) > kMaxMessage) {
    out.descriptors.clear();
    return ReceiveResult::malformed;
  }
  out.bytes.resize(std::size_t(n));
  return ReceiveResult::packet;
}

// A non-negative descriptor is attached as a single SCM_RIGHTS record; MSG_NOSIGNAL turns a send
// to a closed peer into failed instead of SIGPIPE.
SendResult sendPacket(int socket, std::span<const std::uint8_t> bytes, int descriptor,
                      int waitMillis) {
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  // The control buffer is zeroed before CMSG_FIRSTHDR fills it, and msg_control stays unset when
  // no descriptor is passed.
  if (descriptor >= 0) {
    std::memset(control, 0, sizeof(control));
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &descriptor, sizeof(int));
  }
  // EINTR from sendmsg or poll retries from the top. A full socket with waitMillis > 0 waits once
  // with poll and then tries exactly one more send; with waitMillis <= 0 it returns wouldBlock at
  // once.
  for (;;) {
    ssize_t n = ::sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return SendResult::sent;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SendResult::failed;
    if (waitMillis <= 0) return SendResult::wouldBlock;
    pollfd p{socket, POLLOUT, 0};
    int r = ::poll(&p, 1, waitMillis);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return SendResult::wouldBlock;
    // POLLERR or POLLHUP means the socket cannot take data any more, so it fails without another
    // send.
    if ((p.revents & (POLLERR | POLLHUP)) != 0) return SendResult::failed;
    waitMillis = 0;  // one more try after the wait, then give up
    ssize_t again = ::sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (again >= 0) return SendResult::sent;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? SendResult::wouldBlock : SendResult::failed;
  }
}

// Opening the /proc/self/fd link with O_RDONLY gives a new open file description with its own
// read-only access mode, independent of how the original was opened. EINTR is retried, and any
// other failure yields a UniqueFd holding -1.
UniqueFd reopenReadOnly(int descriptor) {
  std::string path = "/proc/self/fd/" + std::to_string(descriptor);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// False when the credentials cannot be read, as well as when the peer's uid differs from this
// process's effective uid.
bool peerIsSameUser(int socket) {
  const auto cred = peerCredentials(socket);
  return cred && cred->uid == ::geteuid();
}

}  // namespace orvanta::cmio::wire
