// The computer's end of the phone link: finds phones by DNS-SD, keeps one TCP connection to the
// chosen phone, reconnects after a drop, receives and dispatches the phone's messages, answers
// its password challenge and sends commands. It shows nothing itself: everything goes out
// through the callbacks that its owner installs.
//
// Queues: the owner calls every operation on the main queue, and every callback but
// onDiagnostic arrives there, posted asynchronously (never from inside an operation). The
// frames of one receive are handled in one posted block, in stream order; the status and
// password callbacks they cause come in that same order. Connection events, receiving, the frame
// decoder and browsing run on the client's own queue "orvanta.client"; onDiagnostic is called
// there directly. The fields both queues touch are kept under one lock.
//
// Connections carry a generation: events of a connection that is no longer the current one
// (replaced, or dropped by disconnect or stop) are ignored, and so are the events of the
// current one once it has failed or stopped receiving. Frames already posted to the main queue
// are still handled after their connection is gone, except its password challenges and
// verdicts, which only ever concern the connection they came on. The frame decoder starts empty
// with every connection. A frame that announces more than 64 MiB, the phone ending its side of the
// stream, a receive error and the failure of a connection that was ready all end the connection
// as interrupted; the reconnect loop then runs, one second apart, for as long as a connection is
// wanted.
//
// Whatever the phone sends, the client stays small and the main queue keeps answering:
//  - Received frames waiting for the main queue are counted (payloads plus a fixed cost per
//    frame and per block). At maxBytesAwaitingMain the client stops asking the connection for
//    more, so the socket is not read and TCP slows the phone, until the main queue has brought
//    the count down to half. What waits is thus at most the bound plus the frames of one
//    receive (one frame may be up to 64 MiB).
//  - Video that waited too long is dropped whole, never cut: when the bound is reached, every
//    videoData frame that was already waiting is stale; it is dropped when the main queue
//    reaches it, and so is every later videoData frame up to the next key frame (the frames in
//    between depend on what was dropped). The frames of the receive that reached the bound are
//    fresh: a single large frame is never dropped for its own size.
//  - JSON from the phone (streamInfo and the avatar look in it) beyond JsonLimits is dropped, and
//    so is a streamInfo that does not decode (not UTF-8, or not a JSON object).
//  - A password challenge longer than maxChallengeBytes is not answered automatically.
//  - What waits to be sent is bounded by the connection (net/connection.h): a phone that stops
//    reading ends as interrupted, then the reconnect loop runs.
// Each of these drops writes a diagnostic line, at most one per kind every
// diagnosticLineIntervalSeconds, with the number of drops it stands for. So does each password
// challenge answered automatically: a phone can send those as fast as it likes too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/avatar.h"
#include "link/json_limits.h"
#include "link/line_throttle.h"
#include "link/options.h"
#include "link/stream_state.h"
#include "link/wire.h"
#include "platform/dispatch.h"
#include "platform/net/connection.h"
#include "platform/net/service_discovery.h"
#include "platform/user_text.h"

namespace orvanta {

// A callback that may be installed on one thread while another calls it.
class DiagnosticCallback {
 public:
  using Function = std::function<void(const std::string&)>;
  DiagnosticCallback& operator=(Function function) {
    std::lock_guard lock(mutex_);
    function_ = std::move(function);
    return *this;
  }
  void operator()(const std::string& text) const {
    Function function;
    {
      std::lock_guard lock(mutex_);
      function = function_;
    }
    if (function) function(text);
  }

 private:
  mutable std::mutex mutex_;
  Function function_;
};

class StreamClient : public std::enable_shared_from_this<StreamClient> {
 public:
  // The port of a phone given by name or address.
  static constexpr std::uint16_t defaultPort = Wire::port;
  // The most bytes one receive asks for.
  static constexpr std::size_t receiveMaximum = 262144;
  // The pause before a reconnect.
  static constexpr double reconnectDelaySeconds = 1.0;
  // The longest password challenge that is answered automatically; a longer one asks the user.
  static constexpr std::size_t maxChallengeBytes = 4096;
  // The received bytes that may wait for the main queue before the socket is left unread.
  static constexpr std::size_t maxBytesAwaitingMain = 8 * 1024 * 1024;
  // The shortest time between two diagnostic lines about the same kind of drop.
  static constexpr double diagnosticLineIntervalSeconds = 10.0;

  // What the client has held back or thrown away; the counts grow for the client's life.
  struct Statistics {
    std::size_t bytesAwaitingMain = 0;
    std::uint64_t receivePauses = 0;  // times receiving stopped at maxBytesAwaitingMain
    std::uint64_t droppedVideoFrames = 0;
    std::uint64_t droppedJsonTexts = 0;  // streamInfo messages and avatar looks
    std::uint64_t refusedChallenges = 0;
  };

  // `dispatcher` gives the main queue and makes the client's queue; connections and browsers
  // come from the factories.
  static std::shared_ptr<StreamClient> create(dispatch::Dispatcher& dispatcher,
                                              net::ConnectionFactory connectionFactory,
                                              net::ServiceBrowserFactory browserFactory);
  ~StreamClient();

  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // --- callbacks (install on the main queue) ---
  // The status of the link for the user ("stream.status.*" and its argument) and whether it
  // counts as connected.
  std::function<void(const UserText& status, bool connected)> onStatus;
  // The phones found, by key, and their display names under the same keys; onDeviceNames comes
  // first for each discovery update.
  std::function<void(const std::map<std::string, net::Endpoint>&)> onDevices;
  std::function<void(const std::map<std::string, std::string>&)> onDeviceNames;
  std::function<void(std::vector<std::uint8_t> parameterSets)> onVideoConfig;
  std::function<void(std::vector<std::uint8_t> accessUnit, bool keyFrame)> onVideoFrame;
  std::function<void(std::vector<std::uint8_t> config)> onAudioConfig;
  std::function<void(std::vector<std::uint8_t> samples)> onAudioFrame;
  std::function<void(const StreamState&)> onState;
  std::function<void(float level, const std::vector<float>& bands)> onLevel;
  // Diagnostic lines; called on the client's queue, not the main queue.
  DiagnosticCallback onDiagnostic;
  // The user must type the password.
  std::function<void()> onAuthChallenge;
  std::function<void(bool accepted)> onAuthResult;

  // --- operations (main queue) ---
  // Starts, or restarts, discovery of phones.
  void startBrowsing();
  // Connects to a phone found by discovery.
  void connect(const net::Endpoint& endpoint);
  // Connects to a host name or address; an empty host or port 0 only reports
  // "stream.status.invalid_ip".
  void connect(const std::string& host, std::uint16_t port = defaultPort);
  // Restarts the wanted connection at once; a reconnect still waiting is called off.
  void reconnectNow();
  // The user ends the link; no reconnecting.
  void disconnect();
  // The link is dropped without reconnecting (the user cancelled the password prompt).
  void stop();

  // --- senders (main queue); nothing is sent, queued or reported without a connection ---
  void sendCommand(MessageType type);
  void sendAuthResponse(std::string_view password);
  void sendSelectDevice(std::string_view deviceID);
  void sendQuality(VideoQuality quality);
  void sendAspect(StreamAspect aspect);
  void sendAudioQuality(AudioQuality quality);
  void sendFaceBlur(bool on, BlurStrength strength);
  void sendVoiceStyle(VoiceStyle style);
  void sendAvatar(bool on, AvatarCharacter character);
  void sendAvatarCustomization(const AvatarCustomization& look);
  void sendMirror(bool mirrored);
  void sendMuted(bool muted);

  // --- the link's state, readable from any thread ---
  bool isConnected() const;
  bool wantsConnection() const;
  bool reconnectScheduled() const;
  bool awaitingAuth() const;
  bool hasConnection() const;
  std::optional<net::Endpoint> lastEndpoint() const;
  std::optional<net::Endpoint> lastResolvedEndpoint() const;
  Statistics statistics() const;

 private:
  StreamClient(dispatch::Dispatcher& dispatcher, net::ConnectionFactory connectionFactory,
               net::ServiceBrowserFactory browserFactory);

  void startConnection(const net::Endpoint& endpoint);
  void receiveNext(const net::ConnectionPtr& connection, std::uint64_t generation);
  void handleState(std::uint64_t generation, net::ConnectionState state,
                   const std::optional<net::NetError>& error);
  void handleReceive(std::uint64_t generation, std::vector<std::uint8_t> data, bool complete,
                     const std::optional<net::NetError>& error);
  void endReceiving(std::uint64_t generation, const std::string& reason);
  void scheduleReconnect();
  void fireReconnect(std::uint64_t token, const net::Endpoint& remembered);
  void handleBatch(std::vector<Frame>& frames, std::uint64_t generation, std::uint64_t epoch,
                   std::size_t cost);
  // Whether a videoData frame goes on to the dispatch (the stale-video rule above).
  bool admitVideo(const Frame& frame, bool stale);
  void releaseBacklog(std::size_t cost);
  void resumeReceiving(std::uint64_t generation);
  void handleFrame(Frame& frame);
  void handleStreamInfo(std::string_view json);
  void noteDroppedJson(std::string_view what, JsonLimitBreach breach, std::size_t bytes);
  void handleAuthChallenge(const std::vector<std::uint8_t>& payload);
  void handleAuthResult(const std::vector<std::uint8_t>& payload);
  void send(MessageType type, std::span<const std::uint8_t> payload);

  // Posts `body` to the main queue; it runs only while the client lives.
  void postMain(std::function<void(StreamClient&)> body);
  // Posts onStatus with `key` (and its argument).
  void postStatus(std::string key, std::optional<std::string> argument, bool connected);
  // Calls onStatus at once; on the main queue only.
  void emitStatus(std::string_view key, const std::optional<std::string>& argument, bool connected);

  const dispatch::QueuePtr mainQueue_;
  const dispatch::QueuePtr netQueue_;
  const net::ConnectionFactory connectionFactory_;
  const net::ServiceBrowserFactory browserFactory_;
  const dispatch::Clock& clock_;

  // Main queue only.
  net::ServiceBrowserPtr browser_;
  bool autoAnsweredAuth_ = false;
  // Video is skipped up to the next key frame (after a drop), for the connection of
  // videoGeneration_.
  bool skippingVideo_ = false;
  std::uint64_t videoGeneration_ = 0;
  LineThrottle jsonLines_;
  LineThrottle challengeLines_;
  LineThrottle answeredChallengeLines_;
  LineThrottle videoLines_;
  LineThrottle stateLines_;  // states that do not decode

  // The client's queue only.
  FrameDecoder decoder_;
  std::uint64_t decoderGeneration_ = 0;

  // Both queues, under the lock.
  mutable std::mutex mutex_;
  net::ConnectionPtr connection_;
  std::uint64_t generation_ = 0;
  bool connectionEnded_ = false;  // the current connection failed or stopped receiving
  bool isConnected_ = false;
  bool wantsConnection_ = false;
  bool reconnectScheduled_ = false;
  std::uint64_t reconnectToken_ = 0;
  bool awaitingAuth_ = false;
  std::optional<net::Endpoint> lastEndpoint_;
  std::optional<net::Endpoint> lastResolvedEndpoint_;
  // Frames posted to the main queue and not yet handled, as counted for maxBytesAwaitingMain.
  std::size_t bytesAwaitingMain_ = 0;
  // The current connection has been ready: a failure now interrupts a working link.
  bool connectionWasReady_ = false;
  // Receiving stopped at the bound, for the connection of pausedGeneration_.
  bool receivePaused_ = false;
  std::uint64_t pausedGeneration_ = 0;
  // How often the bound was reached; a block posted before the latest time is stale video.
  std::uint64_t receivePauses_ = 0;
  std::uint64_t droppedVideoFrames_ = 0;
  std::uint64_t droppedJsonTexts_ = 0;
  std::uint64_t refusedChallenges_ = 0;
};

// The texts an interrupted connection reports when the system gives none.
namespace link_error {
inline constexpr std::string_view endOfStream = "Connection closed by the phone";
inline constexpr std::string_view frameTooLarge = "Protocol error: frame too large";
}  // namespace link_error

// Whether `bytes` are well-formed UTF-8.
bool isValidUtf8(std::span<const std::uint8_t> bytes);

}  // namespace orvanta
