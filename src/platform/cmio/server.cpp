/*
 * Serves one published device. publish claims the device's lock file and listening socket and
 * builds the welcome with the object ids. start runs the I/O thread, which polls the listener, a
 * wake eventfd and every client socket. Accepted clients get a Peer; requests go to the callback
 * queue, while sink buffers, releases and forgets are handled on the I/O thread. A client is torn
 * down in two steps: drop marks it closing and shuts its socket, then finish removes it, closes
 * the socket and queues the stream stops, consume failures and the provider's disconnect. Where
 * both locks are held, peersMutex_ is taken before a peer's mutex.
 */
#include "platform/cmio/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/cmio/registry.h"
#include "platform/peer_credentials.h"

namespace orvanta::cmio {

namespace {

// At most this many consume requests wait on one client's sink stream at once.
constexpr std::size_t kMaxConsumesPerStream = 4;
// Packets read from one client before the others get their turn.
constexpr int kPacketsPerTurn = 64;
// How long accepting rests after it failed for want of descriptors: doubling from the first to
// the longest while it keeps failing. A client leaving ends the rest at once.
constexpr std::chrono::milliseconds kFirstAcceptPause{100};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

Error clientGone() { return Error{Error::Code::clientGone, "the client disconnected"}; }

// If getrandom fails, the value comes from the process id instead. The result is 0x100 plus a
// multiple of 16 below 0x7FFF0000. For example, r = 0x12345 gives 0x12340 + 0x100 = 0x12440.
ObjectID randomObjectBase() {
  std::uint32_t r = 0;
  if (getrandom(&r, sizeof(r), 0) != ssize_t(sizeof(r))) {
    r = std::uint32_t(::getpid()) * 2654435761u;
  }
  // Room for the device and its streams above it; never 0 (no object) or 1 (the system).
  return 0x100 + (r % 0x7FFF0000u) / 16 * 16;
}

}  // namespace

// One connected client. It is shared by the I/O thread, the callback queue and whichever threads
// send on its streams, so everything that changes is guarded by its mutex.
struct DeviceServer::Peer {
  Peer(int fd, ClientPtr c, Clock::time_point at)
      : socket(fd), client(std::move(c)), connectedAt(at) {}

  struct Consume {
    ObjectID stream = 0;
    std::uint64_t seq = 0;
    ConsumeCompletion completion;
    SampleArrival arrival;
  };

  UniqueFd socket;  // closed only by finish(), under the lock
  const ClientPtr client;
  const Clock::time_point connectedAt;

  std::mutex mutex;      // guards everything below, and every send on the socket
  bool closing = false;  // hung up on or gone; the I/O thread finishes it
  bool finished = false;
  bool connected = false;  // the provider source accepted it
  SentPictures sent;
  ReceivedPictures received;
  std::vector<ObjectID> started;  // streams it started, in start order
  std::vector<Consume> consumes;  // consume requests it has not answered
  // The last sequence number that consume handed out for this client, across all streams. It tells
  // a late answer apart from an answer to a request never made.
  std::uint64_t lastRequestSeq = 0;
  // Requests queued for answer and not yet answered, capped at wire::kMaxPendingRequests.
  std::size_t requestsWaiting = 0;
  bool requested = false;  // it has made a request: no longer idle
};

DeviceServer::DeviceServer(std::shared_ptr<ExtensionDevice> device,
                           std::weak_ptr<ProviderSource> provider, dispatch::QueuePtr queue,
                           const ServiceConfig& config)
    : device_(std::move(device)),
      provider_(std::move(provider)),
      queue_(std::move(queue)),
      registry_(config.registry),
      idleTimeout_(config.idleTimeout),
      log_(config.log) {}

DeviceServer::~DeviceServer() { stop(); }

// The steps run in this order: check the identifier, prepare the folder, take the lock without
// waiting, and only then unlink any old socket, because holding the lock shows that no live
// process uses it. The members are assigned only at the end, so a failure leaves the server
// unpublished and start refuses it.
std::optional<Error> DeviceServer::publish() {
  const std::string& uid = device_->deviceID();
  if (!isValidDeviceUID(uid)) {
    return Error{Error::Code::invalid, fmt::format("invalid device identifier \"{}\"", uid)};
  }
  if (auto problem = prepareRegistryDirectory(registry_)) {
    return Error{Error::Code::system, *problem};
  }
  const auto lock = lockPath(registry_, uid);
  // O_NOFOLLOW refuses a lock path that is a symbolic link.
  UniqueFd lockFd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lockFd) {
    return Error{Error::Code::system,
                 fmt::format("cannot open {}: {}", lock.string(), std::strerror(errno))};
  }
  // The flock lasts as long as lockFd_ stays open, and the system lets it go when the process
  // dies.
  if (::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Error{Error::Code::invalid,
                   fmt::format("device {} is already published by another process", uid)};
    }
    return Error{Error::Code::system,
                 fmt::format("cannot lock {}: {}", lock.string(), std::strerror(errno))};
  }

  const auto path = socketPath(registry_, uid);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof(addr.sun_path)) {
    return Error{Error::Code::invalid, fmt::format("socket path too long: {}", path.string())};
  }
  // Copies the terminating zero too; the check above leaves room for it.
  std::memcpy(addr.sun_path, path.c_str(), path.string().size() + 1);
  ::unlink(path.c_str());  // left by an extension that died; we hold the lock now
  UniqueFd listenFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listenFd || ::bind(listenFd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listenFd.get(), 32) != 0) {
    return Error{Error::Code::system,
                 fmt::format("cannot listen on {}: {}", path.string(), std::strerror(errno))};
  }

  deviceObject_ = randomObjectBase();
  welcome_ = wire::Welcome{};
  welcome_.device = deviceObject_;
  welcome_.deviceUID = uid;
  welcome_.name = device_->localizedName();
  streamObjects_.clear();
  // Stream objects follow the device object in the device's stream order. With a base of 0x12440,
  // the device is 0x12440 and its streams are 0x12441, 0x12442 and so on.
  ObjectID next = deviceObject_ + 1;
  for (const auto& stream : device_->streams()) {
    wire::StreamInfo info;
    info.object = next++;
    info.streamID = stream->streamID();
    info.name = stream->localizedName();
    info.direction = stream->direction();
    if (auto source = stream->source()) {
      for (const auto& f : source->formats()) {
        // A format without a description does not reach the welcome.
        if (!f.formatDescription) continue;
        info.formats.push_back(wire::FormatInfo{
            f.formatDescription->width, f.formatDescription->height,
            f.formatDescription->pixelFormat, f.minFrameDuration, f.maxFrameDuration});
      }
    }
    streamObjects_.push_back(info.object);
    welcome_.streams.push_back(std::move(info));
  }
  // One owner slot per stream, indexed like streamObjects_; an empty slot means the sink has no
  // writer.
  sinkOwners_.assign(streamObjects_.size(), {});
  // From here on the streams' send, consume and notify calls reach this server.
  for (const auto& stream : device_->streams()) stream->attach(weak_from_this());

  lockFd_ = std::move(lockFd);
  listenFd_ = std::move(listenFd);
  socketPath_ = path;
  return std::nullopt;
}

bool DeviceServer::start() {
  // Refuses a server that was never published or is already running.
  if (!listenFd_ || thread_.joinable()) return false;
  wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd_) return false;
  stopping_ = false;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "orvanta.cmio");
    run();
  });
  return true;
}

// stopping_ is set and then the thread is woken so that poll returns. The thread is joined before
// the peers are finished, so run no longer touches them. The socket file is removed while the lock
// is still held.
void DeviceServer::stop() {
  if (thread_.joinable()) {
    stopping_ = true;
    wake();
    thread_.join();
  }
  std::vector<PeerPtr> peers;
  {
    std::lock_guard lock(peersMutex_);
    peers = peers_;
  }
  for (const auto& peer : peers) finish(peer);
  if (listenFd_) {
    listenFd_.reset();
    ::unlink(socketPath_.c_str());
  }
  lockFd_.reset();
}

// picturesRemembered counts the clients' pictures mapped here; picturesHeld counts the references
// to this side's pictures that clients hold.
TransportStats DeviceServer::stats() const {
  TransportStats s;
  std::lock_guard lock(peersMutex_);
  s.clients = peers_.size();
  for (const auto& peer : peers_) {
    std::lock_guard peerLock(peer->mutex);
    s.picturesRemembered += peer->received.size();
    s.picturesHeld += peer->sent.held();
  }
  s.framesSkipped = framesSkipped_.load();
  s.clientsDropped = clientsDropped_.load();
  s.idleClientsDropped = idleClientsDropped_.load();
  s.acceptPauses = acceptPauses_.load();
  return s;
}

// Adds to the eventfd counter. A failed write is ignored, because a counter that is already set
// still wakes poll.
void DeviceServer::wake() {
  if (!wakeFd_) return;
  std::uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd_.get(), &one, sizeof(one));
  (void)ignored;
}

// Each turn takes a copy of the peers, finishes the closing ones, and works out the next idle
// deadline or the end of a pause. Then it polls, drains the wake counter, accepts clients, reads
// from ready clients and drops idle ones. In fds, index 0 is the listener, 1 is the wake eventfd,
// and 2 onward are the peers in polled order.
void DeviceServer::run() {
  std::vector<pollfd> fds;
  std::vector<PeerPtr> polled;
  while (!stopping_) {
    std::vector<PeerPtr> peers;
    {
      std::lock_guard lock(peersMutex_);
      peers = peers_;
    }
    polled.clear();
    // The earliest moment the loop has something to do without being woken.
    std::optional<Clock::time_point> due;
    auto dueBy = [&](Clock::time_point t) {
      if (!due || t < *due) due = t;
    };
    for (const auto& peer : peers) {
      bool closing, requested;
      {
        std::lock_guard lock(peer->mutex);
        closing = peer->closing;
        requested = peer->requested;
      }
      if (closing) {
        finish(peer);
      } else {
        polled.push_back(peer);
        if (!requested) dueBy(peer->connectedAt + idleTimeout_);
      }
    }
    // finish sets descriptorFreed_. It is cleared every turn, so only a descriptor freed since the
    // last turn ends a pause early.
    if (acceptPaused_ && descriptorFreed_) acceptPaused_ = false;
    descriptorFreed_ = false;
    if (acceptPaused_) dueBy(acceptPausedUntil_);

    fds.clear();
    // A negative descriptor is left out by poll: a resting listener does not wake the loop.
    fds.push_back(pollfd{acceptPaused_ ? -1 : listenFd_.get(), POLLIN, 0});
    fds.push_back(pollfd{wakeFd_.get(), POLLIN, 0});
    for (const auto& peer : polled) fds.push_back(pollfd{peer->socket.get(), POLLIN, 0});
    int timeout = -1;
    if (due) {
      // A deadline 12.3 ms away waits 13 ms. One already past waits 0, and no wait is longer than
      // 60 s.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
      timeout = int(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 60'000));
    }
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0) continue;  // EINTR
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t count;
      // The non-blocking read empties the counter, so the next poll does not return at once; the
      // loop ends when the read fails with EAGAIN.
      while (::read(wakeFd_.get(), &count, sizeof(count)) > 0) {
      }
    }
    if (stopping_) break;
    const auto now = Clock::now();
    if (acceptPaused_ && now >= acceptPausedUntil_) acceptPaused_ = false;
    if ((fds[0].revents & POLLIN) != 0) acceptClients();
    for (std::size_t i = 0; i < polled.size(); ++i) {
      // Any revents counts, including hang-up and error, so readFrom sees the closed or failed
      // socket.
      if (fds[i + 2].revents != 0) readFrom(polled[i]);
    }
    dropIdleClients(now);
  }
}

// The pause grows 100, 200, 400, 800, then stays at 1000 ms while accepting keeps failing. The
// line is logged once per shortage; a successful accept resets both the pause and the log flag.
void DeviceServer::pauseAccepting(int error) {
  ++acceptPauses_;
  acceptBackoff_ = acceptBackoff_.count() == 0 ? kFirstAcceptPause
                                               : std::min(acceptBackoff_ * 2, kLongestAcceptPause);
  acceptPaused_ = true;
  acceptPausedUntil_ = Clock::now() + acceptBackoff_;
  if (!shortageLogged_ && log_) {
    log_(
        fmt::format("camera service: cannot accept clients ({}); new clients wait, the others "
                    "are served on",
                    std::strerror(error)));
  }
  shortageLogged_ = true;
}

// Makes room by hanging up on the client that connected earliest among those that have made no
// request. This is not counted as a protocol violation.
bool DeviceServer::evictIdleClient() {
  PeerPtr oldest;
  {
    std::lock_guard lock(peersMutex_);
    for (const auto& peer : peers_) {
      std::lock_guard peerLock(peer->mutex);
      if (peer->closing || peer->requested) continue;
      if (!oldest || peer->connectedAt < oldest->connectedAt) oldest = peer;
    }
  }
  if (!oldest) return false;
  {
    // Counted before the hang-up, so that whoever sees it sees the count.
    ++idleClientsDropped_;
    std::lock_guard lock(oldest->mutex);
    drop(*oldest, false);
  }
  finish(oldest);
  return true;
}

// A client that has made any request is never idle again.
void DeviceServer::dropIdleClients(Clock::time_point now) {
  std::vector<PeerPtr> idle;
  {
    std::lock_guard lock(peersMutex_);
    for (const auto& peer : peers_) {
      std::lock_guard peerLock(peer->mutex);
      if (peer->closing || peer->requested || now < peer->connectedAt + idleTimeout_) continue;
      ++idleClientsDropped_;
      drop(*peer, false);
      idle.push_back(peer);
    }
  }
  for (const auto& peer : idle) finish(peer);
}

// Accepts until the backlog is empty. The socket of another user's client, or of a client that
// finds every place taken by active clients, is closed when `socket` goes out of scope at the
// continue. Closing peers stay in peers_ until finished, so live leaves them out of the count. The
// peer is listed before the provider hears of it.
void DeviceServer::acceptClients() {
  for (;;) {
    int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      // Out of descriptors (EMFILE, ENFILE) or memory: the connection stays in the backlog
      // and the listener stays readable, so trying again at once would spin.
      pauseAccepting(error);
      return;
    }
    acceptBackoff_ = std::chrono::milliseconds(0);
    shortageLogged_ = false;
    UniqueFd socket(fd);
    const auto cred = peerCredentials(fd);
    if (!cred || cred->uid != ::geteuid()) continue;  // another user: hang up at once
    auto live = [this] {
      std::lock_guard lock(peersMutex_);
      return std::count_if(peers_.begin(), peers_.end(), [](const PeerPtr& p) {
        std::lock_guard peerLock(p->mutex);
        return !p->closing;
      });
    };
    if (std::size_t(live()) >= wire::kMaxClients && !evictIdleClient()) continue;
    PeerPtr peer = std::make_shared<Peer>(
        socket.release(), std::make_shared<ExtensionClient>(makeUUID(), cred->pid), Clock::now());
    {
      std::lock_guard lock(peersMutex_);
      peers_.push_back(peer);
    }
    // The provider's connect runs on the callback queue. With no provider left, the client is
    // accepted. The welcome goes out under the peer's lock, and only if the peer has not closed in
    // the meantime.
    queue_->async([self = shared_from_this(), peer] {
      auto provider = self->provider_.lock();
      bool accepted = !provider || provider->connect(peer->client);
      std::lock_guard lock(peer->mutex);
      if (peer->closing) return;
      if (!accepted) {
        self->drop(*peer, false);
        return;
      }
      peer->connected = true;
      self->sendControl(*peer, self->welcome_);
    });
  }
}

void DeviceServer::readFrom(const PeerPtr& peer) {
  // At most kPacketsPerTurn packets per turn, so one busy client cannot starve the others.
  for (int i = 0; i < kPacketsPerTurn; ++i) {
    {
      std::lock_guard lock(peer->mutex);
      if (peer->closing) break;
    }
    wire::Packet packet;
    auto result = wire::receivePacket(peer->socket.get(), packet);
    if (result == wire::ReceiveResult::wouldBlock) return;
    if (result == wire::ReceiveResult::closed) {
      finish(peer);
      return;
    }
    bool ok = false;
    if (result == wire::ReceiveResult::packet) {
      auto message = wire::decode(packet.bytes);
      ok = message && handle(peer, *message, packet.descriptors);
    }
    // A packet that does not decode, or that handle rejects, counts as a violation.
    if (!ok) {
      {
        std::lock_guard lock(peer->mutex);
        drop(*peer, true);
      }
      finish(peer);
      return;
    }
  }
  // More is waiting: the next turn of the loop reads on.
}

// Descriptors are allowed only on messages that can carry one. A request marks the client as no
// longer idle and is answered on the callback queue. A Release or Forget for an unknown id is a
// violation.
bool DeviceServer::handle(const PeerPtr& peer, wire::Message& message, std::vector<UniqueFd>& fds) {
  if (!wire::carriesDescriptor(message) && !fds.empty()) return false;
  if (auto m = std::get_if<wire::Request>(&message)) {
    {
      std::lock_guard lock(peer->mutex);
      if (peer->requestsWaiting >= wire::kMaxPendingRequests) return false;
      ++peer->requestsWaiting;
      peer->requested = true;
    }
    queue_->async([self = shared_from_this(), peer, request = std::move(*m)] {
      self->answer(peer, request);
    });
    return true;
  }
  if (auto m = std::get_if<wire::SinkBuffer>(&message)) return handleSinkBuffer(peer, *m, fds);
  if (auto m = std::get_if<wire::Release>(&message)) {
    // Declared before the lock_guard, so it is destroyed after the lock is let go.
    media::PixelBufferPtr dropped;  // let go of after the lock
    std::lock_guard lock(peer->mutex);
    return peer->sent.release(m->bufferId, dropped);
  }
  if (auto m = std::get_if<wire::Forget>(&message)) {
    std::lock_guard lock(peer->mutex);
    return peer->received.forget(m->bufferId);
  }
  return false;  // extension-to-client messages
}

// The stream must exist and be a sink. The answer is matched to a waiting consume by stream and
// sequence number. An unmatched answer with a number from 1 to lastRequestSeq is late and still
// resolved, so both picture books stay in step. For example, if lastRequestSeq is 5 and consume 5
// already failed, an answer with 5 is late, while an answer with 6 is a violation.
bool DeviceServer::handleSinkBuffer(const PeerPtr& peer, const wire::SinkBuffer& m,
                                    std::vector<UniqueFd>& fds) {
  int index = streamIndex(m.stream);
  if (index < 0 || device_->streams()[std::size_t(index)]->direction() != StreamDirection::sink) {
    return false;
  }
  ConsumeCompletion completion;
  SampleArrival arrival;
  media::PixelBufferPtr mapped;
  bool stale = false;
  {
    std::lock_guard lock(peer->mutex);
    auto it = std::find_if(peer->consumes.begin(), peer->consumes.end(), [&](const auto& c) {
      return c.stream == m.stream && c.seq == m.requestSeq;
    });
    if (it == peer->consumes.end()) {
      // An answer to a request that already failed (the client stopped meanwhile) is fine; an
      // answer to a request never made is not.
      if (m.requestSeq == 0 || m.requestSeq > peer->lastRequestSeq) return false;
      stale = true;
    }
    mapped = peer->received.resolve(m.picture, fds);
    if (!mapped) return false;
    if (!stale) {
      completion = std::move(it->completion);
      arrival = std::move(it->arrival);
      peer->consumes.erase(it);
    }
  }
  // The release callback holds only weak pointers, so a sample that outlives the client or the
  // server sends no Release.
  std::weak_ptr<Peer> weakPeer = peer;
  std::weak_ptr<DeviceServer> weakSelf = weak_from_this();
  media::SampleBufferPtr sample =
      receivedSample(std::move(mapped), m.picture, m.presentationTime, m.duration,
                     [weakPeer, weakSelf, id = m.picture.bufferId] {
                       auto p = weakPeer.lock();
                       auto self = weakSelf.lock();
                       if (!p || !self) return;
                       std::lock_guard lock(p->mutex);
                       self->sendControl(*p, wire::Release{id});
                     });
  if (stale) return true;  // the sample goes here, and the picture back at once

  // Outside the peer's lock: the sample's release takes it.
  if (arrival) arrival(sample);
  // The completion runs on the callback queue, with hasMoreSampleBuffers always false.
  queue_->async([completion = std::move(completion), sample = std::move(sample),
                 seq = m.sequenceNumber,
                 flags = m.discontinuity] { completion(sample, seq, flags, false, std::nullopt); });
  return true;
}

// Runs on the callback queue. The device object takes only get and set properties; any other op
// there gets illegalOperation, and an unknown object gets badObject. requestsWaiting goes down
// even for a closing client, but the reply goes out only to a live one. Starting a stream the
// client already started, or stopping one it did not start, succeeds without calling the source.
void DeviceServer::answer(const PeerPtr& peer, const wire::Request& request) {
  wire::Reply reply;
  reply.requestId = request.requestId;
  bool live;
  {
    std::lock_guard lock(peer->mutex);
    live = !peer->closing;
  }
  int index = streamIndex(request.object);
  if (!live) {
    // Nobody to answer.
  } else if (request.object == deviceObject_) {
    auto source = device_->source();
    switch (request.op) {
      case wire::RequestOp::getProperties: {
        auto values = source ? source->deviceProperties(request.keys) : std::nullopt;
        if (values) reply.values = std::move(*values);
        if (!values) reply.status = Status::refused;
        break;
      }
      case wire::RequestOp::setProperties:
        if (!source || !source->setDeviceProperties(request.values)) reply.status = Status::refused;
        break;
      default:
        reply.status = Status::illegalOperation;
    }
  } else if (index >= 0) {
    const auto& stream = device_->streams()[std::size_t(index)];
    auto source = stream->source();
    switch (request.op) {
      case wire::RequestOp::getProperties: {
        auto values = source ? source->streamProperties(request.keys) : std::nullopt;
        if (values) reply.values = std::move(*values);
        if (!values) reply.status = Status::refused;
        break;
      }
      case wire::RequestOp::setProperties:
        if (!source || !source->setStreamProperties(request.values)) reply.status = Status::refused;
        break;
      case wire::RequestOp::startStream: {
        bool already;
        {
          std::lock_guard lock(peer->mutex);
          already = std::count(peer->started.begin(), peer->started.end(), request.object) != 0;
        }
        if (already) break;
        if (!source) {
          reply.status = Status::refused;
          break;
        }
        // A sink has one writer: another client's start would take the stream away from it
        // (its pictures would stop, and the intruder's leaving would stop the sink for good).
        const bool sink = stream->direction() == StreamDirection::sink;
        auto& owner = sinkOwners_[std::size_t(index)];
        if (sink && owner.lock()) {
          reply.status = Status::notPermitted;
          break;
        }
        // Asked only after the sink owner check, and before anything is recorded.
        if (!source->authorizedToStartStream(peer->client)) {
          reply.status = Status::notPermitted;
          break;
        }
        // Started before the source hears of it: a sink source asks the client for buffers
        // from inside its start.
        {
          std::lock_guard lock(peer->mutex);
          peer->started.push_back(request.object);
        }
        if (sink) owner = peer;
        // On failure the owner slot and the started entry are both undone, so the client is left
        // as it was before the start.
        if (!source->startStream()) {
          reply.status = Status::refused;
          if (sink) owner.reset();
          std::lock_guard lock(peer->mutex);
          auto it = std::find(peer->started.begin(), peer->started.end(), request.object);
          if (it != peer->started.end()) peer->started.erase(it);
        }
        break;
      }
      case wire::RequestOp::stopStream: {
        bool was;
        {
          std::lock_guard lock(peer->mutex);
          auto it = std::find(peer->started.begin(), peer->started.end(), request.object);
          was = it != peer->started.end();
          if (was) peer->started.erase(it);
        }
        if (!was) break;
        // Only the owner's stop frees the sink for another writer.
        if (sinkOwners_[std::size_t(index)].lock() == peer) sinkOwners_[std::size_t(index)].reset();
        if (source && !source->stopStream()) reply.status = Status::refused;
        std::vector<Peer::Consume> failed;
        {
          std::lock_guard lock(peer->mutex);
          // stable_partition keeps the other streams' consumes in order. The failed ones complete
          // right here, because answer already runs on the callback queue.
          auto split = std::stable_partition(
              peer->consumes.begin(), peer->consumes.end(),
              [&](const Peer::Consume& c) { return c.stream != request.object; });
          std::move(split, peer->consumes.end(), std::back_inserter(failed));
          peer->consumes.erase(split, peer->consumes.end());
        }
        for (auto& c : failed) {
          c.completion(nullptr, 0, 0, false,
                       Error{Error::Code::streamStopped, "the client stopped the stream"});
        }
        break;
      }
    }
  } else {
    reply.status = Status::badObject;
  }
  std::lock_guard lock(peer->mutex);
  --peer->requestsWaiting;
  if (!peer->closing) sendControl(*peer, reply);
}

// Must be called with the peer's mutex held; a second call does nothing. shutdown ends the
// client's connection and makes poll report the socket, but the descriptor stays open until
// finish. The wake lets run finish the peer on its next turn.
void DeviceServer::drop(Peer& peer, bool violation) {
  if (peer.closing) return;
  peer.closing = true;
  if (violation) ++clientsDropped_;
  if (peer.socket) ::shutdown(peer.socket.get(), SHUT_RDWR);
  wake();
}

// A second call does nothing once finished is set. The buffers the client still held are let go
// after its lock, through held.clear.
void DeviceServer::finish(const PeerPtr& peer) {
  {
    std::lock_guard lock(peersMutex_);
    peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
  }
  std::vector<media::PixelBufferPtr> held;
  {
    std::lock_guard lock(peer->mutex);
    if (peer->finished) return;
    peer->finished = true;
    peer->closing = true;
    peer->socket.reset();
    descriptorFreed_ = true;
    held = peer->sent.clear();
    peer->received.clear();
  }
  held.clear();
  // Everything the client started stops, in the order it started; then its waiting consume
  // requests fail; then the provider hears of it. On the callback queue, after every request
  // of this client that is still waiting there.
  queue_->async([self = shared_from_this(), peer] {
    std::vector<ObjectID> started;
    std::vector<Peer::Consume> consumes;
    bool connected;
    {
      std::lock_guard lock(peer->mutex);
      started.swap(peer->started);
      consumes.swap(peer->consumes);
      connected = peer->connected;
    }
    for (ObjectID object : started) {
      int index = self->streamIndex(object);
      if (index < 0) continue;
      auto& owner = self->sinkOwners_[std::size_t(index)];
      // The slot is cleared only when this client owns it.
      if (owner.lock() == peer) owner.reset();
      if (auto source = self->device_->streams()[std::size_t(index)]->source()) {
        source->stopStream();
      }
    }
    for (auto& c : consumes) c.completion(nullptr, 0, 0, false, clientGone());
    if (connected) {
      if (auto provider = self->provider_.lock()) provider->disconnect(peer->client);
    }
  });
}

// Must be called with the peer's mutex held. The send never waits. A full socket drops the client
// as a violation; any other failed send drops it without counting one.
bool DeviceServer::sendControl(Peer& peer, const wire::Message& message) {
  if (peer.closing || !peer.socket) return false;
  auto bytes = wire::encode(message);
  auto result = wire::sendPacket(peer.socket.get(), bytes, -1, 0);
  if (result == wire::SendResult::sent) return true;
  // A full socket means the client does not read what it asked for.
  drop(peer, result == wire::SendResult::wouldBlock);
  return false;
}

// May return a closing peer; callers check closing under its lock.
DeviceServer::PeerPtr DeviceServer::findPeer(const std::string& clientID) const {
  std::lock_guard lock(peersMutex_);
  for (const auto& peer : peers_) {
    if (peer->client->clientID() == clientID) return peer;
  }
  return nullptr;
}

// Gives -1 for any object that is not a stream, including the device object.
int DeviceServer::streamIndex(ObjectID object) const {
  for (std::size_t i = 0; i < streamObjects_.size(); ++i) {
    if (streamObjects_[i] == object) return int(i);
  }
  return -1;
}

int DeviceServer::streamIndex(const ExtensionStream& stream) const {
  const auto& streams = device_->streams();
  // Bounded by streamObjects_, so before publish every stream gives -1.
  for (std::size_t i = 0; i < streams.size() && i < streamObjects_.size(); ++i) {
    if (streams[i].get() == &stream) return int(i);
  }
  return -1;
}

// Only samples with an image buffer go out, and only to clients that started the stream. A reader
// that already holds kMaxFramesPerReader references misses the frame, and the miss is counted. A
// full socket also skips the frame, while any other socket failure drops the reader.
void DeviceServer::send(ExtensionStream& stream, const media::SampleBufferPtr& sample,
                        std::uint32_t discontinuity, std::uint64_t hostTimeInNanoseconds) {
  auto buffer = sample ? sample->imageBuffer() : nullptr;
  int index = streamIndex(stream);
  if (!buffer || index < 0) return;
  ObjectID object = streamObjects_[std::size_t(index)];
  std::vector<PeerPtr> peers;
  {
    std::lock_guard lock(peersMutex_);
    peers = peers_;
  }
  std::vector<int> unopened;  // the errors of reopens that failed, one per reader
  for (const auto& peer : peers) {
    std::lock_guard lock(peer->mutex);
    if (peer->closing ||
        std::find(peer->started.begin(), peer->started.end(), object) == peer->started.end()) {
      continue;
    }
    if (peer->sent.held() >= wire::kMaxFramesPerReader) {
      ++framesSkipped_;
      continue;
    }
    wire::Frame frame;
    frame.stream = object;
    frame.discontinuity = discontinuity;
    frame.hostTimeNanos = hostTimeInNanoseconds;
    frame.duration = sample->duration;
    // Never waits: a reader whose socket is full misses this frame.
    const PictureSendResult sent = sendPicture(
        peer->sent, buffer, std::move(frame), [&](const wire::Message& message, int descriptor) {
          return wire::sendPacket(peer->socket.get(), wire::encode(message), descriptor, 0);
        });
    if (sent != PictureSendResult::sent) {
      // Read before anything else can change it: the failed open was the last call.
      if (sent == PictureSendResult::noDescriptor) unopened.push_back(errno);
      ++framesSkipped_;
      if (sent == PictureSendResult::failed) drop(*peer, false);
    }
  }
  // Told after leaving the readers' locks, at the rate of the other per-frame lines: a frame
  // that no reader could be given must not go unseen, yet a lasting shortage (out of
  // descriptors) must not fill the log at the frame rate.
  for (int error : unopened) {
    const std::uint64_t n = ++picturesNotOpened_;
    // Logs the 1st, 2nd and 3rd miss, then every 120th: 120, 240 and so on.
    if (log_ && (n <= 3 || n % 120 == 0)) {
      log_(fmt::format(
          "camera service: a reader misses a frame: no read-only copy of the picture could be "
          "opened ({}); {} so far",
          std::strerror(error), n));
    }
  }
}

// Every failure is reported through the callback queue, never inside this call. At most
// kMaxConsumesPerStream requests wait per client and stream. The sequence number comes from one
// counter per client shared by all of its streams.
void DeviceServer::consume(ExtensionStream& stream, const ClientPtr& client,
                           ConsumeCompletion completion, SampleArrival arrival) {
  auto fail = [&](Error error) {
    queue_->async([completion = std::move(completion), error = std::move(error)] {
      completion(nullptr, 0, 0, false, error);
    });
  };
  int index = streamIndex(stream);
  auto peer = client ? findPeer(client->clientID()) : nullptr;
  if (!peer || index < 0) return fail(clientGone());
  ObjectID object = streamObjects_[std::size_t(index)];
  std::lock_guard lock(peer->mutex);
  if (peer->closing) return fail(clientGone());
  if (std::find(peer->started.begin(), peer->started.end(), object) == peer->started.end()) {
    return fail(Error{Error::Code::streamStopped, "the client has not started the stream"});
  }
  auto waiting = std::count_if(peer->consumes.begin(), peer->consumes.end(),
                               [&](const Peer::Consume& c) { return c.stream == object; });
  if (std::size_t(waiting) >= kMaxConsumesPerStream) {
    return fail(Error{Error::Code::busy, "too many consume requests waiting"});
  }
  std::uint64_t seq = ++peer->lastRequestSeq;
  peer->consumes.push_back(Peer::Consume{object, seq, std::move(completion), std::move(arrival)});
  // A failed send drops the client, and its disconnection fails this request.
  sendControl(*peer, wire::ConsumeRequest{object, seq});
}

void DeviceServer::notifyScheduledOutputChanged(ExtensionStream& stream,
                                                const ScheduledOutput& output) {
  int index = streamIndex(stream);
  if (index < 0) return;
  ObjectID object = streamObjects_[std::size_t(index)];
  std::vector<PeerPtr> peers;
  {
    std::lock_guard lock(peersMutex_);
    peers = peers_;
  }
  // Encoded once and sent to every client that started the stream.
  auto bytes = wire::encode(
      wire::ScheduledOutput{object, output.sequenceNumber, output.hostTimeInNanoseconds});
  for (const auto& peer : peers) {
    std::lock_guard lock(peer->mutex);
    if (peer->closing ||
        std::find(peer->started.begin(), peer->started.end(), object) == peer->started.end()) {
      continue;
    }
    // Only news: a full socket skips it.
    if (wire::sendPacket(peer->socket.get(), bytes, -1, 0) == wire::SendResult::failed) {
      drop(*peer, false);
    }
  }
}

}  // namespace orvanta::cmio
