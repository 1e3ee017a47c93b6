#include "platform/app_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/peer_credentials.h"

namespace orvanta {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a start that has connected gets to say what it wants: the running app answers one
// start at a time.
constexpr auto kRequestPatience = 5s;
// The rest between tries while the running app is not listening.
constexpr auto kRetryPause = 20ms;

std::string lastError() { return std::strerror(errno); }

// The socket's address through the folder's descriptor: short whatever the folder's path.
sockaddr_un socketAddress(int folder) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = fmt::format("/proc/self/fd/{}/{}", folder, AppInstance::kSocketName);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// The folder, made when missing and opened without following a link; mode 0700, this user's.
UniqueFd openFolder(const std::filesystem::path& folder, std::string& problem) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    problem = fmt::format("the app's folder {}: {}", folder.string(), lastError());
    return {};
  }
  if (st.st_uid != ::geteuid()) {
    problem = fmt::format("the app's folder {} belongs to another user", folder.string());
    return {};
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    problem = fmt::format("the app's folder {}: {}", folder.string(), lastError());
    return {};
  }
  return fd;
}

// Waits until `fd` is readable or hung up, or `wake` is readable, or `until` has come (max:
// never). True when `fd` is.
bool readable(int fd, int wake, Clock::time_point until) {
  for (;;) {
    int timeout = -1;
    if (until != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      timeout = int(std::min<long long>(left, INT_MAX));
    }
    pollfd polls[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(polls, wake >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (wake >= 0 && polls[1].revents != 0) return false;
    return polls[0].revents != 0;
  }
}

bool sendPacket(int fd, std::string_view bytes) {
  ssize_t sent;
  do {
    sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == ssize_t(bytes.size());
}

// One packet, or nothing when the peer hung up or failed.
std::optional<std::string> receivePacket(int fd) {
  char buffer[64];
  ssize_t got;
  do {
    got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  return std::string(buffer, std::size_t(got));
}

// Takes the free lock's place: the socket a crashed app left is replaced. Null when listening
// fails (`problem` says why).
UniqueFd listenAt(int folder, std::string& problem) {
  if (::unlinkat(folder, AppInstance::kSocketName, 0) != 0 && errno != ENOENT) {
    problem = fmt::format("cannot remove the old {}: {}", AppInstance::kSocketName, lastError());
    return {};
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const sockaddr_un address = socketAddress(folder);
  if (!listener ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    problem = fmt::format("cannot listen on {}: {}", AppInstance::kSocketName, lastError());
    return {};
  }
  return listener;
}

enum class Ask { answered, notListening, refused };

// Asks the app listening in `folder` to show its window.
Ask askToShow(int folder, Clock::time_point until, AppInstance::Claim& claim) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket) {
    claim.problem = fmt::format("no socket: {}", lastError());
    return Ask::refused;
  }
  const sockaddr_un address = socketAddress(folder);
  int connected;
  do {
    connected =
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  // Nothing there yet (the app has just taken the lock) or any more (it is quitting), or a socket
  // file nobody listens on.
  if (connected != 0) return Ask::notListening;
  const auto peer = peerCredentials(socket.get());
  if (!peer) return Ask::notListening;
  claim.runningPid = peer->pid;
  if (peer->uid != ::geteuid()) {
    claim.problem =
        fmt::format("the app's socket is held by process {} of user {}", peer->pid, peer->uid);
    return Ask::refused;
  }
  if (!sendPacket(socket.get(), AppInstance::kShow)) return Ask::notListening;
  if (!readable(socket.get(), -1, until)) {
    claim.problem = fmt::format("Orvanta runs already (process {}) but does not answer", peer->pid);
    return Ask::refused;
  }
  const auto reply = receivePacket(socket.get());
  // Hung up on without an answer: the running app is quitting, or it is not the app.
  if (!reply) return Ask::notListening;
  if (*reply != AppInstance::kShown) {
    claim.problem =
        fmt::format("process {} on the app's socket answered something else", peer->pid);
    return Ask::refused;
  }
  return Ask::answered;
}

}  // namespace

std::filesystem::path AppInstance::folder(const Paths& paths) {
  return paths.resolve(paths.runtime.string()) / "orvanta";
}

AppInstance::Claim AppInstance::claim(const std::filesystem::path& folder, const Options& options) {
  Claim claim;
  UniqueFd dir = openFolder(folder, claim.problem);
  if (!dir) return claim;
  UniqueFd lock(::openat(dir.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) {
    claim.problem = fmt::format("cannot open {}: {}", (folder / kLockName).string(), lastError());
    return claim;
  }
  const auto until = Clock::now() + options.patience;
  bool toldWaiting = false;
  for (;;) {
    int locked;
    do {
      locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
      UniqueFd listener = listenAt(dir.get(), claim.problem);
      if (!listener) return claim;
      claim.outcome = Claim::Outcome::first;
      claim.instance.reset(new AppInstance(std::move(dir), std::move(lock), std::move(listener)));
      return claim;
    }
    if (errno != EWOULDBLOCK) {
      claim.problem = fmt::format("cannot lock {}: {}", (folder / kLockName).string(), lastError());
      return claim;
    }
    if (options.replacesRunning && !toldWaiting && options.waiting) options.waiting();
    toldWaiting = true;
    const Ask asked =
        options.replacesRunning ? Ask::notListening : askToShow(dir.get(), until, claim);
    switch (asked) {
      case Ask::answered:
        claim.outcome = Claim::Outcome::handedOver;
        return claim;
      case Ask::refused:
        claim.outcome = Claim::Outcome::refused;
        return claim;
      case Ask::notListening:
        break;
    }
    if (Clock::now() >= until) {
      claim.outcome = Claim::Outcome::refused;
      claim.problem =
          fmt::format("Orvanta runs already ({} is locked) but {}", (folder / kLockName).string(),
                      options.replacesRunning ? "does not end" : "does not listen");
      return claim;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

AppInstance::AppInstance(UniqueFd folder, UniqueFd lock, UniqueFd listener)
    : folder_(std::move(folder)), lock_(std::move(lock)), listener_(std::move(listener)) {}

AppInstance::~AppInstance() { stopServing(); }

void AppInstance::serve(std::function<void(pid_t)> show) {
  if (thread_.joinable() || !listener_) return;
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return;
  thread_ = std::thread([this, show = std::move(show)] {
    pthread_setname_np(pthread_self(), "orvanta.instance");
    run(show);
  });
}

void AppInstance::stopServing() {
  if (thread_.joinable()) {
    stopping_ = true;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  if (listener_) {
    listener_.reset();
    // Still under the lock: the socket file is this process's own.
    ::unlinkat(folder_.get(), kSocketName, 0);
  }
}

void AppInstance::run(const std::function<void(pid_t)>& show) {
  while (!stopping_) {
    if (!readable(listener_.get(), wake_.get(), Clock::time_point::max())) continue;
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the connection stays in the backlog; rest rather than spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
        std::this_thread::sleep_for(100ms);
      }
      continue;
    }
    answer(UniqueFd(fd), show);
  }
}

void AppInstance::answer(UniqueFd connection, const std::function<void(pid_t)>& show) {
  const auto peer = peerCredentials(connection.get());
  // Another user's program may not bring this user's window up: hang up at once.
  if (!peer || peer->uid != ::geteuid()) return;
  if (!readable(connection.get(), wake_.get(), Clock::now() + kRequestPatience)) return;
  const auto request = receivePacket(connection.get());
  if (request != kShow) return;
  show(peer->pid);
  sendPacket(connection.get(), kShown);
}

}  // namespace orvanta
