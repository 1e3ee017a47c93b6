#include "app/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace orvanta {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
// The byte that wakes the thread to end it; signal numbers are never 0.
constexpr unsigned char kStop = 0;

// The pipe the handler writes into while a watcher is installed; -1 otherwise.
std::atomic<int> signalPipe{-1};
struct sigaction previous[2];

// Async-signal-safe: one write, errno kept.
void onSignal(int signal) {
  const int saved = errno;
  const int fd = signalPipe.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

std::unique_ptr<QuitSignals> QuitSignals::install(Handler handler) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  int expected = -1;
  if (!signalPipe.compare_exchange_strong(expected, writeEnd.get())) return nullptr;
  // A full pipe must never block the handler.
  ::fcntl(writeEnd.get(), F_SETFL, ::fcntl(writeEnd.get(), F_GETFL) | O_NONBLOCK);
  std::unique_ptr<QuitSignals> watcher(
      new QuitSignals(std::move(readEnd), std::move(writeEnd), std::move(handler)));
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Once handled, the next one of its kind takes the default action: a second Ctrl-C ends a
    // quit that hangs.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(kSignals[i], &action, &previous[i]);
  }
  return watcher;
}

QuitSignals::QuitSignals(UniqueFd readEnd, UniqueFd writeEnd, Handler handler)
    : readEnd_(std::move(readEnd)), writeEnd_(std::move(writeEnd)), handler_(std::move(handler)) {
  thread_ = std::thread([this] { run(); });
}

QuitSignals::~QuitSignals() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &previous[i], nullptr);
  }
  signalPipe.store(-1);
  const unsigned char stop = kStop;
  [[maybe_unused]] const ssize_t n = ::write(writeEnd_.get(), &stop, 1);
  thread_.join();
}

void QuitSignals::run() {
  bool handled = false;
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(readEnd_.get(), &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kStop) return;
    if (handled) continue;
    handled = true;
    if (handler_) handler_(byte);
  }
}

}  // namespace orvanta
