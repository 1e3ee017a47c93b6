// The extension side of the camera device system: a provider publishes devices, a device has
// streams, and each of the three is backed by a source object that the extension program
// implements (properties, authorisation, start and stop). The provider's service carries the
// device to clients over the transport described in wire.h and calls the source objects on one
// serial callback queue.
//
// Objects hold their source objects weakly; the program keeps the sources alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/types.h"
#include "platform/dispatch.h"
#include "platform/media/core_media.h"

namespace orvanta::cmio {

// A program connected to the device.
class ExtensionClient {
 public:
  ExtensionClient(std::string clientID, int pid) : clientID_(std::move(clientID)), pid_(pid) {}
  // New for every connection, in the standard upper-case UUID text form.
  const std::string& clientID() const { return clientID_; }
  int pid() const { return pid_; }

 private:
  std::string clientID_;
  int pid_;
};

using ClientPtr = std::shared_ptr<const ExtensionClient>;

class ProviderSource {
 public:
  virtual ~ProviderSource() = default;
  virtual PropertySet availableProperties() const = 0;
  // False refuses the client (it is disconnected).
  virtual bool connect(const ClientPtr& client) = 0;
  virtual void disconnect(const ClientPtr& client) = 0;
  virtual std::optional<PropertyState> providerProperties(const PropertySet& properties) = 0;
  virtual bool setProviderProperties(const PropertyState& state) = 0;
};

class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  virtual PropertySet availableProperties() const = 0;
  virtual std::optional<PropertyState> deviceProperties(const PropertySet& properties) = 0;
  virtual bool setDeviceProperties(const PropertyState& state) = 0;
};

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  virtual std::vector<StreamFormat> formats() const = 0;
  virtual PropertySet availableProperties() const = 0;
  virtual std::optional<PropertyState> streamProperties(const PropertySet& properties) = 0;
  virtual bool setStreamProperties(const PropertyState& state) = 0;
  virtual bool authorizedToStartStream(const ClientPtr& client) = 0;
  virtual bool startStream() = 0;
  virtual bool stopStream() = 0;
};

class ExtensionStream;

// The completion of one consume request: a sample (or nothing), its sequence number, its
// discontinuity flags, whether more are waiting, and an error. Always called on the callback
// queue, never inside consumeSampleBuffer itself.
using ConsumeCompletion = std::function<void(
    media::SampleBufferPtr sample, std::uint64_t sequenceNumber, std::uint32_t discontinuity,
    bool hasMoreSampleBuffers, std::optional<Error> error)>;
// Where a consume request's sample goes first, the moment it arrives: on the transport's
// thread, before the completion is queued (the completion gets the same sample after). It must
// return at once. A host without a thread of its own calls it on the callback queue, just
// before the completion.
using SampleArrival = std::function<void(const media::SampleBufferPtr& sample)>;

// Where a sink stream learns that its buffer was output.
struct ScheduledOutput {
  std::uint64_t sequenceNumber = 0;
  std::uint64_t hostTimeInNanoseconds = 0;
};

// What carries a stream's traffic: the provider's service, or a test's stand-in.
class StreamHost {
 public:
  virtual ~StreamHost() = default;
  virtual void send(ExtensionStream& stream, const media::SampleBufferPtr& sample,
                    std::uint32_t discontinuity, std::uint64_t hostTimeInNanoseconds) = 0;
  virtual void consume(ExtensionStream& stream, const ClientPtr& client,
                       ConsumeCompletion completion, SampleArrival arrival) = 0;
  virtual void notifyScheduledOutputChanged(ExtensionStream& stream,
                                            const ScheduledOutput& output) = 0;
};

class ExtensionStream {
 public:
  static std::shared_ptr<ExtensionStream> make(std::string localizedName, std::string streamID,
                                               StreamDirection direction, ClockType clockType,
                                               std::weak_ptr<StreamSource> source);

  const std::string& localizedName() const { return name_; }
  const std::string& streamID() const { return streamID_; }
  StreamDirection direction() const { return direction_; }
  ClockType clockType() const { return clockType_; }
  std::shared_ptr<StreamSource> source() const { return source_.lock(); }

  // Source streams: hands the sample to every client that started the stream. Any thread.
  void send(const media::SampleBufferPtr& sample, std::uint32_t discontinuity,
            std::uint64_t hostTimeInNanoseconds);
  // Sink streams: asks the client for its next sample buffer; `arrival`, when given, has the
  // sample first (see SampleArrival).
  void consumeSampleBuffer(const ClientPtr& client, ConsumeCompletion completion,
                           SampleArrival arrival = {});
  void notifyScheduledOutputChanged(const ScheduledOutput& output);

  // Set by the service when the device is published (or by a test). Without a host, sends go
  // nowhere and consume requests never complete.
  void attach(std::weak_ptr<StreamHost> host);

 private:
  ExtensionStream() = default;
  std::shared_ptr<StreamHost> host() const;

  std::string name_;
  std::string streamID_;
  StreamDirection direction_ = StreamDirection::source;
  ClockType clockType_ = ClockType::hostTime;
  std::weak_ptr<StreamSource> source_;
  mutable std::mutex hostMutex_;
  std::weak_ptr<StreamHost> host_;
};

class ExtensionDevice {
 public:
  static std::shared_ptr<ExtensionDevice> make(std::string localizedName, std::string deviceID,
                                               std::string legacyDeviceID,
                                               std::weak_ptr<DeviceSource> source);

  const std::string& localizedName() const { return name_; }
  const std::string& deviceID() const { return deviceID_; }
  const std::string& legacyDeviceID() const { return legacyDeviceID_; }
  std::shared_ptr<DeviceSource> source() const { return source_.lock(); }

  // Streams are added before the device is published; clients see them in this order.
  std::optional<Error> addStream(const std::shared_ptr<ExtensionStream>& stream);
  const std::vector<std::shared_ptr<ExtensionStream>>& streams() const { return streams_; }

 private:
  friend class ExtensionProvider;
  ExtensionDevice() = default;
  std::string name_;
  std::string deviceID_;
  std::string legacyDeviceID_;
  std::weak_ptr<DeviceSource> source_;
  std::vector<std::shared_ptr<ExtensionStream>> streams_;
  bool published_ = false;
};

// Where and how the provider publishes its devices.
struct ServiceConfig {
  // Makes the callback queue when the provider is given none.
  std::shared_ptr<dispatch::Dispatcher> dispatcher;
  // The registry folder; empty means registryDirectory().
  std::filesystem::path registry;
  // A client that has made no request this long after it connected is hung up on, so that
  // silent connections cannot hold every place.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(5);
  // Where the service reports trouble of its own (it cannot accept clients); nowhere when
  // empty. Called on the service's I/O thread.
  std::function<void(const std::string& line)> log = {};
};

// Counts of the service, for health checks and tests.
struct TransportStats {
  std::size_t clients = 0;
  std::size_t picturesRemembered = 0;    // received buffers mapped, all clients together
  std::size_t picturesHeld = 0;          // references held by clients, all clients together
  std::uint64_t framesSkipped = 0;       // frames a reader did not get (full socket, too many held)
  std::uint64_t clientsDropped = 0;      // clients hung up on for breaking the protocol
  std::uint64_t idleClientsDropped = 0;  // clients hung up on for making no request in time
  std::uint64_t acceptPauses = 0;        // times accepting paused (out of descriptors)
};

class DeviceServer;

class ExtensionProvider {
 public:
  // clientQueue: the queue for every call into the source objects; without one the provider
  // makes its own from config.dispatcher.
  static std::shared_ptr<ExtensionProvider> make(std::weak_ptr<ProviderSource> source,
                                                 dispatch::QueuePtr clientQueue,
                                                 ServiceConfig config);
  ~ExtensionProvider();

  // Publishes the device: claims it in the registry and opens its socket. Fails when another
  // process publishes a device with the same identifier, or the registry cannot be used.
  std::optional<Error> addDevice(const std::shared_ptr<ExtensionDevice>& device);

  // Starts serving clients of every device added. False when it cannot.
  static bool startService(const std::shared_ptr<ExtensionProvider>& provider);
  // Stops serving and withdraws every device (the lock goes too). For tests and tools; the
  // extension program never stops.
  void stopService();

  std::shared_ptr<ProviderSource> source() const { return source_.lock(); }
  const dispatch::QueuePtr& callbackQueue() const { return queue_; }
  TransportStats stats() const;

 private:
  ExtensionProvider() = default;
  std::weak_ptr<ProviderSource> source_;
  dispatch::QueuePtr queue_;
  ServiceConfig config_;
  std::vector<std::shared_ptr<DeviceServer>> servers_;
};

}  // namespace orvanta::cmio
