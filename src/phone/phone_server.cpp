/*
 * Runs a single-threaded test peer. One poll loop in run() waits on a signalfd, the listening
 * socket and at most one session socket, and between waits it paces video frames, 20 ms audio
 * chunks and the fault behaviours by monotonic deadlines. Every outgoing frame passes through
 * enqueue, which appends it to the session's queue and calls flush at once; whatever the
 * non-blocking send cannot take stays queued until POLLOUT. Incoming bytes go through the
 * session's MessageReader to handleMessage, which checks the password, applies commands to the
 * shared PhoneState and answers with fresh configurations and streamInfo. Several calls can end
 * the session and reset session_, so callers recheck it after each step.
 */
#include "phone/phone_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace orvanta::phone {

namespace {

// Bytes taken per recv in readFromSession; the buffer lives on the stack, so raising this grows
// that call's stack frame.
constexpr std::size_t kReadChunk = 65536;
// Media waits while this much is queued for a computer that does not keep up.
constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;
// One audio chunk every 20 ms, which is why sendAudioChunk asks the tone for rate / 50 samples,
// e.g. 960 samples at 48000 Hz.
constexpr std::int64_t kAudioChunkNanos = 20'000'000;
// Whole frames sent before the stall-mid-frame fault strikes.
constexpr int kFramesBeforeStall = 10;
// The json-bomb fault's pause between rounds.
constexpr std::int64_t kJsonBombPeriodNanos = 1'000'000'000;
// The sizes the flood faults use unless --fault-bytes says otherwise.
constexpr std::size_t kDefaultChallengeFloodBytes = 16 * 1024 * 1024;
constexpr std::size_t kDefaultFrameFloodBytes = 1024 * 1024;
// Every this many flood frames is marked a key frame.
constexpr std::uint32_t kFloodKeyFrameInterval = 10;

// Nanoseconds of CLOCK_MONOTONIC, which wall-clock changes do not move; every pacing deadline and
// the event log's "t" are measured with it.
std::int64_t monotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Turns an errno value into the system's message text for stderr and disconnect reasons.
std::string errnoText(int code) { return std::system_category().message(code); }

// Lowercase hex with two digits per byte, e.g. {0x0a, 0xff} gives "0aff"; used to log command
// payloads.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Compares without stopping at the first difference.
bool sameSecret(std::span<const std::uint8_t> given, const std::string& expected) {
  // A length mismatch marks the result unequal up front, yet the loop still runs over every given
  // byte, so the time taken depends on the given length and not on where the bytes first differ.
  std::uint8_t diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // The index wraps around the expected text, so an answer longer than it stays in range; the
    // extra length is already counted in diff.
    diff |= given[i] ^
            static_cast<std::uint8_t>(expected[i % std::max<std::size_t>(1, expected.size())]);
  }
  return diff == 0;
}

// Views the string's bytes without copying; the span is only usable while text lives unchanged.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

EventLog::EventLog(const std::optional<std::string>& path) : startNanos_(monotonicNanos()) {
  // Appends with mode 0600; if open fails, fd_ stays negative and write does nothing, the same as
  // with no path.
  if (path) fd_ = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

EventLog::~EventLog() {
  if (fd_ >= 0) ::close(fd_);
}

// Builds the line before taking the lock, so only the write call itself is serialized between
// threads.
void EventLog::write(nlohmann::ordered_json event) {
  if (fd_ < 0) return;
  nlohmann::ordered_json line;
  line["t"] = static_cast<double>(monotonicNanos() - startNanos_) / 1e9;
  // ordered_json keeps insertion order, so "t" always comes first and the event's own keys follow
  // in their given order.
  for (auto& [key, value] : event.items()) line[key] = value;
  // The replace handler substitutes invalid UTF-8 in strings instead of throwing.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mutex_);
  // A failed or short write is not retried; that line is lost or cut.
  ssize_t ignored = ::write(fd_, text.data(), text.size());
  (void)ignored;
}

// ---------------------------------------------------------------------------------------------

struct PhoneServer::Session {
  int fd = -1;
  int number = 0;
  std::string peer;
  // Accumulates received bytes across recv calls and yields whole messages; once broken() is true
  // the session is ended.
  MessageReader reader;
  // Frames waiting to be sent, oldest first. outOffset counts the bytes of the front frame already
  // sent, and outBytes is the total size of all queued frames, including the sent part of the
  // front one.
  std::deque<std::vector<std::uint8_t>> out;
  std::size_t outOffset = 0;
  std::size_t outBytes = 0;
  // Set while a password challenge is unanswered; until streaming starts, other commands are
  // logged and ignored.
  bool awaitingAuth = false;
  bool streaming = false;
  // Set once the stall fault's cut frame went out; from then on no media is made and commands are
  // ignored, though the socket is still read.
  bool stalled = false;
  // The garbage fault closes the session as soon as the queue empties; run checks this at the end
  // of every pass.
  bool closeWhenFlushed = false;
  Fault fault = Fault::none;
  // Counts whole video frames, so the stall fault can wait for kFramesBeforeStall of them.
  int framesSent = 0;
  std::unique_ptr<VideoEncoder> encoder;
  // Asks the encoder for a key frame; set again after every encoder open, so each new videoConfig
  // is followed by a key frame.
  bool keyFrameNext = true;
  // Monotonic deadlines for the next video frame, audio chunk and json-bomb round; beginStream
  // sets all three to now.
  std::int64_t nextVideo = 0;
  std::int64_t nextAudio = 0;
  std::int64_t nextJsonBomb = 0;
  int jsonBombRounds = 0;
  // Sequence number written big-endian into payload bytes 1 to 4 of each flood frame.
  std::uint32_t floodNumber = 0;
};

// events_ is built from options_.eventsFile; this works only because options_ is declared before
// events_, and members are initialized in declaration order.
PhoneServer::PhoneServer(PhoneOptions options)
    : options_(std::move(options)), events_(options_.eventsFile), tone_(options_.toneHz) {
  state_.quality = options_.quality;
  state_.aspect = options_.aspect;
  state_.audioQuality = options_.audioQuality;
  state_.deviceName = options_.name;
}

// Ends any session first, so its disconnect is logged while events_ still exists.
PhoneServer::~PhoneServer() {
  if (session_) endSession("the phone stops");
  if (listenFd_ >= 0) ::close(listenFd_);
  if (signalFd_ >= 0) ::close(signalFd_);
}

// Resolves the numeric address without DNS and binds the first result; with port 0 the system
// picks the port, which is why the bound port is read back with getsockname.
bool PhoneServer::listen() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string service = fmt::format("{}", options_.port);
  if (getaddrinfo(options_.listenAddress.c_str(), service.c_str(), &hints, &list) != 0 ||
      list == nullptr) {
    fmt::print(stderr, "orvanta-phone: bad listen address {}\n", options_.listenAddress);
    return false;
  }
  // Non-blocking, so accept never holds up the poll loop.
  listenFd_ = ::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = listenFd_ >= 0 && ::bind(listenFd_, list->ai_addr, list->ai_addrlen) == 0 &&
            ::listen(listenFd_, 4) == 0;
  // errno is saved before freeaddrinfo can change it, so the message names the failing socket,
  // bind or listen call.
  int error = errno;
  freeaddrinfo(list);
  if (!ok) {
    fmt::print(stderr, "orvanta-phone: cannot listen on {} port {}: {}\n", options_.listenAddress,
               options_.port, errnoText(error));
    return false;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return true;
}

// SIGINT and SIGTERM are blocked and read from a signalfd, so they become a readable descriptor in
// the poll set instead of interrupting code at arbitrary points.
int PhoneServer::run() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signalFd_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

  if (!listen()) return 1;
  events_.write({{"event", "listening"}, {"address", options_.listenAddress}, {"port", port_}});
  if (options_.portFile) {
    // Written whole under another name first, so a reader never sees half of it.
    std::string temp = *options_.portFile + ".tmp";
    // If the temp file cannot be opened, no port file is written; a rename failure is swallowed
    // through ec.
    if (FILE* f = std::fopen(temp.c_str(), "w")) {
      fmt::print(f, "{}\n", port_);
      std::fclose(f);
      std::error_code ec;
      std::filesystem::rename(temp, *options_.portFile, ec);
    }
  }
  fmt::print("orvanta-phone: listening on {} port {}\n", options_.listenAddress, port_);
  // stdout is flushed so a parent reading it through a pipe sees the line at once.
  std::fflush(stdout);
  if (onListening) onListening(port_);

  const std::int64_t deadline =
      monotonicNanos() + static_cast<std::int64_t>(options_.durationSeconds * 1e9);
  // Integer period: fps 30 gives 33,333,333 ns per frame.
  const std::int64_t videoPeriod = 1'000'000'000 / options_.fps;
  for (;;) {
    std::int64_t now = monotonicNanos();
    if (now >= deadline) break;
    // wakeAt starts at the deadline and is pulled earlier by each pending timer; it becomes the
    // poll timeout.
    std::int64_t wakeAt = deadline;
    // The flood faults refill their queues on every pass, so each wake-up after the socket drains
    // adds more.
    if (session_ && session_->fault == Fault::challengeFlood) floodChallenges();
    if (session_ && session_->fault == Fault::frameFlood && session_->streaming) floodFrames();
    if (session_ && session_->fault == Fault::jsonBomb && session_->streaming) {
      if (now >= session_->nextJsonBomb) {
        sendJsonBombs();
        // sendJsonBombs may have ended the session, so the loop restarts before touching it again.
        if (!session_) continue;
        session_->nextJsonBomb = now + kJsonBombPeriodNanos;
      }
      wakeAt = std::min(wakeAt, session_->nextJsonBomb);
    }
    if (session_ && session_->streaming && !session_->stalled &&
        session_->fault != Fault::frameFlood) {
      Session& s = *session_;
      if (now >= s.nextVideo) {
        // The stall is requested only after kFramesBeforeStall (10) whole frames, so the eleventh
        // frame is the cut one.
        sendVideoFrame(s.fault == Fault::stallMidFrame && s.framesSent >= kFramesBeforeStall);
        if (!session_) continue;
        // Advancing from the previous deadline rather than from now keeps the average rate at fps
        // even when poll wakes a little late.
        s.nextVideo += videoPeriod;
        if (s.nextVideo < now) s.nextVideo = now + videoPeriod;  // no bursts after a delay
      }
      // stalled is checked again because the video frame just sent may have stalled the session.
      if (session_ && !s.stalled && now >= s.nextAudio) {
        sendAudioChunk();
        if (!session_) continue;
        s.nextAudio += kAudioChunkNanos;
        if (s.nextAudio < now) s.nextAudio = now + kAudioChunkNanos;
      }
      // A stalled session adds no media timers, so poll waits only for input, signals or the
      // deadline.
      if (!s.stalled) wakeAt = std::min({wakeAt, s.nextVideo, s.nextAudio});
    }
    pollfd fds[3];
    int count = 0;
    fds[count++] = {signalFd_, POLLIN, 0};
    fds[count++] = {listenFd_, POLLIN, 0};
    if (session_) {
      // The challenge flood never reads: what the computer sends stays in the socket.
      short events = session_->fault == Fault::challengeFlood ? 0 : POLLIN;
      // POLLOUT is asked for only while frames are queued; otherwise a writable socket would wake
      // poll at once and the loop would spin.
      if (!session_->out.empty()) events |= POLLOUT;
      fds[count++] = {session_->fd, events, 0};
    }
    now = monotonicNanos();
    // Rounded up to whole milliseconds so poll never wakes just before a timer, e.g. 1.2 ms left
    // gives a 2 ms timeout.
    int timeoutMs = wakeAt > now ? static_cast<int>((wakeAt - now + 999'999) / 1'000'000) : 0;
    int ready = ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
    // EINTR repeats the loop; any other poll error ends the run, still with status 0.
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    // The signal is read off the signalfd and logged, then the loop stops and run returns
    // normally.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      ssize_t ignored = ::read(signalFd_, &info, sizeof info);
      (void)ignored;
      events_.write({{"event", "signal"}, {"signal", info.ssi_signo}});
      break;
    }
    if (fds[1].revents & POLLIN) accept();
    if (session_ && count == 3 && fds[2].revents != 0) {
      // The challenge flood reads nothing, so only a hang-up or an error ends it.
      if (session_->fault == Fault::challengeFlood) {
        if (fds[2].revents & (POLLHUP | POLLERR)) endSession("closed by the computer");
      } else if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
        readFromSession();
      }
      // session_ is checked again because reading may have ended it.
      if (session_ && (fds[2].revents & POLLOUT)) flush();
    }
    if (session_ && session_->closeWhenFlushed && session_->out.empty()) {
      endSession("fault: closed after garbage");
    }
  }
  events_.write({{"event", "end"}});
  return 0;
}

void PhoneServer::accept() {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
  // Per the socket's non-blocking flag, a failed accept is dropped and the loop carries on.
  if (fd < 0) return;
  char host[NI_MAXHOST] = "?";
  char service[NI_MAXSERV] = "?";
  // Numeric host and service only, so naming the peer never waits on a lookup.
  getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, service,
              sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
  // One computer at a time: the newest connection wins.
  if (session_) endSession("replaced by a new connection");
  startSession(fd, fmt::format("{}:{}", host, service));
}

void PhoneServer::startSession(int fd, std::string peer) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  session_ = std::make_unique<Session>();
  Session& s = *session_;
  s.fd = fd;
  s.number = ++sessionCount_;
  s.peer = std::move(peer);
  // Only the first connection of the run gets the configured fault; every later one behaves
  // normally.
  s.fault = s.number == 1 ? options_.fault : Fault::none;
  events_.write({{"event", "connected"}, {"session", s.number}, {"peer", s.peer}});

  // Faults that return here never reach authentication or streaming; frame-flood and no-state go
  // on to the normal handshake and act later.
  switch (s.fault) {
    case Fault::close:
      endSession("fault: closed at once");
      return;
    case Fault::garbage: {
      std::vector<std::uint8_t> junk(4096);
      // A fixed seed makes the 4096 pseudo-random bytes the same on every run.
      std::uint32_t x = 12345;
      for (auto& b : junk) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
      }
      junk[0] = 0;  // never the magic
      events_.write({{"event", "fault"}, {"fault", "garbage"}, {"bytes", junk.size()}});
      enqueue(std::move(junk));
      s.closeWhenFlushed = true;
      return;
    }
    case Fault::hugeLength: {
      // Only the header and 64 zero bytes follow, then nothing more, while the session stays open.
      auto header = encodeHeader(code::videoData, 0xFFFFFFFFu);
      header.resize(header.size() + 64, 0);
      events_.write({{"event", "fault"}, {"fault", "huge-length"}});
      enqueue(std::move(header));
      return;
    }
    case Fault::challengeFlood:
      // The run loop keeps the challenges coming.
      events_.write({{"event", "fault"},
                     {"fault", "challenge-flood"},
                     {"bytes", options_.faultBytes.value_or(kDefaultChallengeFloodBytes)}});
      return;
    case Fault::frameFlood:
      events_.write({{"event", "fault"},
                     {"fault", "frame-flood"},
                     {"bytes", options_.faultBytes.value_or(kDefaultFrameFloodBytes)}});
      break;
    case Fault::noState:
      events_.write({{"event", "fault"}, {"fault", "no-state"}});
      break;
    case Fault::jsonBomb:
    case Fault::stallMidFrame:
    case Fault::none:
      break;
  }

  // With a password set, streaming waits for cmdAuthResponse. With autoAuth the challenge payload
  // is the password's bytes; otherwise it is empty.
  if (options_.password) {
    s.awaitingAuth = true;
    std::vector<std::uint8_t> challenge;
    if (options_.autoAuth) {
      auto bytes = bytesOf(*options_.password);
      challenge.assign(bytes.begin(), bytes.end());
    }
    enqueue(encodeFrame(code::authChallenge, challenge));
    events_.write(
        {{"event", "sent"}, {"type", "authChallenge"}, {"carriesPassword", options_.autoAuth}});
    return;
  }
  beginStream();
}

// Closes the socket and frees the Session; references to the old Session dangle afterwards, which
// is why callers recheck session_.
void PhoneServer::endSession(const std::string& reason) {
  if (!session_) return;
  ::close(session_->fd);
  events_.write({{"event", "disconnected"}, {"session", session_->number}, {"reason", reason}});
  session_.reset();
}

// Reads until the non-blocking socket reports EAGAIN, so one POLLIN drains everything waiting;
// zero bytes means the peer closed.
void PhoneServer::readFromSession() {
  std::uint8_t buffer[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(session_->fd, buffer, sizeof buffer, 0);
    if (n == 0) {
      endSession("closed by the computer");
      return;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      endSession(errnoText(errno));
      return;
    }
    Session& s = *session_;
    s.reader.feed({buffer, static_cast<std::size_t>(n)});
    // Messages are handled one at a time while the session lasts; a handler that ends it stops the
    // rest.
    while (session_) {
      auto message = session_->reader.next();
      if (!message) break;
      handleMessage(*message);
    }
    if (session_ && session_->reader.broken()) {
      endSession("protocol error");
      return;
    }
    if (!session_) return;
  }
}

void PhoneServer::handleMessage(const Message& message) {
  Session& s = *session_;
  auto name = messageName(message.code);
  nlohmann::ordered_json event{{"event", "command"},
                               {"type", name ? std::string(*name) : std::string("unknown")},
                               {"code", message.code}};
  if (message.code == code::cmdAuthResponse) {
    // The password itself is never written anywhere.
    if (!s.awaitingAuth || !options_.password) {
      event["ignored"] = true;
      events_.write(std::move(event));
      return;
    }
    // Compared as raw bytes against the configured password.
    bool matched = sameSecret(message.payload, *options_.password);
    event["matched"] = matched;
    events_.write(std::move(event));
    std::uint8_t verdict = matched ? 1 : 0;
    // The verdict is one byte, 1 accepted and 0 rejected; after a rejection awaitingAuth stays
    // set, so another response is still checked.
    enqueue(encodeFrame(code::authResult, {&verdict, 1}));
    events_.write({{"event", "sent"}, {"type", "authResult"}, {"accepted", matched}});
    if (matched) {
      s.awaitingAuth = false;
      beginStream();
    }
    return;
  }
  event["payload"] = hex(message.payload);
  if (message.code == code::cmdSelectDevice || message.code == code::cmdSetAvatarCustomization) {
    event["text"] = std::string(message.payload.begin(), message.payload.end());
  }
  // Before authentication completes, or after a stall, commands are logged but change nothing.
  if (!s.streaming || s.stalled) {
    event["ignored"] = true;
    events_.write(std::move(event));
    return;
  }
  CommandEffect effect = applyCommand(state_, message.code, message.payload);
  if (!effect.known) {
    event["ignored"] = true;
    events_.write(std::move(event));
    return;
  }
  event["accepted"] = effect.accepted;
  events_.write(std::move(event));
  // A changed picture size needs a new encoder, which also queues a new videoConfig ahead of the
  // streamInfo below.
  if (effect.videoResized && !openEncoder()) {
    endSession("the encoder failed");
    return;
  }
  if (effect.audioChanged) {
    AudioFormat format{state_.audioRate(), options_.channels, options_.sampleLayout};
    enqueue(encodeFrame(code::audioConfig, audioConfigPayload(format)));
    events_.write({{"event", "sent"}, {"type", "audioConfig"}, {"rate", format.rate}});
  }
  // Every known command, accepted or not, is answered with the full current state.
  sendStreamInfo();
}

// Order matters: streamInfo, then videoConfig from openEncoder, then audioConfig, so the far end
// holds both configurations before the first media frame. Setting every timer to now makes the run
// loop send that frame on its next pass.
void PhoneServer::beginStream() {
  Session& s = *session_;
  s.streaming = true;
  sendStreamInfo();
  if (!openEncoder()) {
    endSession("the encoder failed");
    return;
  }
  AudioFormat format{state_.audioRate(), options_.channels, options_.sampleLayout};
  enqueue(encodeFrame(code::audioConfig, audioConfigPayload(format)));
  events_.write({{"event", "sent"},
                 {"type", "audioConfig"},
                 {"rate", format.rate},
                 {"channels", format.channels},
                 {"format", sampleLayoutName(format.layout)}});
  std::int64_t now = monotonicNanos();
  s.nextVideo = now;
  s.nextAudio = now;
  s.nextJsonBomb = now;
}

bool PhoneServer::openEncoder() {
  Session& s = *session_;
  // A fixed size from the options overrides the one quality and aspect give; the old encoder is
  // released before the new one opens.
  PictureSize size = options_.size.value_or(state_.pictureSize());
  std::string error;
  s.encoder.reset();
  s.encoder = VideoEncoder::open(size.width, size.height, options_.fps, error);
  if (!s.encoder) {
    fmt::print(stderr, "orvanta-phone: {}\n", error);
    events_.write({{"event", "error"}, {"text", error}});
    return false;
  }
  s.keyFrameNext = true;
  enqueue(encodeFrame(code::videoConfig, s.encoder->videoConfigPayload()));
  events_.write(
      {{"event", "sent"}, {"type", "videoConfig"}, {"width", size.width}, {"height", size.height}});
  return true;
}

void PhoneServer::sendStreamInfo() {
  // The no-state fault suppresses every streamInfo, including the one sendJsonBombs would end
  // with.
  if (session_ && session_->fault == Fault::noState) return;
  std::string json = state_.toJson();
  enqueue(encodeFrame(code::streamInfo, bytesOf(json)));
  events_.write({{"event", "sent"},
                 {"type", "streamInfo"},
                 {"state", nlohmann::ordered_json::parse(json, nullptr, false)}});
}

void PhoneServer::sendVideoFrame(bool stallHalfway) {
  Session& s = *session_;
  // Dropping frames here, rather than queueing them, keeps memory bounded at about kMaxQueuedBytes
  // plus one frame.
  if (s.outBytes > kMaxQueuedBytes) return;  // the computer is behind: make no more
  const Camera* camera = state_.selectedCamera();
  PictureStyle style;
  style.frontCamera = camera != nullptr && camera->position == "front";
  style.mirrored = state_.mirrorOn;
  style.faceBlur = state_.faceBlurOn;
  // light maps to 0 and strong to 2; any other text maps to 1.
  style.blurStrength = state_.blurStrength == "light" ? 0 : state_.blurStrength == "strong" ? 2 : 1;
  style.avatar = state_.avatarOn;
  FrameStamp stamp{frameNumber_, static_cast<std::uint64_t>(monotonicNanos())};
  auto unit = s.encoder->encode(stamp, style, s.keyFrameNext);
  if (!unit) {
    events_.write({{"event", "error"}, {"text", "a picture could not be encoded"}});
    return;
  }
  // frameNumber_ belongs to the server, not the session, so numbering carries on across
  // connections; it advances only after a successful encode.
  ++frameNumber_;
  s.keyFrameNext = false;
  std::vector<std::uint8_t> payload;
  payload.reserve(unit->annexB.size() + 1);
  // Payload layout: first byte 1 for a key frame or 0 otherwise, then the Annex B bytes.
  payload.push_back(unit->keyFrame ? 1 : 0);
  payload.insert(payload.end(), unit->annexB.begin(), unit->annexB.end());
  auto frame = encodeFrame(code::videoData, payload);
  if (stallHalfway) {
    // Half of this frame goes out, then nothing more: the far end holds a cut frame.
    frame.resize(frame.size() / 2);
    enqueue(std::move(frame));
    // Waits up to 5 s for the half frame to reach the socket before marking the stall; flushed is
    // false if time ran out.
    bool flushed = flushFully(5000);
    s.stalled = true;
    events_.write({{"event", "stalled"}, {"frame", stamp.frameNumber}, {"flushed", flushed}});
    return;
  }
  enqueue(std::move(frame));
  ++s.framesSent;
}

void PhoneServer::sendAudioChunk() {
  Session& s = *session_;
  // Like video, skipped while more than kMaxQueuedBytes wait; each sample chunk is followed by its
  // level frame.
  if (s.outBytes > kMaxQueuedBytes) return;
  AudioFormat format{state_.audioRate(), options_.channels, options_.sampleLayout};
  double factor = voiceFactor(state_.voiceStyle);
  auto samples = tone_.next(format, format.rate / 50, factor, state_.muted);
  enqueue(encodeFrame(code::audioData, samples));
  enqueue(encodeFrame(code::audioLevel, tone_.levelPayload(format, factor, state_.muted)));
}

// Each round queues a 16 MiB run of '[' and a 200,000-long run as streamInfo, then a well-formed
// streamInfo whose avatarCustomization string holds 100,000 '[', and finally the true state.
void PhoneServer::sendJsonBombs() {
  Session& s = *session_;
  if (s.outBytes > kMaxQueuedBytes) return;
  ++s.jsonBombRounds;
  events_.write({{"event", "fault"}, {"fault", "json-bomb"}, {"round", s.jsonBombRounds}});
  enqueue(encodeFrame(code::streamInfo, bytesOf(std::string(16 * 1024 * 1024, '['))));
  if (!session_) return;
  enqueue(encodeFrame(code::streamInfo, bytesOf(std::string(200'000, '['))));
  if (!session_) return;
  PhoneState bombLook = state_;
  bombLook.deviceName = "json-bomb look";
  bombLook.avatarCustomization = std::string(100'000, '[');
  enqueue(encodeFrame(code::streamInfo, bytesOf(bombLook.toJson())));
  if (!session_) return;
  sendStreamInfo();
}

// Each challenge is size bytes of 'a', 16 MiB by default; as flush drains the queue, each run-loop
// pass tops it back up to two.
void PhoneServer::floodChallenges() {
  const std::size_t size = options_.faultBytes.value_or(kDefaultChallengeFloodBytes);
  // Two challenges wait at most, so the phone itself stays small.
  while (session_ && session_->out.size() < 2) {
    enqueue(encodeFrame(code::authChallenge, std::vector<std::uint8_t>(size, 'a')));
  }
}

void PhoneServer::floodFrames() {
  // At least 5 bytes, so the key flag and the 4-byte number always fit.
  const std::size_t size =
      std::max<std::size_t>(options_.faultBytes.value_or(kDefaultFrameFloodBytes), 5);
  // Refills while less than two frames' worth waits, e.g. with 1 MiB frames until 2 MiB are
  // queued.
  while (session_ && session_->outBytes < 2 * size) {
    Session& s = *session_;
    std::vector<std::uint8_t> payload(size, 0);
    const std::uint32_t number = s.floodNumber++;
    // Frame numbers 0, 10, 20 and so on are marked key frames.
    payload[0] = number % kFloodKeyFrameInterval == 0 ? 1 : 0;
    payload[1] = static_cast<std::uint8_t>(number >> 24);
    payload[2] = static_cast<std::uint8_t>(number >> 16);
    payload[3] = static_cast<std::uint8_t>(number >> 8);
    payload[4] = static_cast<std::uint8_t>(number);
    enqueue(encodeFrame(code::videoData, payload));
  }
}

// Counts the bytes before queueing and tries to send at once, so a frame usually leaves within
// this call.
void PhoneServer::enqueue(std::vector<std::uint8_t> bytes) {
  Session& s = *session_;
  s.outBytes += bytes.size();
  s.out.push_back(std::move(bytes));
  flush();
}

void PhoneServer::flush() {
  if (!session_) return;
  Session& s = *session_;
  while (!s.out.empty()) {
    const auto& front = s.out.front();
    // Sends from the front frame, resuming at outOffset after a partial send; MSG_NOSIGNAL makes a
    // closed peer give EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(s.fd, front.data() + s.outOffset, front.size() - s.outOffset, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      if (s.fault == Fault::challengeFlood) {
        // This session never reads, so nothing else would notice the end.
        endSession(errnoText(errno));
        return;
      }
      // Reported when the connection is read next (it sees the end or the error).
      s.out.clear();
      s.outBytes = 0;
      s.outOffset = 0;
      return;
    }
    s.outOffset += static_cast<std::size_t>(n);
    // A frame leaves the queue, and outBytes, only once all of it was sent.
    if (s.outOffset == front.size()) {
      s.outBytes -= front.size();
      s.out.pop_front();
      s.outOffset = 0;
    }
  }
}

// Blocks for up to timeoutMs; the added 1 ms keeps the poll timeout above 0 when less than a
// millisecond remains. Returns true only if the queue emptied while the session still exists.
bool PhoneServer::flushFully(int timeoutMs) {
  std::int64_t until = monotonicNanos() + std::int64_t{timeoutMs} * 1'000'000;
  while (session_ && !session_->out.empty()) {
    std::int64_t left = until - monotonicNanos();
    if (left <= 0) return false;
    pollfd p{session_->fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left / 1'000'000) + 1) > 0) flush();
  }
  return session_ != nullptr;
}

}  // namespace orvanta::phone
