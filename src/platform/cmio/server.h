// The extension's end of the transport for one device (see wire.h): the registry claim, the
// listening socket, one I/O thread that reads every client, and the StreamHost that the
// device's streams send and consume through. Source objects are called on the callback queue
// only.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/cmio/extension.h"
#include "platform/cmio/pictures.h"
#include "platform/cmio/wire.h"

namespace orvanta::cmio {

class DeviceServer final : public StreamHost, public std::enable_shared_from_this<DeviceServer> {
 public:
  DeviceServer(std::shared_ptr<ExtensionDevice> device, std::weak_ptr<ProviderSource> provider,
               dispatch::QueuePtr queue, const ServiceConfig& config);
  ~DeviceServer() override;

  std::optional<Error> publish();
  bool start();
  void stop();
  TransportStats stats() const;

  void send(ExtensionStream& stream, const media::SampleBufferPtr& sample,
            std::uint32_t discontinuity, std::uint64_t hostTimeInNanoseconds) override;
  void consume(ExtensionStream& stream, const ClientPtr& client, ConsumeCompletion completion,
               SampleArrival arrival) override;
  void notifyScheduledOutputChanged(ExtensionStream& stream,
                                    const ScheduledOutput& output) override;

 private:
  struct Peer;
  using PeerPtr = std::shared_ptr<Peer>;
  using Clock = std::chrono::steady_clock;

  void run();
  void acceptClients();
  // I/O thread: accepting failed for want of descriptors (or another lasting reason); the
  // listening socket rests a while instead of waking the loop at once again.
  void pauseAccepting(int error);
  // I/O thread: a new client needs a place while every one is taken. The longest-connected
  // client that has made no request yet gives way; false when there is none.
  bool evictIdleClient();
  // I/O thread: hangs up on clients that made no request in time.
  void dropIdleClients(Clock::time_point now);
  void readFrom(const PeerPtr& peer);
  // False: the peer broke the protocol.
  bool handle(const PeerPtr& peer, wire::Message& message, std::vector<UniqueFd>& fds);
  bool handleSinkBuffer(const PeerPtr& peer, const wire::SinkBuffer& m, std::vector<UniqueFd>& fds);
  void answer(const PeerPtr& peer, const wire::Request& request);
  // Marks the peer for hanging up; the I/O thread finishes it.
  void drop(Peer& peer, bool violation);
  // I/O thread: closes the socket and tells the sources.
  void finish(const PeerPtr& peer);
  // Sends a control message; on a full or broken socket the peer is dropped. Peer lock held.
  bool sendControl(Peer& peer, const wire::Message& message);
  void wake();
  PeerPtr findPeer(const std::string& clientID) const;
  int streamIndex(ObjectID object) const;
  int streamIndex(const ExtensionStream& stream) const;

  std::shared_ptr<ExtensionDevice> device_;
  std::weak_ptr<ProviderSource> provider_;
  dispatch::QueuePtr queue_;
  std::filesystem::path registry_;
  std::chrono::milliseconds idleTimeout_;
  std::function<void(const std::string&)> log_;
  std::filesystem::path socketPath_;
  UniqueFd lockFd_;
  UniqueFd listenFd_;
  UniqueFd wakeFd_;
  ObjectID deviceObject_ = 0;
  std::vector<ObjectID> streamObjects_;
  // The client each sink stream belongs to, by stream index (empty for source streams and
  // free sinks). Callback queue only: it changes in the same order as the sources hear of
  // starts and stops, so a client leaving frees the sink only once its stop has been told.
  std::vector<std::weak_ptr<Peer>> sinkOwners_;
  wire::Welcome welcome_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex peersMutex_;
  std::vector<PeerPtr> peers_;
  std::atomic<std::uint64_t> framesSkipped_{0};
  // Frames a reader missed because the read-only copy of the picture could not be opened.
  std::atomic<std::uint64_t> picturesNotOpened_{0};
  std::atomic<std::uint64_t> clientsDropped_{0};
  std::atomic<std::uint64_t> idleClientsDropped_{0};
  std::atomic<std::uint64_t> acceptPauses_{0};
  // I/O thread only: accepting rests until acceptPausedUntil_, or until a client's leaving
  // frees a descriptor.
  bool acceptPaused_ = false;
  bool descriptorFreed_ = false;
  bool shortageLogged_ = false;
  Clock::time_point acceptPausedUntil_;
  std::chrono::milliseconds acceptBackoff_{0};
};

}  // namespace orvanta::cmio
