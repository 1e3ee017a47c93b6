/*
 * Connects this process to camera devices that are published as Unix seqpacket sockets in a
 * registry folder, and carries requests, replies and pictures over them. DeviceSystem scans the
 * folder for sockets, keeps one ClientConnection per socket path, and sends each call to the
 * connection whose welcome names the object. Each connection runs a receive thread. That thread
 * matches replies to waiting requests by id, hands source frames to reader slots, and answers sink
 * consume requests by pumping out samples that the app queued through SinkStreamQueue. One mutex
 * per connection guards its maps and every send. SinkStreamQueue and StreamReader hold only weak
 * references, so they refuse work or report disconnected once the connection is freed.
 */
#include "platform/cmio/client.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include "platform/cmio/pictures.h"
#include "platform/cmio/registry.h"

namespace orvanta::cmio {

namespace {
// How long open waits for the extension's first packet, which must be the welcome, before it gives
// up on the socket.
constexpr int kWelcomeWaitMillis = 2000;
// A request waits at most this long for its reply and then returns Status::timedOut; a reply that
// comes later finds no waiting_ entry and is dropped.
constexpr auto kReplyWait = std::chrono::seconds(3);
// How long a send waits for room before the extension counts as stuck.
constexpr int kSendWaitMillis = 1000;
// Consume requests one sink stream may have waiting here; the extension asks for far fewer.
constexpr std::size_t kMaxWaitingConsumes = 8;
}  // namespace

// A reader's handler and optional queue, shared by the StreamReader and the connection's readers_
// list; removal finds it by pointer equality.
struct StreamReader::Slot {
  Handler handler;
  dispatch::QueuePtr queue;
};

// One connection to one device.
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  // Returns null on every failure: a path too long, a failed connect, a peer that
  // wire::peerIsSameUser rejects, no welcome in time, a wrong version, or bad object ids.
  static std::shared_ptr<ClientConnection> open(const std::filesystem::path& path);
  ~ClientConnection() { close(); }

  const wire::Welcome& welcome() const { return welcome_; }
  bool alive() const {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // The receive thread notices a hang-up a moment later; look at the socket itself so that a
    // listing made right after the extension died no longer counts its device.
    pollfd p{socket_.get(), POLLRDHUP, 0};
    // Only a pending hang-up or error counts as dead; nothing pending, or a failed poll, leaves
    // the connection reported alive.
    return !(::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0);
  }
  void close();

  // Blocks the caller until the matching reply arrives, the connection closes, or kReplyWait
  // passes; returns the reply's own status when there is one.
  Status request(wire::Request request, wire::Reply* reply);
  Status start(ObjectID stream);
  Status stop(ObjectID stream);
  const wire::StreamInfo* streamInfo(ObjectID stream) const;

  std::shared_ptr<SinkStreamQueue> sinkQueue(ObjectID stream, int capacity);
  int queued(ObjectID stream) const;
  bool enqueue(ObjectID stream, media::SampleBufferPtr sample);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> lastScheduledOutput(ObjectID stream) const;

  // Readers: the first of a stream starts it, the last one's removal stops it.
  Status addReader(ObjectID stream, const std::shared_ptr<StreamReader::Slot>& slot);
  Status removeReader(ObjectID stream, const std::shared_ptr<StreamReader::Slot>& slot);

 private:
  // Per sink stream: items are samples the app queued (never more than capacity), requests are the
  // extension's consume sequence numbers still waiting for a picture, and pump pairs their fronts;
  // nextSequence counts buffers sent, lastOutput holds the newest ScheduledOutput, and queue is
  // weak so the SinkStreamQueue lives only while callers hold it.
  struct Sink {
    int capacity = 1;
    std::deque<media::SampleBufferPtr> items;
    std::deque<std::uint64_t> requests;
    std::uint64_t nextSequence = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> lastOutput;
    std::weak_ptr<SinkStreamQueue> queue;
  };

  // Private so that only open makes connections; every connection therefore lives in a shared_ptr,
  // which weak_from_this in deliverFrame and sinkQueue needs.
  ClientConnection() = default;
  void receiveLoop();
  // False: the extension broke the protocol.
  bool handle(wire::Message& message, std::vector<UniqueFd>& fds);
  bool deliverFrame(const wire::Frame& frame, std::vector<UniqueFd>& fds);
  // Sends what the extension asked for and the queue holds. Lock held.
  void pump(ObjectID stream, Sink& sink);
  // Lock held; false closes the connection.
  bool sendLocked(const wire::Message& message, int descriptor = -1);
  void closeLocked();
  void sendRelease(std::uint64_t id);

  UniqueFd socket_;
  wire::Welcome welcome_;
  std::thread thread_;

  mutable std::mutex mutex_;  // everything below, and every send
  std::condition_variable repliesChanged_;
  bool closed_ = false;
  // Ids start at 1 because request pre-increments; handle treats a reply id of 0 or above this
  // counter as a protocol break.
  std::uint32_t nextRequestId_ = 0;
  // An entry is nullopt while its request waits and is filled by handle when the reply comes.
  std::map<std::uint32_t, std::optional<wire::Reply>> waiting_;
  SentPictures sent_;
  ReceivedPictures received_;
  // Streams this client has asked to start; consume requests for any other stream are ignored.
  std::set<ObjectID> started_;
  std::map<ObjectID, Sink> sinks_;
  std::map<ObjectID, std::vector<std::shared_ptr<StreamReader::Slot>>> readers_;
};

std::shared_ptr<ClientConnection> ClientConnection::open(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating zero, so a path whose length reaches
  // sizeof(sun_path) is refused rather than cut short.
  if (path.string().size() >= sizeof(addr.sun_path)) return nullptr;
  std::memcpy(addr.sun_path, path.c_str(), path.string().size() + 1);
  // Non-blocking: an extension that has stopped accepting (its backlog full) makes connect
  // fail at once instead of hanging the caller. Every read and write here waits with poll.
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return nullptr;
  }
  if (!wire::peerIsSameUser(fd.get())) return nullptr;

  // The extension speaks first.
  pollfd p{fd.get(), POLLIN, 0};
  // The deadline is fixed once, so EINTR retries and wouldBlock reads do not restart the wait;
  // after 1500 ms of such wakeups, poll gets only 500 ms more.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWelcomeWaitMillis);
  wire::Packet packet;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return nullptr;
    int r = ::poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the remaining time ran out; a negative result other than EINTR is a real poll
    // failure. Either one abandons the socket.
    if (r <= 0) return nullptr;
    auto result = wire::receivePacket(fd.get(), packet);
    // Poll said readable but no whole packet was there yet; go around with the time that is left.
    if (result == wire::ReceiveResult::wouldBlock) continue;
    if (result != wire::ReceiveResult::packet) return nullptr;
    break;
  }
  auto message = wire::decode(packet.bytes);
  auto welcome = message ? std::get_if<wire::Welcome>(&*message) : nullptr;
  // The welcome must carry no descriptors, match kProtocolVersion, and name a device id above 1.
  if (!welcome || !packet.descriptors.empty() || welcome->version != wire::kProtocolVersion ||
      welcome->device <= 1) {
    return nullptr;
  }
  // The device and all stream ids must be distinct and above 1, because streamInfo and
  // connectionFor find objects by id alone; device 5 with streams 6 and 6 is refused.
  std::set<ObjectID> objects{welcome->device};
  for (const auto& s : welcome->streams) {
    if (s.object <= 1 || !objects.insert(s.object).second) return nullptr;
  }

  // Plain new, because make_shared cannot reach the private constructor.
  std::shared_ptr<ClientConnection> c(new ClientConnection());
  c->socket_ = std::move(fd);
  c->welcome_ = std::move(*welcome);
  // The thread keeps the connection alive until the socket closes (close() shuts it down), so
  // a release that drops the last outside reference on this thread frees nothing under it.
  c->thread_ = std::thread([self = c] {
    pthread_setname_np(pthread_self(), "orvanta.cmio.c");
    self->receiveLoop();
  });
  return c;
}

// Shutting the socket under the lock wakes every waiting request and makes the receive thread's
// poll return, so the join ends. When close runs on that thread itself (its self reference was the
// last one), the thread is detached instead, since it cannot join itself.
void ClientConnection::close() {
  {
    std::lock_guard lock(mutex_);
    closeLocked();
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // The pixel buffers and queued samples are moved out under the lock and destroyed only when
  // these locals go out of scope, after the lock is released, so code run by their destruction
  // does not run with mutex_ held.
  std::vector<media::PixelBufferPtr> held;
  std::map<ObjectID, Sink> sinks;
  {
    std::lock_guard lock(mutex_);
    held = sent_.clear();
    received_.clear();
    sinks.swap(sinks_);
  }
}

// Idempotent. shutdown, not close, keeps the descriptor number valid for the receive thread while
// making its reads end; the notify lets request waiters see closed_ in their predicate.
void ClientConnection::closeLocked() {
  if (closed_) return;
  closed_ = true;
  if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);
  repliesChanged_.notify_all();
}

// Each send may wait kSendWaitMillis for room; anything other than sent closes the whole
// connection, so a stuck extension is not waited on again.
bool ClientConnection::sendLocked(const wire::Message& message, int descriptor) {
  if (closed_) return false;
  auto bytes = wire::encode(message);
  if (wire::sendPacket(socket_.get(), bytes, descriptor, kSendWaitMillis) ==
      wire::SendResult::sent) {
    return true;
  }
  closeLocked();
  return false;
}

// Runs from a received sample's release callback; it takes the lock itself, so it must never be
// reached while mutex_ is held.
void ClientConnection::sendRelease(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  sendLocked(wire::Release{id});
}

// Polls with no timeout. A receive that is neither a packet nor wouldBlock, an undecodable packet,
// or a false from handle closes the connection and ends the thread.
void ClientConnection::receiveLoop() {
  pollfd p{socket_.get(), POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    // A fresh packet each pass, so descriptors from the last one never carry over.
    wire::Packet packet;
    auto result = wire::receivePacket(socket_.get(), packet);
    if (result == wire::ReceiveResult::wouldBlock) continue;
    bool ok = false;
    if (result == wire::ReceiveResult::packet) {
      auto message = wire::decode(packet.bytes);
      ok = message && handle(*message, packet.descriptors);
    }
    if (!ok) {
      std::lock_guard lock(mutex_);
      closeLocked();
      return;
    }
  }
}

// Reads welcome_ without the lock: open fills it before the thread starts and nothing changes it
// afterwards. The pointer stays valid while the connection lives.
const wire::StreamInfo* ClientConnection::streamInfo(ObjectID stream) const {
  for (const auto& s : welcome_.streams) {
    if (s.object == stream) return &s;
  }
  return nullptr;
}

bool ClientConnection::handle(wire::Message& message, std::vector<UniqueFd>& fds) {
  // Descriptors are taken only with a message type that carries one; stray ones break the
  // protocol.
  if (!wire::carriesDescriptor(message) && !fds.empty()) return false;
  if (auto m = std::get_if<wire::Reply>(&message)) {
    std::lock_guard lock(mutex_);
    // Id 0 is never issued, and ids above the counter were never sent.
    if (m->requestId == 0 || m->requestId > nextRequestId_) return false;
    auto it = waiting_.find(m->requestId);
    if (it != waiting_.end()) {  // else it timed out already
      it->second = std::move(*m);
      repliesChanged_.notify_all();
    }
    return true;
  }
  if (auto m = std::get_if<wire::ConsumeRequest>(&message)) {
    auto info = streamInfo(m->stream);
    if (!info || info->direction != StreamDirection::sink) return false;
    std::lock_guard lock(mutex_);
    if (started_.count(m->stream) == 0) return true;  // asked before it saw our stop
    auto& sink = sinks_[m->stream];
    // A ninth consume request still waiting on one sink stream (kMaxWaitingConsumes is 8) breaks
    // the protocol and closes the connection.
    if (sink.requests.size() >= kMaxWaitingConsumes) return false;
    sink.requests.push_back(m->requestSeq);
    pump(m->stream, sink);
    return true;
  }
  if (auto m = std::get_if<wire::Frame>(&message)) return deliverFrame(*m, fds);
  if (auto m = std::get_if<wire::ScheduledOutput>(&message)) {
    auto info = streamInfo(m->stream);
    if (!info || info->direction != StreamDirection::sink) return false;
    std::lock_guard lock(mutex_);
    // Each ScheduledOutput overwrites the last; lastScheduledOutput only reads the newest.
    sinks_[m->stream].lastOutput = std::make_pair(m->sequenceNumber, m->hostTimeNanos);
    return true;
  }
  if (auto m = std::get_if<wire::Release>(&message)) {
    media::PixelBufferPtr dropped;  // let go of after the lock
    std::lock_guard lock(mutex_);
    // An id that sent_ does not hold breaks the protocol; otherwise every sink is pumped, because
    // sendPicture may have been held back for want of room in sent_.
    if (!sent_.release(m->bufferId, dropped)) return false;
    for (auto& [stream, sink] : sinks_) pump(stream, sink);  // a place may have come free
    return true;
  }
  if (auto m = std::get_if<wire::Forget>(&message)) {
    std::lock_guard lock(mutex_);
    // received_.forget decides whether the id was known; an unknown one closes the connection.
    return received_.forget(m->bufferId);
  }
  return false;  // client-to-extension messages, or a second welcome
}

// Resolves the picture under the lock (which may take descriptors from fds) and copies the reader
// list so handlers run without the lock. The sample's release callback sends Release through a
// weak pointer, so a sample that is still held does not keep the connection open.
bool ClientConnection::deliverFrame(const wire::Frame& frame, std::vector<UniqueFd>& fds) {
  auto info = streamInfo(frame.stream);
  if (!info || info->direction != StreamDirection::source) return false;
  media::PixelBufferPtr mapped;
  std::vector<std::shared_ptr<StreamReader::Slot>> slots;
  {
    std::lock_guard lock(mutex_);
    mapped = received_.resolve(frame.picture, fds);
    if (!mapped) return false;
    auto it = readers_.find(frame.stream);
    if (it != readers_.end()) slots = it->second;
  }
  std::weak_ptr<ClientConnection> weak = weak_from_this();
  media::SampleBufferPtr shared =
      receivedSample(std::move(mapped), frame.picture,
                     media::MediaTime::make(std::int64_t(frame.hostTimeNanos), 1'000'000'000),
                     frame.duration, [weak, id = frame.picture.bufferId] {
                       if (auto c = weak.lock()) c->sendRelease(id);
                     });
  if (slots.empty()) return true;  // nobody reads it any more: it goes back at once
  for (const auto& slot : slots) {
    if (slot->queue) {
      // Each queued call captures the sample, so the picture returns to the extension only after
      // every handler has run and every copy is gone.
      slot->queue->async([slot, shared] { slot->handler(shared); });
    } else {
      slot->handler(shared);
    }
  }
  return true;
}

// Pairs the oldest consume request with the oldest queued sample. Sequence numbers start at 1, so
// the third buffer sent carries 3. When sendPicture does not send, both fronts stay in place for a
// later pump.
void ClientConnection::pump(ObjectID stream, Sink& sink) {
  while (!closed_ && !sink.requests.empty() && !sink.items.empty()) {
    const auto& item = sink.items.front();
    wire::SinkBuffer m;
    m.stream = stream;
    m.requestSeq = sink.requests.front();
    m.sequenceNumber = sink.nextSequence + 1;
    m.presentationTime = item->presentationTime;
    m.duration = item->duration;
    const PictureSendResult sent =
        sendPicture(sent_, item->imageBuffer(), std::move(m),
                    [this](const wire::Message& message, int descriptor) {
                      return sendLocked(message, descriptor) ? wire::SendResult::sent
                                                             : wire::SendResult::failed;
                    });
    // A descriptor that cannot be made is as bad as a broken socket (which sendLocked closes);
    // with every remembered picture still out, the next release pumps again.
    if (sent == PictureSendResult::noDescriptor) closeLocked();
    if (sent != PictureSendResult::sent) return;
    // Advanced only after a send succeeds, so a retried item keeps the same sequence number.
    ++sink.nextSequence;
    sink.requests.pop_front();
    // The item's sample goes only after the lock: its pixel buffer is still referenced by
    // sent_, so nothing runs here.
    sink.items.pop_front();
  }
}

Status ClientConnection::request(wire::Request request, wire::Reply* reply) {
  std::unique_lock lock(mutex_);
  if (closed_) return Status::disconnected;
  request.requestId = ++nextRequestId_;
  std::uint32_t id = request.requestId;
  // Registered before sending, because the receive thread may deliver the reply before the wait
  // begins.
  waiting_[id] = std::nullopt;
  if (!sendLocked(request)) {
    waiting_.erase(id);
    return Status::disconnected;
  }
  bool answered = repliesChanged_.wait_for(lock, kReplyWait,
                                           [&] { return closed_ || waiting_[id].has_value(); });
  auto answer = std::move(waiting_[id]);
  waiting_.erase(id);
  if (answer) {
    if (reply) *reply = std::move(*answer);
    return answer->status;
  }
  // The predicate held but no reply came, so the connection closed: disconnected. Otherwise the 3
  // s ran out: timedOut.
  return answered ? Status::disconnected : Status::timedOut;
}

Status ClientConnection::start(ObjectID stream) {
  {
    // Marked first: the extension may ask for sink buffers before it answers.
    std::lock_guard lock(mutex_);
    started_.insert(stream);
  }
  wire::Request r;
  r.op = wire::RequestOp::startStream;
  r.object = stream;
  Status status = request(r, nullptr);
  // On failure the stream is unmarked, and consume requests that arrived meanwhile are dropped.
  if (status != Status::ok) {
    std::lock_guard lock(mutex_);
    started_.erase(stream);
    sinks_[stream].requests.clear();
  }
  return status;
}

// Unmarked before the request is sent, so consume requests arriving while stop waits are ignored;
// samples already queued stay.
Status ClientConnection::stop(ObjectID stream) {
  {
    std::lock_guard lock(mutex_);
    started_.erase(stream);
    auto it = sinks_.find(stream);
    if (it != sinks_.end()) it->second.requests.clear();
  }
  wire::Request r;
  r.op = wire::RequestOp::stopStream;
  r.object = stream;
  return request(r, nullptr);
}

// The existing queue is returned while any caller still holds it, and a new capacity is ignored in
// that case; a new queue gets at least 1, so a capacity of 0 becomes 1.
std::shared_ptr<SinkStreamQueue> ClientConnection::sinkQueue(ObjectID stream, int capacity) {
  std::lock_guard lock(mutex_);
  auto& sink = sinks_[stream];
  if (auto q = sink.queue.lock()) return q;
  sink.capacity = std::max(1, capacity);
  auto q = std::make_shared<SinkStreamQueue>(weak_from_this(), stream, sink.capacity);
  sink.queue = q;
  return q;
}

int ClientConnection::queued(ObjectID stream) const {
  std::lock_guard lock(mutex_);
  auto it = sinks_.find(stream);
  return it == sinks_.end() ? 0 : int(it->second.items.size());
}

// Refused when closed or full; otherwise pumped at once, in case a consume request is already
// waiting.
bool ClientConnection::enqueue(ObjectID stream, media::SampleBufferPtr sample) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  auto& sink = sinks_[stream];
  if (int(sink.items.size()) >= sink.capacity) return false;
  sink.items.push_back(std::move(sample));
  pump(stream, sink);
  return true;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> ClientConnection::lastScheduledOutput(
    ObjectID stream) const {
  std::lock_guard lock(mutex_);
  auto it = sinks_.find(stream);
  if (it == sinks_.end()) return std::nullopt;
  return it->second.lastOutput;
}

// Only the reader that finds the list empty starts the stream, outside the lock; if the start
// fails, that reader's slot is removed again.
Status ClientConnection::addReader(ObjectID stream,
                                   const std::shared_ptr<StreamReader::Slot>& slot) {
  bool first;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Status::disconnected;
    auto& list = readers_[stream];
    first = list.empty();
    list.push_back(slot);
  }
  if (!first) return Status::ok;
  Status status = start(stream);
  if (status != Status::ok) {
    std::lock_guard lock(mutex_);
    auto& list = readers_[stream];
    list.erase(std::remove(list.begin(), list.end(), slot), list.end());
  }
  return status;
}

// Stops the stream only when this call removed the slot and left the list empty, so removing one
// slot twice sends only one stop.
Status ClientConnection::removeReader(ObjectID stream,
                                      const std::shared_ptr<StreamReader::Slot>& slot) {
  bool last;
  {
    std::lock_guard lock(mutex_);
    auto& list = readers_[stream];
    auto before = list.size();
    list.erase(std::remove(list.begin(), list.end(), slot), list.end());
    last = before != list.size() && list.empty();
  }
  return last ? stop(stream) : Status::ok;
}

// --- SinkStreamQueue

SinkStreamQueue::SinkStreamQueue(std::weak_ptr<ClientConnection> connection, ObjectID stream,
                                 int capacity)
    : connection_(std::move(connection)), stream_(stream), capacity_(capacity) {}

// Reports 0 once the connection is freed.
int SinkStreamQueue::count() const {
  auto c = connection_.lock();
  return c ? c->queued(stream_) : 0;
}

bool SinkStreamQueue::enqueue(media::SampleBufferPtr sample) {
  auto buffer = sample ? sample->imageBuffer() : nullptr;
  // Only a sample holding a BGRA pixel buffer is taken; this is checked before the connection is
  // touched.
  if (!buffer || buffer->pixelFormat() != media::kPixelFormatBGRA) return false;
  auto c = connection_.lock();
  return c && c->enqueue(stream_, std::move(sample));
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> SinkStreamQueue::lastScheduledOutput()
    const {
  auto c = connection_.lock();
  return c ? c->lastScheduledOutput(stream_) : std::nullopt;
}

// --- StreamReader

StreamReader::~StreamReader() { stop(); }

// stopped_ makes this one-shot: a second call, including the destructor's, returns ok without
// touching the connection.
Status StreamReader::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return Status::ok;
    stopped_ = true;
  }
  auto c = connection_.lock();
  // stopped_ is already set here, so a later call returns ok rather than disconnected.
  if (!c) return Status::disconnected;
  return c->removeReader(stream_, slot_);
}

bool StreamReader::isConnected() const {
  auto c = connection_.lock();
  return c && c->alive();
}

// --- DeviceSystem

DeviceSystem::DeviceSystem(std::filesystem::path registry)
    : registry_(registry.empty() ? registryDirectory() : std::move(registry)) {}

// Connections are moved out under the lock and closed outside it, because close joins receive
// threads.
DeviceSystem::~DeviceSystem() {
  std::map<std::string, std::shared_ptr<ClientConnection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& [path, c] : connections) c->close();
}

// Lists the .sock entries that lstat shows to be sockets (a symlink is skipped), sorted by path.
// It keeps connections that are still listed and alive, closes the rest, and opens new ones.
// Device ids come back in path order; a path whose open failed is left out.
std::vector<ObjectID> DeviceSystem::deviceIDs() {
  std::vector<std::string> sockets;
  std::error_code ec;
  // A directory error ends the scan with what was found so far; a missing registry yields no
  // devices.
  for (std::filesystem::directory_iterator it(registry_, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto& path = it->path();
    if (path.extension() != ".sock") continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockets.push_back(path.string());
  }
  // Sorting lets binary_search below work and gives the returned ids a stable order.
  std::sort(sockets.begin(), sockets.end());

  std::map<std::string, std::shared_ptr<ClientConnection>> keep, gone;
  {
    std::lock_guard lock(mutex_);
    for (auto& [path, c] : connections_) {
      bool listed = std::binary_search(sockets.begin(), sockets.end(), path);
      (listed && c->alive() ? keep : gone)[path] = c;
    }
  }
  // Closed outside the lock because close may join a thread.
  for (auto& [path, c] : gone) c->close();
  for (const auto& path : sockets) {
    if (keep.count(path) != 0) continue;
    // Opened without the lock because each open may wait up to kWelcomeWaitMillis for a welcome.
    if (auto c = ClientConnection::open(path)) keep[path] = std::move(c);
  }
  std::vector<ObjectID> ids;
  for (const auto& path : sockets) {
    auto it = keep.find(path);
    if (it != keep.end()) ids.push_back(it->second->welcome().device);
  }
  std::map<std::string, std::shared_ptr<ClientConnection>> replaced;
  {
    std::lock_guard lock(mutex_);
    // Connections made by another thread meanwhile give way to these.
    for (auto& [path, c] : connections_) {
      auto it = keep.find(path);
      if (it == keep.end() || it->second != c) replaced[path] = c;
    }
    connections_ = std::move(keep);
  }
  for (auto& [path, c] : replaced) {
    // Connections in gone were already closed above.
    if (gone.count(path) == 0) c->close();
  }
  return ids;
}

// A linear search matching the device id or any stream id; the first match in path order wins.
std::shared_ptr<ClientConnection> DeviceSystem::connectionFor(ObjectID object) const {
  std::lock_guard lock(mutex_);
  for (const auto& [path, c] : connections_) {
    if (c->welcome().device == object || c->streamInfo(object) != nullptr) return c;
  }
  return nullptr;
}

std::optional<DeviceDescription> DeviceSystem::device(ObjectID device) const {
  auto c = connectionFor(device);
  // connectionFor also matches stream ids, so this checks that the id is the device itself.
  if (!c || c->welcome().device != device) return std::nullopt;
  const auto& w = c->welcome();
  return DeviceDescription{w.device, w.deviceUID, w.name, w.streams};
}

std::optional<std::string> DeviceSystem::deviceUID(ObjectID device) const {
  auto d = this->device(device);
  if (!d) return std::nullopt;
  return d->uid;
}

std::vector<ObjectID> DeviceSystem::streamIDs(ObjectID device) const {
  std::vector<ObjectID> ids;
  if (auto d = this->device(device)) {
    for (const auto& s : d->streams) ids.push_back(s.object);
  }
  return ids;
}

std::optional<wire::StreamInfo> DeviceSystem::stream(ObjectID stream) const {
  auto c = connectionFor(stream);
  auto info = c ? c->streamInfo(stream) : nullptr;
  if (!info) return std::nullopt;
  return *info;
}

std::optional<PropertyState> DeviceSystem::properties(ObjectID object, const PropertySet& keys,
                                                      Status* status) {
  auto c = connectionFor(object);
  // badObject when no connection knows the object; status is written on every path.
  Status s = Status::badObject;
  wire::Reply reply;
  if (c) {
    wire::Request r;
    r.op = wire::RequestOp::getProperties;
    r.object = object;
    r.keys = keys;
    s = c->request(r, &reply);
  }
  if (status) *status = s;
  if (s != Status::ok) return std::nullopt;
  return reply.values;
}

Status DeviceSystem::setProperties(ObjectID object, const PropertyState& values) {
  auto c = connectionFor(object);
  if (!c) return Status::badObject;
  wire::Request r;
  r.op = wire::RequestOp::setProperties;
  r.object = object;
  r.values = values;
  return c->request(r, nullptr);
}

std::shared_ptr<SinkStreamQueue> DeviceSystem::copyBufferQueue(ObjectID stream, Status* status) {
  auto set = [&](Status s) {
    if (status) *status = s;
  };
  auto c = connectionFor(stream);
  auto info = c ? c->streamInfo(stream) : nullptr;
  if (!info) {
    set(Status::badObject);
    return nullptr;
  }
  if (info->direction != StreamDirection::sink) {
    set(Status::illegalOperation);
    return nullptr;
  }
  Status s;
  auto values = properties(stream, {Property::streamSinkBufferQueueSize}, &s);
  if (!values) {
    set(s);
    return nullptr;
  }
  // A missing size counts as 1 and the result is clamped to 1..64, so a reported 100 gives 64 and
  // 0 gives 1.
  auto size = integerValue(*values, Property::streamSinkBufferQueueSize).value_or(1);
  set(Status::ok);
  return c->sinkQueue(stream, int(std::clamp<std::int64_t>(size, 1, 64)));
}

Status DeviceSystem::startStream(ObjectID device, ObjectID stream) {
  auto c = connectionFor(stream);
  // The stream must belong to the named device, not merely exist on some connection.
  if (!c || c->welcome().device != device || !c->streamInfo(stream)) return Status::badObject;
  return c->start(stream);
}

Status DeviceSystem::stopStream(ObjectID device, ObjectID stream) {
  auto c = connectionFor(stream);
  if (!c || c->welcome().device != device || !c->streamInfo(stream)) return Status::badObject;
  return c->stop(stream);
}

// Validates, sets the stream's active format index, then adds the reader, whose arrival starts the
// stream when it is the first. If adding fails, the format index stays as set.
std::shared_ptr<StreamReader> DeviceSystem::openReader(ObjectID device, ObjectID stream,
                                                       int formatIndex,
                                                       StreamReader::Handler handler,
                                                       dispatch::QueuePtr queue, Status* status) {
  auto set = [&](Status s) {
    if (status) *status = s;
  };
  auto c = connectionFor(stream);
  auto info = c ? c->streamInfo(stream) : nullptr;
  if (!info || c->welcome().device != device) {
    set(Status::badObject);
    return nullptr;
  }
  if (info->direction != StreamDirection::source || !handler) {
    set(Status::illegalOperation);
    return nullptr;
  }
  Status s =
      setProperties(stream, {{Property::streamActiveFormatIndex, std::int64_t(formatIndex)}});
  if (s != Status::ok) {
    set(s);
    return nullptr;
  }
  auto slot = std::make_shared<StreamReader::Slot>();
  slot->handler = std::move(handler);
  slot->queue = std::move(queue);
  s = c->addReader(stream, slot);
  set(s);
  if (s != Status::ok) return nullptr;
  // Plain new, because the constructor is private and DeviceSystem is its friend.
  std::shared_ptr<StreamReader> reader(new StreamReader());
  reader->connection_ = c;
  reader->stream_ = stream;
  reader->slot_ = std::move(slot);
  return reader;
}

}  // namespace orvanta::cmio
