/*
 * Keeps one connection to a phone, found by service discovery or given by host and port, and sends
 * commands back to it. Reading happens on a private network queue, where the byte stream is cut
 * into frames. Each batch of frames is posted to the main queue and handed to the callbacks there.
 * A backlog count shared under mutex_ pauses reading when the main queue falls behind, and resumes
 * it once half of the backlog is drained. A generation number tags every connection so that late
 * reports and frames of a replaced one are ignored, and a reconnect token calls off pending
 * delayed reconnects. A password challenge that carries valid text is answered at once; otherwise
 * the user is asked.
 */
#include "link/stream_client.h"

#include <fmt/format.h>

#include <utility>

#include "link/payloads.h"
#include "platform/dispatch_check.h"
#include "support/diag_log.h"

namespace orvanta {

namespace {

// What one frame and one posted block count for besides their payload bytes (their own
// records), so that a flood of empty frames or of one-byte receives is bounded too.
constexpr std::size_t kFrameCost = 64;
// Example: a receive of 100 bytes that decodes into two frames of 40 and 50 payload bytes costs
// 256 + (64 + 40) + (64 + 50) = 474.
constexpr std::size_t kBlockCost = 256;

// The end of a throttled line that stands for more than one event.
std::string timesSuffix(std::uint64_t count) {
  // A count of 0 or 1 gives an empty suffix, so a line for a single event has no ending.
  return count > 1 ? fmt::format("（上一条之后共 {} 次）", count) : std::string();
}

// Prefers a non-empty "name" TXT entry; a missing, null or empty entry falls back to the service's
// own name.
std::string displayName(const net::BrowseResult& result) {
  if (result.txt) {
    auto it = result.txt->find("name");
    if (it != result.txt->end() && it->second && !it->second->empty()) return *it->second;
  }
  return result.service.name;
}

}  // namespace

// Checks standard UTF-8. The lead byte gives the number of continuation bytes, and each
// continuation must have the form 10xxxxxx. The decoded code point must not be overlong, above
// U+10FFFF or a surrogate. Empty input counts as valid.
bool isValidUtf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t b = bytes[i];
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence cut off at the end; the last continuation byte must be at index i +
    // extra, which has to exist.
    if (i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    // The smallest code point each length may encode. Example: C0 80 decodes to 0, which is below
    // 0x80, so this overlong form of NUL is refused.
    static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Built inside a shared_ptr because every callback below captures weak_from_this() and skips its
// work once the client is gone.
std::shared_ptr<StreamClient> StreamClient::create(dispatch::Dispatcher& dispatcher,
                                                   net::ConnectionFactory connectionFactory,
                                                   net::ServiceBrowserFactory browserFactory) {
  return std::shared_ptr<StreamClient>(
      new StreamClient(dispatcher, std::move(connectionFactory), std::move(browserFactory)));
}

// Each throttled kind of diagnostic line gets its own limiter with the same interval, so each kind
// is counted apart.
StreamClient::StreamClient(dispatch::Dispatcher& dispatcher,
                           net::ConnectionFactory connectionFactory,
                           net::ServiceBrowserFactory browserFactory)
    : mainQueue_(dispatcher.mainQueue()),
      netQueue_(dispatcher.makeQueue("orvanta.client")),
      connectionFactory_(std::move(connectionFactory)),
      browserFactory_(std::move(browserFactory)),
      clock_(dispatcher.clock()),
      jsonLines_(dispatch::seconds(diagnosticLineIntervalSeconds)),
      challengeLines_(dispatch::seconds(diagnosticLineIntervalSeconds)),
      answeredChallengeLines_(dispatch::seconds(diagnosticLineIntervalSeconds)),
      videoLines_(dispatch::seconds(diagnosticLineIntervalSeconds)),
      stateLines_(dispatch::seconds(diagnosticLineIntervalSeconds)) {}

// The connection is taken out under the lock and cancelled after the lock is released, so cancel
// never runs while mutex_ is held.
StreamClient::~StreamClient() {
  if (browser_) browser_->cancel();
  net::ConnectionPtr connection;
  {
    std::lock_guard lock(mutex_);
    connection = std::move(connection_);
  }
  if (connection) connection->cancel();
}

// ---------------------------------------------------------------------------------------------
// Posting

void StreamClient::postMain(std::function<void(StreamClient&)> body) {
  // Work posted after the client is destroyed finds the weak pointer expired and does not run.
  std::weak_ptr<StreamClient> weak = weak_from_this();
  mainQueue_->async([weak, body = std::move(body)] {
    if (auto self = weak.lock()) body(*self);
  });
}

void StreamClient::postStatus(std::string key, std::optional<std::string> argument,
                              bool connected) {
  postMain([key = std::move(key), argument = std::move(argument), connected](StreamClient& self) {
    self.emitStatus(key, argument, connected);
  });
}

// Must run on the main queue. A status is a key plus at most one argument, for example
// stream.status.failed with the error text.
void StreamClient::emitStatus(std::string_view key, const std::optional<std::string>& argument,
                              bool connected) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  if (!onStatus) return;
  UserText status{std::string(key), {}};
  if (argument) status.arguments.push_back(*argument);
  onStatus(status, connected);
}

// ---------------------------------------------------------------------------------------------
// Discovery

void StreamClient::startBrowsing() {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  if (browser_) browser_->cancel();
  // A missing factory, or one that returns null, leaves discovery off without any status report.
  browser_ = browserFactory_ ? browserFactory_(std::string(Wire::serviceType)) : nullptr;
  if (!browser_) return;
  std::weak_ptr<StreamClient> weak = weak_from_this();
  browser_->setStateHandler(
      [weak](net::BrowserState state, const std::optional<net::NetError>& error) {
        auto self = weak.lock();
        if (!self) return;
        self->onDiagnostic("browser 状态 " + net::describe(state, error));
      });
  // The browser runs on netQueue_, so results arrive there. Results are keyed by the endpoint's
  // description, so two results with the same description collapse into one and the later one
  // wins.
  browser_->setResultsHandler([weak](const std::vector<net::BrowseResult>& results) {
    auto self = weak.lock();
    if (!self) return;
    std::map<std::string, net::Endpoint> endpoints;
    std::map<std::string, std::string> names;
    for (const auto& result : results) {
      net::Endpoint endpoint(result.service);
      std::string key = endpoint.description();
      names[key] = displayName(result);
      endpoints.insert_or_assign(key, std::move(endpoint));
    }
    // Names are delivered before endpoints, so a devices listener can already look up the display
    // names.
    self->postMain([endpoints = std::move(endpoints), names = std::move(names)](StreamClient& c) {
      if (c.onDeviceNames) c.onDeviceNames(names);
      if (c.onDevices) c.onDevices(endpoints);
    });
  });
  browser_->start(netQueue_);
}

// ---------------------------------------------------------------------------------------------
// Connecting

void StreamClient::connect(const net::Endpoint& endpoint) {
  // Bumping reconnectToken_ makes any reconnect already scheduled for the previous target return
  // without acting. The resolved address is cleared because it belonged to the old target.
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  {
    std::lock_guard lock(mutex_);
    wantsConnection_ = true;
    lastEndpoint_ = endpoint;
    lastResolvedEndpoint_.reset();
    // A reconnect still waiting belongs to the previous target.
    reconnectScheduled_ = false;
    ++reconnectToken_;
  }
  startConnection(endpoint);
}

void StreamClient::connect(const std::string& host, std::uint16_t port) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  // The request is refused before anything changes, so the previous target and connection stay as
  // they were.
  if (host.empty() || port == 0) {
    postStatus("stream.status.invalid_ip", std::nullopt, false);
    return;
  }
  connect(net::Endpoint::hostPort(host, port));
}

// Replaces the current connection. The new one is installed and generation_ bumped under the lock,
// and the old one is cancelled after it, so the old one's late reports fail the generation check.
void StreamClient::startConnection(const net::Endpoint& endpoint) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  net::ConnectionPtr connection = connectionFactory_ ? connectionFactory_(endpoint) : nullptr;
  net::ConnectionPtr previous;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(connection_);
    isConnected_ = false;
    connection_ = connection;
    generation = ++generation_;
    connectionEnded_ = false;
    awaitingAuth_ = false;
    // A pause belonged to the connection before; this one starts reading at once.
    receivePaused_ = false;
    connectionWasReady_ = false;
  }
  if (previous) previous->cancel();
  // With no factory, or a null connection, connection_ stays null, the old connection is still
  // cancelled, and no reconnect is scheduled from here.
  if (!connection) return;
  std::weak_ptr<StreamClient> weak = weak_from_this();
  connection->setStateHandler(
      [weak, generation](net::ConnectionState state, const std::optional<net::NetError>& error) {
        if (auto self = weak.lock()) self->handleState(generation, state, error);
      });
  connection->start(netQueue_);
  // Reading is requested right after start; the receive callback carries the same generation as
  // the state handler.
  receiveNext(connection, generation);
}

void StreamClient::handleState(std::uint64_t generation, net::ConnectionState state,
                               const std::optional<net::NetError>& error) {
  ORVANTA_DCHECK_ON_QUEUE(netQueue_);
  std::string errorText = error ? error->text : std::string();
  bool wasReady = false;
  {
    std::lock_guard lock(mutex_);
    // Reports from a replaced connection, or from one that has already ended, change nothing and
    // post nothing.
    if (generation != generation_ || !connection_ || connectionEnded_) return;
    wasReady = connectionWasReady_;
    switch (state) {
      case net::ConnectionState::failed:
        isConnected_ = false;
        connectionEnded_ = true;
        break;
      case net::ConnectionState::ready:
        isConnected_ = true;
        connectionWasReady_ = true;
        // The resolved remote address is remembered, and reconnects prefer it over the target that
        // was given to connect.
        if (auto remote = connection_->remoteEndpoint()) lastResolvedEndpoint_ = *remote;
        break;
      case net::ConnectionState::cancelled:
        isConnected_ = false;
        connectionEnded_ = true;
        break;
      case net::ConnectionState::setup:
      case net::ConnectionState::preparing:
      case net::ConnectionState::waiting:
        break;
    }
  }
  switch (state) {
    case net::ConnectionState::failed:
      // A connection that worked and then failed was interrupted. Mostly its waiting receive
      // says so first (and this report is ignored), but no receive waits while receiving is
      // paused at the backlog bound, nor between one receive's answer and the next request.
      postStatus(wasReady ? "stream.status.interrupted" : "stream.status.failed", errorText, false);
      // Only failure schedules a reconnect; a cancelled connection ends without one.
      scheduleReconnect();
      break;
    case net::ConnectionState::ready:
      postStatus("stream.status.ready", std::nullopt, true);
      break;
    case net::ConnectionState::cancelled:
      postStatus("stream.status.disconnected", std::nullopt, false);
      break;
    case net::ConnectionState::setup:
    case net::ConnectionState::preparing:
    case net::ConnectionState::waiting:
      postStatus("stream.status.connecting", std::nullopt, false);
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Reconnecting and ending

void StreamClient::scheduleReconnect() {
  // At most one reconnect is pending at a time: reconnectScheduled_ stays set until the reconnect
  // fires or is called off. The token captured here is compared when it fires.
  ORVANTA_DCHECK_ON_QUEUE(netQueue_);
  std::optional<net::Endpoint> remembered;
  std::uint64_t token = 0;
  {
    std::lock_guard lock(mutex_);
    if (!wantsConnection_ || reconnectScheduled_ || !lastEndpoint_) return;
    reconnectScheduled_ = true;
    remembered = lastEndpoint_;
    token = reconnectToken_;
  }
  std::weak_ptr<StreamClient> weak = weak_from_this();
  mainQueue_->asyncAfter(dispatch::seconds(reconnectDelaySeconds),
                         [weak, token, remembered = std::move(*remembered)] {
                           if (auto self = weak.lock()) self->fireReconnect(token, remembered);
                         });
}

void StreamClient::fireReconnect(std::uint64_t token, const net::Endpoint& remembered) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  std::optional<net::Endpoint> target;
  {
    std::lock_guard lock(mutex_);
    // Disconnect, stop and a new connect since then each called this reconnect off.
    if (!wantsConnection_ || token != reconnectToken_) return;
    reconnectScheduled_ = false;
    // Prefers the resolved address, then the target given to connect, then the copy captured when
    // the reconnect was scheduled.
    target = lastResolvedEndpoint_ ? lastResolvedEndpoint_
             : lastEndpoint_       ? lastEndpoint_
                                   : std::optional<net::Endpoint>(remembered);
  }
  startConnection(*target);
}

void StreamClient::reconnectNow() {
  // Reconnects at once, and does nothing unless a connection is wanted.
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  std::optional<net::Endpoint> target;
  {
    std::lock_guard lock(mutex_);
    if (!wantsConnection_) return;
    target = lastResolvedEndpoint_ ? lastResolvedEndpoint_ : lastEndpoint_;
    // A reconnect still waiting would tear down the connection started here.
    reconnectScheduled_ = false;
    ++reconnectToken_;
  }
  if (target) startConnection(*target);
}

void StreamClient::disconnect() {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  net::ConnectionPtr connection;
  bool wasConnected = false;
  {
    std::lock_guard lock(mutex_);
    wantsConnection_ = false;
    reconnectScheduled_ = false;
    ++reconnectToken_;
    connection = std::move(connection_);
    // Bumping generation_ makes the cancelled connection's pending receives and state reports
    // return early.
    ++generation_;
    wasConnected = isConnected_;
    isConnected_ = false;
  }
  if (connection) connection->cancel();
  // The cancelled connection's own report is ignored (it is no longer current), so the
  // disconnection is reported here whenever there was a connection to end.
  if (wasConnected || connection) postStatus("stream.status.disconnected", std::nullopt, false);
}

// Unlike disconnect, this always reports a disconnection and also clears awaitingAuth_.
void StreamClient::stop() {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  net::ConnectionPtr connection;
  {
    std::lock_guard lock(mutex_);
    wantsConnection_ = false;
    reconnectScheduled_ = false;
    ++reconnectToken_;
    awaitingAuth_ = false;
    connection = std::move(connection_);
    ++generation_;
    isConnected_ = false;
  }
  if (connection) connection->cancel();
  postStatus("stream.status.disconnected", std::nullopt, false);
}

// ---------------------------------------------------------------------------------------------
// Receiving

void StreamClient::receiveNext(const net::ConnectionPtr& connection, std::uint64_t generation) {
  std::weak_ptr<StreamClient> weak = weak_from_this();
  // Asks for 1 to receiveMaximum bytes. The next receive is requested from the handler, or, after
  // a pause, from resumeReceiving.
  connection->receive(1, receiveMaximum,
                      [weak, generation](std::vector<std::uint8_t> data, bool complete,
                                         const std::optional<net::NetError>& error) {
                        if (auto self = weak.lock()) {
                          self->handleReceive(generation, std::move(data), complete, error);
                        }
                      });
}

void StreamClient::handleReceive(std::uint64_t generation, std::vector<std::uint8_t> data,
                                 bool complete, const std::optional<net::NetError>& error) {
  ORVANTA_DCHECK_ON_QUEUE(netQueue_);
  net::ConnectionPtr connection;
  {
    std::lock_guard lock(mutex_);
    // Data for a replaced or ended connection is dropped, with the same guard as handleState.
    if (generation != generation_ || !connection_ || connectionEnded_) return;
    connection = connection_;
  }
  // Bytes of an earlier connection never mix with this one's.
  if (decoderGeneration_ != generation) {
    decoder_.reset();
    decoderGeneration_ = generation;
  }
  bool paused = false;
  if (!data.empty()) {
    FrameDecoder::Result result = decoder_.append(data);
    // The cost charged to the backlog travels with the batch and is subtracted again in
    // releaseBacklog, so the count returns to its old value once the batch is handled.
    std::size_t cost = kBlockCost;
    for (const Frame& frame : result.frames) cost += kFrameCost + frame.payload.size();
    std::uint64_t epoch = 0;
    {
      std::lock_guard lock(mutex_);
      bytesAwaitingMain_ += cost;
      // At the bound, this batch is still posted but the next receive is not requested. The new
      // receivePauses_ value is this batch's epoch, so every batch posted before it is handled as
      // stale.
      if (bytesAwaitingMain_ >= maxBytesAwaitingMain) {
        // The main queue is behind: read nothing more until it catches up. What waited before
        // these frames is stale video from now on.
        ++receivePauses_;
        receivePaused_ = true;
        pausedGeneration_ = generation;
        paused = true;
      }
      epoch = receivePauses_;
    }
    // Batches are posted even when they hold no frames, so the block cost is always released.
    postMain(
        [frames = std::move(result.frames), generation, epoch, cost](StreamClient& self) mutable {
          self.handleBatch(frames, generation, epoch, cost);
        });
    // Frames decoded before the protocol error are still delivered; the error then ends the
    // connection.
    if (result.protocolError) {
      endReceiving(generation, std::string(link_error::frameTooLarge));
      return;
    }
  }
  // Data that arrives together with an error or the end of the stream is decoded and posted before
  // the connection ends.
  if (error) {
    endReceiving(generation, error->text);
    return;
  }
  if (complete) {
    endReceiving(generation, std::string(link_error::endOfStream));
    return;
  }
  if (paused) return;  // the main queue resumes receiving (releaseBacklog)
  receiveNext(connection, generation);
}

// Runs on the network queue, posted by releaseBacklog. A connection replaced or ended during the
// pause is not read again.
void StreamClient::resumeReceiving(std::uint64_t generation) {
  net::ConnectionPtr connection;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || !connection_ || connectionEnded_) return;
    connection = connection_;
  }
  receiveNext(connection, generation);
}

// Ends a connection from the reading side at most once per generation. connectionEnded_ makes
// handleState ignore the later failed or cancelled report, so no second status is posted.
void StreamClient::endReceiving(std::uint64_t generation, const std::string& reason) {
  ORVANTA_DCHECK_ON_QUEUE(netQueue_);
  net::ConnectionPtr connection;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || connectionEnded_) return;
    isConnected_ = false;
    connectionEnded_ = true;
    connection = connection_;
  }
  // Nothing more is read from it; let its socket go now rather than at the reconnect.
  if (connection) connection->cancel();
  // The reason is a fixed link_error text or the network error's text.
  postStatus("stream.status.interrupted", reason, false);
  scheduleReconnect();
}

// ---------------------------------------------------------------------------------------------
// Dispatch and the password exchange (main queue)

void StreamClient::handleBatch(std::vector<Frame>& frames, std::uint64_t generation,
                               std::uint64_t epoch, std::size_t cost) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  // stale means a pause happened after this batch was posted; current means its connection is
  // still the current one. Both are read under the lock because the network queue writes them.
  bool stale = false;
  bool current = false;
  {
    std::lock_guard lock(mutex_);
    stale = epoch < receivePauses_;
    current = generation == generation_;
  }
  // videoGeneration_ and skippingVideo_ are touched only on the main queue.
  if (generation != videoGeneration_) {
    // A new connection's video depends on nothing that came before it.
    videoGeneration_ = generation;
    skippingVideo_ = false;
  }
  for (Frame& frame : frames) {
    // Only video is filtered; audio and all other types are never dropped as stale.
    if (frame.type == MessageType::videoData && !admitVideo(frame, stale)) continue;
    // The password exchange belongs to its connection: a challenge of a phone that is gone
    // must not be answered, with its password, to the one that came after it.
    if (!current &&
        (frame.type == MessageType::authChallenge || frame.type == MessageType::authResult)) {
      continue;
    }
    handleFrame(frame);
  }
  // The cost is released even when every frame was skipped, which keeps the backlog count
  // balanced.
  releaseBacklog(cost);
}

// Once a stale batch is seen, video is skipped until a key frame from a non-stale batch arrives.
// Example: with receivePauses_ at 4, the frames of an epoch-3 batch are dropped. In the next
// epoch-4 batch, frames are dropped until its first key frame, which is admitted.
bool StreamClient::admitVideo(const Frame& frame, bool stale) {
  const auto video = splitVideoData(frame.payload);
  if (!video) return true;  // too short: the dispatch ignores it
  if (stale) {
    // A stale key frame is dropped too; only a key frame from a fresh batch ends the skip.
    skippingVideo_ = true;
  } else if (skippingVideo_ && video->keyFrame) {
    skippingVideo_ = false;
  }
  if (!skippingVideo_) return true;
  std::uint64_t total = 0;
  {
    std::lock_guard lock(mutex_);
    total = ++droppedVideoFrames_;
  }
  // Every drop is counted for statistics(), while the log line is throttled and says how many
  // drops it stands for.
  if (auto count = videoLines_.admit(clock_.now())) {
    DiagLog::log(
        fmt::format("主队列积压，丢弃过时视频 {} 帧（累计 {} 帧），等待下一关键帧", *count, total));
  }
  return false;
}

void StreamClient::releaseBacklog(std::size_t cost) {
  // Reading resumes at half the bound rather than just below it, so it does not flip between
  // paused and running on every batch. Example: with a bound of 1000, reading pauses at 1000 or
  // more and resumes at 500 or less.
  std::optional<std::uint64_t> resume;
  {
    std::lock_guard lock(mutex_);
    bytesAwaitingMain_ -= cost;
    if (receivePaused_ && bytesAwaitingMain_ <= maxBytesAwaitingMain / 2) {
      receivePaused_ = false;
      resume = pausedGeneration_;
    }
  }
  if (!resume) return;
  std::weak_ptr<StreamClient> weak = weak_from_this();
  // Resuming is posted to the network queue, where all reading happens.
  netQueue_->async([weak, generation = *resume] {
    if (auto self = weak.lock()) self->resumeReceiving(generation);
  });
}

void StreamClient::handleFrame(Frame& frame) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  // Each frame is handled once: payloads move on instead of being copied.
  switch (frame.type) {
    case MessageType::videoConfig:
      if (onVideoConfig) onVideoConfig(std::move(frame.payload));
      break;
    case MessageType::videoData:
      if (auto video = splitVideoData(frame.payload)) {
        if (onVideoFrame) {
          const bool keyFrame = video->keyFrame;
          std::vector<std::uint8_t> accessUnit = std::move(frame.payload);
          // Drops the flag byte so the callback gets only the access unit; splitVideoData has
          // already ensured at least 2 bytes, so the unit is never empty.
          accessUnit.erase(accessUnit.begin());
          onVideoFrame(std::move(accessUnit), keyFrame);
        }
      }
      break;
    case MessageType::audioConfig:
      if (onAudioConfig) onAudioConfig(std::move(frame.payload));
      break;
    case MessageType::audioData:
      if (onAudioFrame) onAudioFrame(std::move(frame.payload));
      break;
    case MessageType::streamInfo:
      // The payload is viewed as text without copying, and the view lives only during this call.
      handleStreamInfo(std::string_view(reinterpret_cast<const char*>(frame.payload.data()),
                                        frame.payload.size()));
      break;
    case MessageType::audioLevel: {
      AudioLevels levels = AudioLevels::decode(frame.payload);
      if (onLevel) onLevel(levels.level, levels.bands);
      break;
    }
    case MessageType::authChallenge:
      handleAuthChallenge(frame.payload);
      break;
    case MessageType::authResult:
      handleAuthResult(frame.payload);
      break;
    default:
      break;  // hello and the commands
  }
}

void StreamClient::handleStreamInfo(std::string_view json) {
  // Size and depth are checked first, so text beyond the limits is never decoded.
  if (const JsonLimitBreach breach = checkJsonLimits(json); breach != JsonLimitBreach::none) {
    noteDroppedJson("streamInfo", breach, json.size());
    return;
  }
  auto state = StreamState::decode(json);
  if (!state) {
    // Dropped whole: the window keeps the state it had, so say why.
    if (auto count = stateLines_.admit(clock_.now())) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(json.data());
      // UTF-8 validity is checked only for the log line, to tell text that is not JSON from broken
      // text.
      const bool utf8 = isValidUtf8(std::span(bytes, json.size()));
      DiagLog::log(fmt::format("streamInfo {}（{} 字节），已丢弃{}",
                               utf8 ? "不是 JSON 对象" : "不是有效的 UTF-8", json.size(),
                               timesSuffix(*count)));
    }
    return;
  }
  // The look is JSON of its own, read later by whoever shows it: beyond the limits it counts
  // as no look, like any other member out of its range.
  if (const JsonLimitBreach breach = checkJsonLimits(state->avatarCustomization);
      breach != JsonLimitBreach::none) {
    noteDroppedJson("avatarCustomization", breach, state->avatarCustomization.size());
    // Only the look is cleared, so the state's other members still reach onState.
    state->avatarCustomization.clear();
  }
  if (onState) onState(*state);
}

// Counts every dropped text for statistics(); only the log line is throttled.
void StreamClient::noteDroppedJson(std::string_view what, JsonLimitBreach breach,
                                   std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    ++droppedJsonTexts_;
  }
  if (auto count = jsonLines_.admit(clock_.now())) {
    DiagLog::log(fmt::format("{} 超出 JSON 限制（{}，{} 字节；上限 {} 字节、{} 层），已丢弃{}",
                             what, describe(breach), bytes, JsonLimits::maxBytes,
                             JsonLimits::maxDepth, timesSuffix(*count)));
  }
}

void StreamClient::handleAuthChallenge(const std::vector<std::uint8_t>& payload) {
  // Any challenge, even in the middle of a stream, marks the connection as awaiting auth and not
  // connected.
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  {
    std::lock_guard lock(mutex_);
    awaitingAuth_ = true;
    isConnected_ = false;
  }
  emitStatus("stream.status.auth_required", std::nullopt, false);
  // The size check comes first, so an oversize challenge is never sent back, even when it is valid
  // UTF-8.
  if (payload.size() > maxChallengeBytes) {
    // No password is that long: a broken or hostile phone. Answering would echo its size back.
    {
      std::lock_guard lock(mutex_);
      ++refusedChallenges_;
    }
    if (auto count = challengeLines_.admit(clock_.now())) {
      DiagLog::log(fmt::format("鉴权挑战过长（{} 字节，上限 {}），不自动回传，改为手动输入{}",
                               payload.size(), maxChallengeBytes, timesSuffix(*count)));
    }
  } else if (!payload.empty() && isValidUtf8(payload)) {
    // The challenge carries the password: answer at once. The text is never logged or kept.
    if (auto count = answeredChallengeLines_.admit(clock_.now())) {
      DiagLog::log("收到带密码的鉴权挑战，自动回传" + timesSuffix(*count));
    }
    // Remembers that the answer was automatic, so that a refusal falls back to asking the user.
    autoAnsweredAuth_ = true;
    send(MessageType::cmdAuthResponse, payload);
    return;
  }
  // Reached for an oversize, empty or non-UTF-8 challenge; the user is asked for the password.
  autoAnsweredAuth_ = false;
  if (onAuthChallenge) onAuthChallenge();
}

void StreamClient::handleAuthResult(const std::vector<std::uint8_t>& payload) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  // Accepted only when the first byte is 1; an empty payload is a refusal.
  const bool accepted = authAccepted(payload);
  {
    std::lock_guard lock(mutex_);
    awaitingAuth_ = !accepted;
  }
  // Only a refusal that follows an automatic answer prompts here; a refused typed password is
  // reported through onAuthResult alone.
  if (!accepted && autoAnsweredAuth_) {
    autoAnsweredAuth_ = false;
    DiagLog::log("自动回传的密码被拒，改为手动输入");
    if (onAuthChallenge) onAuthChallenge();
  }
  if (onAuthResult) onAuthResult(accepted);
  if (accepted) {
    {
      std::lock_guard lock(mutex_);
      isConnected_ = true;
    }
    // Ready is reported only on acceptance; a refusal posts no status of its own.
    emitStatus("stream.status.ready", std::nullopt, true);
  }
}

// ---------------------------------------------------------------------------------------------
// Senders (main queue)

void StreamClient::send(MessageType type, std::span<const std::uint8_t> payload) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  // Sends on whatever connection is current, whether or not it is ready; with no connection the
  // message is dropped without notice.
  net::ConnectionPtr connection;
  {
    std::lock_guard lock(mutex_);
    connection = connection_;
  }
  if (!connection) return;
  connection->send(Wire::encode(type, payload), {});
}

void StreamClient::sendCommand(MessageType type) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  // Commands without arguments carry an empty payload.
  send(type, {});
}

void StreamClient::sendAuthResponse(std::string_view password) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  send(MessageType::cmdAuthResponse, payload::cmdAuthResponse(password));
}

void StreamClient::sendSelectDevice(std::string_view deviceID) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  send(MessageType::cmdSelectDevice, payload::cmdSelectDevice(deviceID));
}

void StreamClient::sendQuality(VideoQuality quality) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  send(MessageType::cmdSetQuality, payload::cmdSetQuality(quality));
}

void StreamClient::sendAspect(StreamAspect aspect) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  send(MessageType::cmdSetAspect, payload::cmdSetAspect(aspect));
}

void StreamClient::sendAudioQuality(AudioQuality quality) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  send(MessageType::cmdSetAudioQuality, payload::cmdSetAudioQuality(quality));
}

void StreamClient::sendFaceBlur(bool on, BlurStrength strength) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  send(MessageType::cmdSetFaceBlur, payload::cmdSetFaceBlur(on, strength));
}

void StreamClient::sendVoiceStyle(VoiceStyle style) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  send(MessageType::cmdSetVoiceStyle, payload::cmdSetVoiceStyle(style));
}

void StreamClient::sendAvatar(bool on, AvatarCharacter character) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  send(MessageType::cmdSetAvatar, payload::cmdSetAvatar(on, character));
}

void StreamClient::sendAvatarCustomization(const AvatarCustomization& look) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  // A look that cannot be encoded sends nothing.
  if (auto json = payload::cmdSetAvatarCustomization(look)) {
    send(MessageType::cmdSetAvatarCustomization, *json);
  }
}

void StreamClient::sendMirror(bool mirrored) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  send(MessageType::cmdSetMirror, payload::cmdSetMirror(mirrored));
}

void StreamClient::sendMuted(bool muted) {
  ORVANTA_DCHECK_ON_QUEUE(mainQueue_);
  send(MessageType::cmdSetMuted, payload::cmdSetMuted(muted));
}

// ---------------------------------------------------------------------------------------------
// State

bool StreamClient::isConnected() const {
  // The accessors take mutex_ because the network queue writes these fields.
  std::lock_guard lock(mutex_);
  return isConnected_;
}

bool StreamClient::wantsConnection() const {
  std::lock_guard lock(mutex_);
  return wantsConnection_;
}

bool StreamClient::reconnectScheduled() const {
  std::lock_guard lock(mutex_);
  return reconnectScheduled_;
}

bool StreamClient::awaitingAuth() const {
  std::lock_guard lock(mutex_);
  return awaitingAuth_;
}

bool StreamClient::hasConnection() const {
  std::lock_guard lock(mutex_);
  return connection_ != nullptr;
}

std::optional<net::Endpoint> StreamClient::lastEndpoint() const {
  std::lock_guard lock(mutex_);
  return lastEndpoint_;
}

std::optional<net::Endpoint> StreamClient::lastResolvedEndpoint() const {
  std::lock_guard lock(mutex_);
  return lastResolvedEndpoint_;
}

StreamClient::Statistics StreamClient::statistics() const {
  std::lock_guard lock(mutex_);
  // Taken under one lock, so the five counts form one consistent snapshot.
  return Statistics{bytesAwaitingMain_, receivePauses_, droppedVideoFrames_, droppedJsonTexts_,
                    refusedChallenges_};
}

}  // namespace orvanta
