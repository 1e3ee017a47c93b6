/*
 * Implements the device's two streams. The source stream keeps no format of its own: its active
 * index lives in the device source's atomic activeFormatIndex, reached through device->source(),
 * and start and stop go to the device source's streaming calls. The sink stream answers fixed
 * properties, remembers the client authorized to start, and hands that client to the device source
 * when started. Both report one frame duration of 1/30 second and accept every write.
 */
#include "extension/stream_sources.h"

#include <fmt/format.h>

#include <algorithm>

#include "extension/device_source.h"
#include "extension/formats.h"

namespace orvanta {

namespace {
// One frame at 30 a second, reported by both streams; a requested frame duration never changes it.
const media::MediaTime kFrameDuration = media::MediaTime::make(1, 30);
}

// --- source stream

std::shared_ptr<OrvantaStreamSource> OrvantaStreamSource::create(
    const std::string& localizedName, std::vector<cmio::StreamFormat> formats,
    std::shared_ptr<cmio::ExtensionDevice> device, const ExtensionContext& context) {
  std::shared_ptr<OrvantaStreamSource> s(new OrvantaStreamSource(context));
  s->device = std::move(device);
  s->formats_ = std::move(formats);
  s->stream = cmio::ExtensionStream::make(
      localizedName, cmio::makeUUID(), cmio::StreamDirection::source, cmio::ClockType::hostTime, s);
  return s;
}

// Null when there is no device or its source is not an OrvantaDeviceSource; callers then read
// index 0 or do nothing.
std::shared_ptr<OrvantaDeviceSource> OrvantaStreamSource::deviceSource() const {
  return device ? std::dynamic_pointer_cast<OrvantaDeviceSource>(device->source()) : nullptr;
}

std::int64_t OrvantaStreamSource::activeFormatIndex() const {
  auto d = deviceSource();
  return d ? d->activeFormatIndex.load(std::memory_order_relaxed) : 0;
}

void OrvantaStreamSource::setActiveFormatIndex(std::int64_t index) {
  if (auto d = deviceSource()) {
    // Negative indices become 0 here; the upper bound is enforced only by setStreamProperties.
    d->activeFormatIndex.store(std::max<std::int64_t>(0, index), std::memory_order_relaxed);
  }
}

cmio::PropertySet OrvantaStreamSource::availableProperties() const {
  return {cmio::Property::streamActiveFormatIndex, cmio::Property::streamFrameDuration};
}

std::optional<cmio::PropertyState> OrvantaStreamSource::streamProperties(
    const cmio::PropertySet& keys) {
  cmio::PropertyState state;
  if (cmio::contains(keys, cmio::Property::streamActiveFormatIndex)) {
    state[cmio::Property::streamActiveFormatIndex] = activeFormatIndex();
  }
  if (cmio::contains(keys, cmio::Property::streamFrameDuration)) {
    state[cmio::Property::streamFrameDuration] = kFrameDuration;
  }
  return state;
}

bool OrvantaStreamSource::setStreamProperties(const cmio::PropertyState& state) {
  auto requested = cmio::integerValue(state, cmio::Property::streamActiveFormatIndex);
  // A state without the format index is accepted as success with nothing changed.
  if (!requested) return true;  // a frame duration is ignored
  const std::int64_t v = *requested;
  // The unsigned cast turns a negative request into a huge value, so it fails the size check as
  // well. With five formats, 3 stays 3 while 7 and -1 both become 0.
  const std::int64_t use = std::uint64_t(v) < camOutputFormats.size() ? v : 0;
  setActiveFormatIndex(use);
  // Reads the stored index back (0 without a device source) and clamps it to the last entry. The
  // log then pairs the requested v with the size really chosen, e.g. index=7 with entry 0's size.
  const auto index = std::size_t(activeFormatIndex());
  const auto& f = camOutputFormats[std::min(index, camOutputFormats.size() - 1)];
  context_.fileLog->log(fmt::format("source 选格式 index={} -> {}x{}", v, f.width, f.height));
  context_.systemLog->notice(fmt::format("source format index={} {}x{}", v, f.width, f.height));
  return true;
}

bool OrvantaStreamSource::authorizedToStartStream(const cmio::ClientPtr& client) {
  // A null client is logged with an empty id; every client is authorized.
  const std::string id = client ? client->clientID() : std::string();
  context_.fileLog->log("source authorizedToStartStream client=" + id);
  context_.systemLog->notice("source authorizedToStart client=" + id);
  return true;
}

bool OrvantaStreamSource::startStream() {
  context_.fileLog->log("source startStream");
  context_.systemLog->notice("source startStream");
  // Reports success even without a device source, in which case nothing starts.
  if (auto d = deviceSource()) d->startStreaming();
  return true;
}

bool OrvantaStreamSource::stopStream() {
  context_.fileLog->log("source stopStream");
  if (auto d = deviceSource()) d->stopStreaming();
  return true;
}

// --- sink stream

std::shared_ptr<OrvantaStreamSink> OrvantaStreamSink::create(
    const std::string& localizedName, std::vector<cmio::StreamFormat> formats,
    std::shared_ptr<cmio::ExtensionDevice> device, const ExtensionContext& context) {
  std::shared_ptr<OrvantaStreamSink> s(new OrvantaStreamSink(context));
  s->device = std::move(device);
  s->formats_ = std::move(formats);
  s->client = nullptr;
  s->stream = cmio::ExtensionStream::make(
      localizedName, cmio::makeUUID(), cmio::StreamDirection::sink, cmio::ClockType::hostTime, s);
  return s;
}

std::shared_ptr<OrvantaDeviceSource> OrvantaStreamSink::deviceSource() const {
  return device ? std::dynamic_pointer_cast<OrvantaDeviceSource>(device->source()) : nullptr;
}

cmio::PropertySet OrvantaStreamSink::availableProperties() const {
  return {cmio::Property::streamActiveFormatIndex,
          cmio::Property::streamFrameDuration,
          cmio::Property::streamSinkBufferQueueSize,
          cmio::Property::streamSinkBuffersRequiredForStartup,
          cmio::Property::streamSinkBufferUnderrunCount,
          cmio::Property::streamSinkEndOfData};
}

std::optional<cmio::PropertyState> OrvantaStreamSink::streamProperties(
    const cmio::PropertySet& keys) {
  cmio::PropertyState state;
  if (cmio::contains(keys, cmio::Property::streamActiveFormatIndex)) {
    // Always format 0 and fixed queue figures, since setStreamProperties ignores every write.
    state[cmio::Property::streamActiveFormatIndex] = std::int64_t(0);
  }
  if (cmio::contains(keys, cmio::Property::streamFrameDuration)) {
    state[cmio::Property::streamFrameDuration] = kFrameDuration;
  }
  if (cmio::contains(keys, cmio::Property::streamSinkBufferQueueSize)) {
    state[cmio::Property::streamSinkBufferQueueSize] = std::int64_t(3);
  }
  if (cmio::contains(keys, cmio::Property::streamSinkBuffersRequiredForStartup)) {
    state[cmio::Property::streamSinkBuffersRequiredForStartup] = std::int64_t(1);
  }
  return state;
}

bool OrvantaStreamSink::setStreamProperties(const cmio::PropertyState&) { return true; }

bool OrvantaStreamSink::authorizedToStartStream(const cmio::ClientPtr& c) {
  // Kept for startStream; a later authorization replaces the earlier client.
  client = c;
  return true;
}

bool OrvantaStreamSink::startStream() {
  // Without a prior authorization nothing is started, yet success is still reported.
  if (!client) {
    context_.systemLog->error("sink startStream 缺少 client");
    return true;
  }
  if (auto d = deviceSource()) d->startStreamingSink(client);
  return true;
}

bool OrvantaStreamSink::stopStream() {
  if (auto d = deviceSource()) d->stopStreamingSink();
  return true;
}

}  // namespace orvanta
