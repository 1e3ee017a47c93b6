/*
 * Builds the extension's object tree: streams belong to devices, and devices belong to a provider
 * that publishes each one through its own DeviceServer. ExtensionStream forwards picture sends,
 * consume requests and scheduled-output notices to its attached StreamHost, and drops them when
 * none is attached or the host is gone. A device takes streams only until addDevice publishes it.
 * startService starts every server, stopService stops them and lets them go, and stats sums their
 * counters.
 */
#include "platform/cmio/extension.h"

#include "platform/cmio/registry.h"
#include "platform/cmio/server.h"

namespace orvanta::cmio {

std::shared_ptr<ExtensionStream> ExtensionStream::make(std::string localizedName,
                                                       std::string streamID,
                                                       StreamDirection direction,
                                                       ClockType clockType,
                                                       std::weak_ptr<StreamSource> source) {
  std::shared_ptr<ExtensionStream> s(new ExtensionStream());
  s->name_ = std::move(localizedName);
  s->streamID_ = std::move(streamID);
  s->direction_ = direction;
  s->clockType_ = clockType;
  s->source_ = std::move(source);
  return s;
}

// The host is held weakly under hostMutex_; host() reads it under the same lock.
void ExtensionStream::attach(std::weak_ptr<StreamHost> host) {
  std::lock_guard lock(hostMutex_);
  host_ = std::move(host);
}

// Returns a strong reference for the length of one forwarded call, or null when no live host is
// attached.
std::shared_ptr<StreamHost> ExtensionStream::host() const {
  std::lock_guard lock(hostMutex_);
  return host_.lock();
}

void ExtensionStream::send(const media::SampleBufferPtr& sample, std::uint32_t discontinuity,
                           std::uint64_t hostTimeInNanoseconds) {
  if (auto h = host()) h->send(*this, sample, discontinuity, hostTimeInNanoseconds);
}

void ExtensionStream::consumeSampleBuffer(const ClientPtr& client, ConsumeCompletion completion,
                                          SampleArrival arrival) {
  if (auto h = host()) h->consume(*this, client, std::move(completion), std::move(arrival));
}

void ExtensionStream::notifyScheduledOutputChanged(const ScheduledOutput& output) {
  if (auto h = host()) h->notifyScheduledOutputChanged(*this, output);
}

std::shared_ptr<ExtensionDevice> ExtensionDevice::make(std::string localizedName,
                                                       std::string deviceID,
                                                       std::string legacyDeviceID,
                                                       std::weak_ptr<DeviceSource> source) {
  std::shared_ptr<ExtensionDevice> d(new ExtensionDevice());
  d->name_ = std::move(localizedName);
  d->deviceID_ = std::move(deviceID);
  d->legacyDeviceID_ = std::move(legacyDeviceID);
  d->source_ = std::move(source);
  return d;
}

// Refuses a null stream, any stream once the device is published, a stream beyond
// wire::kMaxStreams, and a duplicate by pointer or by streamID.
std::optional<Error> ExtensionDevice::addStream(const std::shared_ptr<ExtensionStream>& stream) {
  if (!stream) return Error{Error::Code::invalid, "no stream"};
  if (published_) return Error{Error::Code::invalid, "the device is already published"};
  if (streams_.size() >= wire::kMaxStreams) return Error{Error::Code::invalid, "too many streams"};
  for (const auto& s : streams_) {
    if (s == stream || s->streamID() == stream->streamID()) {
      return Error{Error::Code::invalid, "the stream is already part of the device"};
    }
  }
  streams_.push_back(stream);
  return std::nullopt;
}

std::shared_ptr<ExtensionProvider> ExtensionProvider::make(std::weak_ptr<ProviderSource> source,
                                                           dispatch::QueuePtr clientQueue,
                                                           ServiceConfig config) {
  std::shared_ptr<ExtensionProvider> p(new ExtensionProvider());
  p->source_ = std::move(source);
  p->config_ = std::move(config);
  p->queue_ = std::move(clientQueue);
  // Without a given queue, one is made from the config's dispatcher; with neither, addDevice later
  // refuses every device.
  if (!p->queue_ && p->config_.dispatcher) {
    p->queue_ = p->config_.dispatcher->makeQueue("orvanta.cmio.callback");
  }
  if (p->config_.registry.empty()) p->config_.registry = registryDirectory();
  return p;
}

ExtensionProvider::~ExtensionProvider() { stopService(); }

std::optional<Error> ExtensionProvider::addDevice(const std::shared_ptr<ExtensionDevice>& device) {
  if (!device) return Error{Error::Code::invalid, "no device"};
  if (!queue_) return Error{Error::Code::invalid, "the provider has no callback queue"};
  if (device->published_) return Error{Error::Code::invalid, "the device is already published"};
  auto server = std::make_shared<DeviceServer>(device, source_, queue_, config_);
  // The device is marked published only after publish succeeds, and the server is kept only then,
  // so a failed device can be added again.
  if (auto error = server->publish()) return error;
  device->published_ = true;
  servers_.push_back(std::move(server));
  return std::nullopt;
}

bool ExtensionProvider::startService(const std::shared_ptr<ExtensionProvider>& provider) {
  if (!provider) return false;
  bool ok = true;
  // start runs before the && so that every server is started even after one fails; the result is
  // true only if all succeeded.
  for (const auto& server : provider->servers_) ok = server->start() && ok;
  return ok;
}

// Also called by the destructor; clearing servers_ makes a second call do nothing. Devices stay
// marked published.
void ExtensionProvider::stopService() {
  for (const auto& server : servers_) server->stop();
  servers_.clear();
}

TransportStats ExtensionProvider::stats() const {
  TransportStats total;
  for (const auto& server : servers_) {
    auto s = server->stats();
    total.clients += s.clients;
    total.picturesRemembered += s.picturesRemembered;
    total.picturesHeld += s.picturesHeld;
    total.framesSkipped += s.framesSkipped;
    total.clientsDropped += s.clientsDropped;
    total.idleClientsDropped += s.idleClientsDropped;
    total.acceptPauses += s.acceptPauses;
  }
  return total;
}

}  // namespace orvanta::cmio
