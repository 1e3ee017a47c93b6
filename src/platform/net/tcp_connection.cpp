/*
 * Implements TCP connections on POSIX sockets. A TcpConnection handle owns a shared Core, whose
 * I/O thread, started by start(), resolves the endpoint, connects to the first address that
 * accepts, then serves queued receives and sends with poll(). Callers on any thread add requests
 * or cancel under Core's mutex and wake the thread through an eventfd. Every state change and
 * completion is posted to the queue given to start(). Failure, cancellation or an overflowing send
 * queue ends the connection through finish(), which reports the final state and hands the dropped
 * requests to the queue to be destroyed there.
 */
#include "platform/net/tcp_connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "platform/unique_fd.h"

namespace orvanta::net {

std::string_view describe(ConnectionState state) {
  switch (state) {
    case ConnectionState::setup:
      return "setup";
    case ConnectionState::preparing:
      return "preparing";
    case ConnectionState::waiting:
      return "waiting";
    case ConnectionState::ready:
      return "ready";
    case ConnectionState::failed:
      return "failed";
    case ConnectionState::cancelled:
      return "cancelled";
  }
  return "unknown";
}

// Keeps the errno code with the system's message for it, so ECONNREFUSED gives its code and
// "Connection refused".
NetError errnoError(int code) { return NetError{code, std::system_category().message(code)}; }

// The failure reported when addSend refused a message because the queued bytes would pass
// Connection::maxPendingSendBytes.
NetError sendQueueFull() { return NetError{ENOBUFS, "Send queue full: the peer is not reading"}; }

namespace {

// A socket address copied out of getaddrinfo's list, so it outlives freeaddrinfo; length is the
// part of storage in use.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Completes once at least minimum bytes are held; a single recv never asks for more than maximum
// less what is already held.
struct ReceiveRequest {
  std::size_t minimum = 1;
  std::size_t maximum = 1;
  Connection::ReceiveCompletion completion;
};

// offset counts the bytes of this message already written, so a partial send resumes where it
// stopped.
struct SendRequest {
  std::vector<std::uint8_t> bytes;
  std::size_t offset = 0;
  Connection::SendCompletion completion;
};

// The numeric host and port of a socket address.
std::optional<HostPortEndpoint> numericEndpoint(const sockaddr* addr, socklen_t length) {
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  // The numeric flags keep getnameinfo from doing any lookup, so this never waits on DNS.
  if (getnameinfo(addr, length, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return std::nullopt;
  }
  // The service text is the decimal port, e.g. "443" gives 443; 0 or anything outside 1..65535
  // gives no endpoint.
  int port = std::atoi(service);
  if (port <= 0 || port > 65535) return std::nullopt;
  return HostPortEndpoint{host, static_cast<std::uint16_t>(port)};
}

// Resolves host and port; numericOnly asks the resolver for no name lookup at all.
std::variant<std::vector<Address>, NetError> lookUp(const std::string& host, std::uint16_t port,
                                                    bool numericOnly) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_NUMERICHOST a name fails at once instead of going to DNS, which is how resolveHost
  // tells addresses from names.
  hints.ai_flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : 0);
  addrinfo* list = nullptr;
  std::string service = fmt::format("{}", port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno; other codes get the resolver's own text, prefixed by
    // the host.
    if (rc == EAI_SYSTEM) return errnoError(errno);
    return NetError{0, fmt::format("{}: {}", host, gai_strerror(rc))};
  }
  std::vector<Address> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // An entry longer than sockaddr_storage would overflow the copy, so it is skipped.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(list);
  // A success therefore always holds at least one address.
  if (out.empty()) return NetError{0, fmt::format("{}: no address", host)};
  return out;
}

// The state shared by the connection's handle, its I/O thread and the tasks it posts.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(Endpoint endpoint, std::shared_ptr<ServiceResolver> resolver)
      : endpoint_(std::move(endpoint)), resolver_(std::move(resolver)) {
    // Non-blocking, so wake never blocks a caller and drainWake can read until the descriptor is
    // empty.
    wakeFd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  }

  const Endpoint& endpoint() const { return endpoint_; }

  void setStateHandler(Connection::StateHandler handler) {
    std::lock_guard lock(mutex_);
    stateHandler_ = std::move(handler);
  }

  // Returns false when the connection was cancelled before it started.
  bool setQueue(dispatch::QueuePtr queue) {
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
    return !cancelled_;
  }

  void addReceive(ReceiveRequest request) {
    {
      std::lock_guard lock(mutex_);
      // A request made after a cancel or the end is dropped here without its completion being
      // called.
      if (cancelled_ || finished_) return;
      receives_.push_back(std::move(request));
    }
    wake();
  }

  void addSend(SendRequest request) {
    {
      std::lock_guard lock(mutex_);
      // After an overflow every further send is dropped as well, since the connection is ending.
      if (cancelled_ || finished_ || sendOverflow_) return;
      // The message being written, the front one, is not counted: one message always goes.
      const std::size_t behind =
          sends_.empty() ? 0 : pendingSendBytes_ - sends_.front().bytes.size();
      // E.g. were the bound 100 bytes, with an 80-byte front message and 30 bytes behind it, a new
      // message fits only up to 70 bytes; a message to an empty queue is accepted whatever its
      // size.
      if (!sends_.empty() && request.bytes.size() > Connection::maxPendingSendBytes - behind) {
        // The peer has stopped reading: the I/O thread ends the connection. The refused
        // message goes with this call (its completion is dropped; the caller holds the
        // connection, so nothing it holds can be the last reference).
        sendOverflow_ = true;
      } else {
        pendingSendBytes_ += request.bytes.size();
        sends_.push_back(std::move(request));
      }
    }
    wake();
  }

  void cancel() {
    {
      std::lock_guard lock(mutex_);
      // Only the first call sets the flag and wakes; before start, setQueue sees the flag instead
      // of the I/O thread.
      if (cancelled_) return;
      cancelled_ = true;
    }
    wake();
  }

  std::optional<HostPortEndpoint> remote() const {
    std::lock_guard lock(mutex_);
    return remote_;
  }

  // The I/O thread's whole work.
  void run();

  // Called by the resolver's thread.
  void resolved(std::variant<std::vector<Address>, NetError> result) {
    {
      std::lock_guard lock(mutex_);
      // Stored for awaitResolved; this runs on the I/O thread for a numeric host and on a lookup
      // thread for a name.
      resolveResult_ = std::move(result);
    }
    wake();
  }

  // Reports `cancelled` for a connection cancelled before it started.
  void reportCancelledBeforeStart() { finish(ConnectionState::cancelled, std::nullopt); }

 private:
  void wake() {
    std::uint64_t one = 1;
    // The result is ignored: a wake only has to leave the descriptor readable for the next poll.
    ssize_t ignored = ::write(wakeFd_.get(), &one, sizeof one);
    (void)ignored;
  }
  // One eventfd read returns and clears the whole counter, so the loop ends when the next read
  // fails as empty.
  void drainWake() {
    std::uint64_t value;
    while (::read(wakeFd_.get(), &value, sizeof value) > 0) {
    }
  }

  // Cancelled, or a send went beyond the bound: the connection must end.
  bool mustStop() const {
    std::lock_guard lock(mutex_);
    return cancelled_ || sendOverflow_;
  }

  // Ends a connection that must stop before it was served.
  void finishStopped() {
    bool cancelled = false;
    {
      std::lock_guard lock(mutex_);
      cancelled = cancelled_;
    }
    // Cancellation wins over overflow when both are set, so a cancelled connection reports
    // `cancelled`, not a failure.
    if (cancelled) {
      finish(ConnectionState::cancelled, std::nullopt);
    } else {
      finish(ConnectionState::failed, sendQueueFull());
    }
  }

  void post(dispatch::Task task) {
    // The queue is copied under the lock and used after it, so no task is handed over under
    // mutex_; once finish has cleared queue_, nothing more is posted.
    dispatch::QueuePtr queue;
    {
      std::lock_guard lock(mutex_);
      queue = queue_;
    }
    if (queue) queue->async(std::move(task));
  }

  // The handler is read when the task runs, not when it is posted; after `failed` or `cancelled`
  // it is cleared, so later states find no handler and what it captured is released on the queue.
  void postState(ConnectionState state, std::optional<NetError> error) {
    // self keeps the Core alive until the task has run.
    post([self = shared_from_this(), state, error = std::move(error)] {
      Connection::StateHandler handler;
      {
        std::lock_guard lock(self->mutex_);
        handler = self->stateHandler_;
        if (state == ConnectionState::failed || state == ConnectionState::cancelled) {
          self->stateHandler_ = nullptr;
        }
      }
      if (handler) handler(state, error);
    });
  }

  // Ends the connection: reports the final state and drops the waiting requests on the queue
  // (their completions may hold anything, including the connection's own handle).
  void finish(ConnectionState state, std::optional<NetError> error) {
    std::deque<ReceiveRequest> receives;
    std::deque<SendRequest> sends;
    {
      std::lock_guard lock(mutex_);
      // From here on addReceive and addSend drop new requests.
      finished_ = true;
      receives.swap(receives_);
      sends.swap(sends_);
      pendingSendBytes_ = 0;
    }
    postState(state, std::move(error));
    if (!receives.empty() || !sends.empty()) {
      // The requests go to the queue in a shared pair that a task clears, so whatever their
      // completions hold, possibly the connection's handle, is released there uncalled rather than
      // on the I/O thread.
      auto leftovers =
          std::make_shared<std::pair<std::deque<ReceiveRequest>, std::deque<SendRequest>>>(
              std::move(receives), std::move(sends));
      post([leftovers] {
        leftovers->first.clear();
        leftovers->second.clear();
      });
    }
    // Nothing is posted any more; let the queue go with the last task.
    std::lock_guard lock(mutex_);
    queue_ = nullptr;
  }

  // Waits for the wake descriptor and, when given, a socket event. Returns the socket's
  // revents (0 when only woken).
  short waitFor(int fd, short events) {
    pollfd fds[2];
    // A wake written after the caller's last state check but before poll leaves the counter
    // non-zero, so poll returns at once and no request is missed.
    fds[0] = {wakeFd_.get(), POLLIN, 0};
    fds[1] = {fd, events, 0};
    int count = fd >= 0 ? 2 : 1;
    // Blocks with no timeout, retrying on EINTR; any other error returns as if only woken, since
    // revents stay 0.
    while (::poll(fds, count, -1) < 0) {
      if (errno != EINTR) break;
    }
    if (fds[0].revents & POLLIN) drainWake();
    return count == 2 ? fds[1].revents : 0;
  }

  // Resolution: nothing when cancelled.
  std::optional<std::variant<std::vector<Address>, NetError>> resolve();
  std::optional<std::variant<std::vector<Address>, NetError>> awaitResolved();
  void resolveHost(const std::string& host, std::uint16_t port);
  // Connects to the first address that accepts; -1 with the last error, or -1 when cancelled.
  UniqueFd connectAny(const std::vector<Address>& addresses, std::optional<NetError>& error);
  void serve(UniqueFd sock);

  const Endpoint endpoint_;
  const std::shared_ptr<ServiceResolver> resolver_;
  UniqueFd wakeFd_;

  mutable std::mutex mutex_;
  dispatch::QueuePtr queue_;
  Connection::StateHandler stateHandler_;
  std::deque<ReceiveRequest> receives_;
  std::deque<SendRequest> sends_;
  std::size_t pendingSendBytes_ = 0;  // the bytes of sends_
  bool sendOverflow_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
  std::optional<HostPortEndpoint> remote_;
  std::optional<std::variant<std::vector<Address>, NetError>> resolveResult_;
};

void Core::resolveHost(const std::string& host, std::uint16_t port) {
  // A numeric-only lookup never waits on the network, so an IPv4, IPv6 or scoped IPv6 address
  // resolves on the I/O thread at once.
  auto numeric = lookUp(host, port, /*numericOnly=*/true);
  if (std::holds_alternative<std::vector<Address>>(numeric)) {
    resolved(std::move(numeric));
    return;
  }
  // A name: the system resolver may take seconds, so it runs on a thread of its own that the
  // connection never waits for when cancelled.
  std::thread([self = shared_from_this(), host, port] {
    self->resolved(lookUp(host, port, /*numericOnly=*/false));
  }).detach();
}

std::optional<std::variant<std::vector<Address>, NetError>> Core::awaitResolved() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // A cancel or overflow is seen before a result already stored, so the connection stops
      // without connecting.
      if (cancelled_ || sendOverflow_) return std::nullopt;
      if (resolveResult_) {
        auto result = std::move(*resolveResult_);
        resolveResult_.reset();
        return result;
      }
    }
    // Sleeps until a call wakes the thread; every wake rechecks the flags and the result.
    waitFor(-1, 0);
  }
}

std::optional<std::variant<std::vector<Address>, NetError>> Core::resolve() {
  if (const auto* hp = endpoint_.asHostPort()) {
    resolveHost(hp->host, hp->port);
    return awaitResolved();
  }
  // Without a resolver a service endpoint fails at once instead of waiting for a result that
  // cannot come.
  if (!resolver_) {
    return std::variant<std::vector<Address>, NetError>(
        NetError{0, "no resolver for service endpoints"});
  }
  // The callback holds only a weak reference: an answer arriving after the Core is gone does
  // nothing, and an unanswered resolve keeps nothing alive.
  std::weak_ptr<Core> weak = weak_from_this();
  resolver_->resolve(*endpoint_.asService(), [weak](std::optional<HostPortEndpoint> address,
                                                    std::optional<NetError> error) {
    auto self = weak.lock();
    if (!self) return;
    // A resolved service still needs an address lookup for its host, numeric or by name, through
    // the same path as a host endpoint.
    if (address) {
      self->resolveHost(address->host, address->port);
    } else {
      // A failure without an error still gets a text, so awaitResolved always receives a result.
      self->resolved(error ? std::move(*error) : NetError{0, "service not resolved"});
    }
  });
  return awaitResolved();
}

UniqueFd Core::connectAny(const std::vector<Address>& addresses, std::optional<NetError>& error) {
  for (const Address& address : addresses) {
    // Each address gets its own non-blocking socket of its family; one that cannot be made or
    // connected is closed as sock goes out of scope, and the next is tried, keeping the latest
    // error.
    UniqueFd sock(
        ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int fd = sock.get();
    if (fd < 0) {
      error = errnoError(errno);
      continue;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    // EINPROGRESS is the normal start of a non-blocking connect; any other error ends this address
    // at once.
    if (rc < 0 && errno != EINPROGRESS) {
      error = errnoError(errno);
      continue;
    }
    while (rc < 0) {
      // An empty descriptor here lets run() tell a stop from a failure by asking mustStop() again.
      if (mustStop()) return UniqueFd();
      // A non-blocking connect signals writability on success and on failure, and SO_ERROR tells
      // which; revents 0 means only a wake, so the flags are checked again.
      short revents = waitFor(fd, POLLOUT);
      if (revents == 0) continue;
      int soError = 0;
      socklen_t len = sizeof soError;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
      if (soError == 0) {
        rc = 0;
      } else {
        error = errnoError(soError);
        break;
      }
    }
    if (rc == 0) return sock;
  }
  // error is still empty only when no address was tried.
  if (!error) error = NetError{0, "no address to connect to"};
  return UniqueFd();
}

void Core::run() {
  // Posted before any lookup, so the handler sees `preparing` even when resolution fails at once.
  postState(ConnectionState::preparing, std::nullopt);
  auto resolution = resolve();
  // No resolution means a cancel or an overflow; finishStopped picks `cancelled` or the send-queue
  // failure.
  if (!resolution) {
    finishStopped();
    return;
  }
  if (auto* error = std::get_if<NetError>(&*resolution)) {
    finish(ConnectionState::failed, std::move(*error));
    return;
  }
  std::optional<NetError> error;
  UniqueFd sock = connectAny(std::get<std::vector<Address>>(*resolution), error);
  const int fd = sock.get();
  if (fd < 0) {
    // A connect that ends while a stop is pending reports the stop, not the connect error.
    if (mustStop()) {
      finishStopped();
    } else {
      finish(ConnectionState::failed, std::move(error));
    }
    return;
  }
  // TCP_NODELAY sends small messages at once rather than holding them to merge; the result is not
  // checked.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  // remote_ stays empty when the peer's address cannot be read or printed numerically, so
  // remoteEndpoint() may be empty on a ready connection.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
    auto remote = numericEndpoint(reinterpret_cast<sockaddr*>(&peer), peerLength);
    std::lock_guard lock(mutex_);
    remote_ = std::move(remote);
  }
  serve(std::move(sock));
}

void Core::serve(UniqueFd sock) {
  const int fd = sock.get();
  postState(ConnectionState::ready, std::nullopt);
  std::vector<std::uint8_t> received;  // bytes of the front receive, until its minimum is met
  std::vector<std::uint8_t> scratch;   // what one recv() reads, reused
  bool endOfStream = false;
  // Closes the socket, gives the front receive the error with no data and not complete, and ends
  // with `failed`; the other waiting requests are dropped by finish uncalled.
  auto fail = [&](NetError error) {
    sock.reset();
    std::optional<ReceiveRequest> front;
    {
      std::lock_guard lock(mutex_);
      if (!receives_.empty()) {
        front = std::move(receives_.front());
        receives_.pop_front();
      }
    }
    if (front) {
      post([completion = std::move(front->completion), error] { completion({}, false, error); });
    }
    finish(ConnectionState::failed, std::move(error));
  };

  for (;;) {
    bool wantReceive = false;
    bool wantSend = false;
    bool overflow = false;
    std::size_t maximum = 0;
    {
      std::lock_guard lock(mutex_);
      // Checked first each pass, so a cancel ends the loop into `cancelled` even with requests
      // pending.
      if (cancelled_) break;
      overflow = sendOverflow_;
      wantReceive = !receives_.empty();
      wantSend = !sends_.empty();
      if (wantReceive) maximum = receives_.front().maximum;
    }
    // Only this thread ends the connection on overflow; addSend merely sets the flag on the
    // caller's thread.
    if (overflow) {
      fail(sendQueueFull());
      return;
    }
    if (wantReceive && endOfStream) {
      // The peer has ended its side: every receive completes at once, marked complete.
      ReceiveRequest request;
      {
        std::lock_guard lock(mutex_);
        request = std::move(receives_.front());
        receives_.pop_front();
      }
      // The receive gets whatever is held, possibly fewer bytes than its minimum or none, e.g. 3
      // bytes toward a minimum of 10 are handed over marked complete.
      post([completion = std::move(request.completion), data = std::move(received)]() mutable {
        completion(std::move(data), true, std::nullopt);
      });
      received.clear();
      continue;
    }
    // With no request the socket is not polled at all and the thread waits on the wake descriptor
    // alone, so a peer close is noticed only once a receive is asked.
    short events = static_cast<short>((wantReceive ? POLLIN : 0) | (wantSend ? POLLOUT : 0));
    short revents = waitFor(events != 0 ? fd : -1, events);
    // POLLERR without a pending SO_ERROR falls through to the reads and writes below; POLLNVAL
    // means the descriptor is not open and ends the connection with EBADF.
    if (revents & (POLLERR | POLLNVAL)) {
      int soError = 0;
      socklen_t len = sizeof soError;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
      if (soError != 0 || (revents & POLLNVAL)) {
        fail(errnoError(soError != 0 ? soError : EBADF));
        return;
      }
    }
    // POLLHUP and POLLERR also lead to a recv, so a closed or broken socket shows up as end of
    // stream or an error instead of being polled again.
    if (wantReceive && (revents & (POLLIN | POLLHUP | POLLERR))) {
      // received stays below the front's minimum, which is at most its maximum, so want is never
      // 0; e.g. maximum 512 with 200 held reads at most 312, and scratch only grows, so it is
      // reused.
      std::size_t want = maximum > received.size() ? maximum - received.size() : 0;
      if (scratch.size() < want) scratch.resize(want);
      ssize_t n = ::recv(fd, scratch.data(), want, 0);
      if (n < 0) {
        // EAGAIN and EINTR just go round again; the next poll waits for more.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          fail(errnoError(errno));
          return;
        }
      } else if (n == 0) {
        // Only recorded here; the next pass hands the held bytes to the front receive, and each
        // later receive completes at once with no data.
        endOfStream = true;
        continue;
      } else {
        received.insert(received.end(), scratch.begin(), scratch.begin() + n);
        ReceiveRequest request;
        bool complete = false;
        {
          std::lock_guard lock(mutex_);
          if (received.size() >= receives_.front().minimum) {
            request = std::move(receives_.front());
            receives_.pop_front();
            complete = true;
          }
        }
        if (complete) {
          post([completion = std::move(request.completion), data = std::move(received)]() mutable {
            completion(std::move(data), false, std::nullopt);
          });
          // Assigned, not cleared, since its buffer was moved into the task.
          received = {};
        }
      }
    }
    // Writes while the socket takes bytes, so one pass can finish several messages.
    if (wantSend && (revents & POLLOUT)) {
      for (;;) {
        SendRequest* front = nullptr;
        {
          std::lock_guard lock(mutex_);
          if (sends_.empty()) break;
          front = &sends_.front();  // only this thread removes sends
        }
        // An empty message has nothing to write and counts as sent at once, without a send call.
        std::size_t left = front->bytes.size() - front->offset;
        ssize_t n =
            left == 0 ? 0 : ::send(fd, front->bytes.data() + front->offset, left, MSG_NOSIGNAL);
        if (n < 0) {
          // A full socket buffer stops writing until the next POLLOUT; the front keeps its offset.
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
          int code = errno;
          // The failing message's own completion gets the error; the messages behind it are
          // dropped uncalled by finish.
          SendRequest failed;
          {
            std::lock_guard lock(mutex_);
            failed = std::move(sends_.front());
            sends_.pop_front();
          }
          if (failed.completion) {
            post([completion = std::move(failed.completion), error = errnoError(code)] {
              completion(error);
            });
          }
          fail(errnoError(code));
          return;
        }
        front->offset += static_cast<std::size_t>(n);
        // A partial write leaves the rest for the next POLLOUT.
        if (front->offset < front->bytes.size()) break;
        SendRequest done;
        {
          std::lock_guard lock(mutex_);
          done = std::move(sends_.front());
          sends_.pop_front();
          // The queued bytes drop only when a whole message is written, so the front's full size
          // counts until then.
          pendingSendBytes_ -= done.bytes.size();
        }
        // A send without a completion is written all the same; nothing is posted for it.
        if (done.completion) {
          post([completion = std::move(done.completion)] { completion(std::nullopt); });
        }
      }
    }
  }
  // Reached only by cancellation: the socket closes before `cancelled` is reported and the waiting
  // requests are dropped.
  sock.reset();
  finish(ConnectionState::cancelled, std::nullopt);
}

// The handle callers hold; its Core lives on while the I/O thread or posted tasks still reference
// it.
class TcpConnection final : public Connection {
 public:
  TcpConnection(Endpoint endpoint, std::shared_ptr<ServiceResolver> resolver)
      : core_(std::make_shared<Core>(std::move(endpoint), std::move(resolver))) {}

  // Cancels, then waits for the I/O thread to end; when the last reference drops on the I/O thread
  // itself, which cannot join itself, the thread is detached and ends on its own.
  ~TcpConnection() override {
    core_->cancel();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  const Endpoint& endpoint() const override { return core_->endpoint(); }
  void setStateHandler(StateHandler handler) override {
    core_->setStateHandler(std::move(handler));
  }

  // startMutex_ makes start take effect once; a second call, from any thread, is ignored.
  void start(dispatch::QueuePtr queue) override {
    std::lock_guard lock(startMutex_);
    if (started_) return;
    started_ = true;
    // A connection cancelled before start reports `cancelled` on the given queue, and no thread is
    // made.
    if (!core_->setQueue(std::move(queue))) {
      core_->reportCancelledBeforeStart();
      return;
    }
    // The thread holds its own reference to the Core, so run() keeps its state even if the handle
    // is destroyed meanwhile.
    thread_ = std::thread([core = core_] { core->run(); });
  }

  void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override {
    // A minimum of 0 becomes 1 and a maximum below the minimum is raised to it: (0, 0) becomes (1,
    // 1), (8, 4) becomes (8, 8).
    minimum = std::max<std::size_t>(minimum, 1);
    maximum = std::max(maximum, minimum);
    core_->addReceive(ReceiveRequest{minimum, maximum, std::move(completion)});
  }

  void send(std::vector<std::uint8_t> message, SendCompletion completion) override {
    core_->addSend(SendRequest{std::move(message), 0, std::move(completion)});
  }

  void cancel() override { core_->cancel(); }

  std::optional<HostPortEndpoint> remoteEndpoint() const override { return core_->remote(); }

 private:
  std::shared_ptr<Core> core_;
  std::mutex startMutex_;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace

ConnectionPtr makeTcpConnection(Endpoint endpoint, std::shared_ptr<ServiceResolver> resolver) {
  // Requests made before start() wait in the Core's queues until the thread serves them.
  return std::make_shared<TcpConnection>(std::move(endpoint), std::move(resolver));
}

ConnectionFactory tcpConnectionFactory(std::shared_ptr<ServiceResolver> resolver) {
  // Every connection this factory makes shares the same resolver.
  return [resolver](const Endpoint& endpoint) { return makeTcpConnection(endpoint, resolver); };
}

}  // namespace orvanta::net
