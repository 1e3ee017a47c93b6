#include "extension/pipewire_source.h"

#include <fmt/format.h>
#include <libyuv/planar_functions.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "extension/fit.h"
#include "extension/formats.h"
#include "extension/stream_sources.h"
#include "platform/pipewire/pipewire_loop.h"

namespace orvanta {

namespace {

// Buffers PipeWire keeps for the node: pipewiresrc wants at least 8.
constexpr int kBuffersWanted = 8;
constexpr int kBuffersMin = 2;
constexpr int kBuffersMax = 16;

// The format index of a negotiated size; nothing for a size that is not one of ours.
std::optional<std::size_t> formatIndexOf(int width, int height) {
  for (std::size_t i = 0; i < camOutputFormats.size(); ++i) {
    if (camOutputFormats[i].width == width && camOutputFormats[i].height == height) return i;
  }
  return std::nullopt;
}

// What the node offers: every size in BGRA, then every size in BGRx, each entry with fixed
// values. Some consumers take an entry only when its pixel format is one value rather than a
// choice (Chromium's camera code does so, and knows BGRA but not BGRx); BGRA first, so that a
// consumer that takes the first entry it can use gets the alpha channel it may honour.
constexpr spa_video_format kPixelFormats[] = {SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_BGRx};
constexpr std::uint32_t kEnumFormats =
    std::uint32_t(std::size(kPixelFormats) * camOutputFormats.size());

void buildEnumFormats(spa_pod_builder& b, const spa_pod* (&params)[kEnumFormats]) {
  std::uint32_t n = 0;
  for (const auto pixelFormat : kPixelFormats) {
    for (const auto& f : camOutputFormats) {
      spa_rectangle size{std::uint32_t(f.width), std::uint32_t(f.height)};
      spa_fraction rate{30, 1};
      params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
          SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
          SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(pixelFormat),
          SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
          SPA_POD_Fraction(&rate)));
    }
  }
}

}  // namespace

struct PipeWireSource::Impl {
  std::weak_ptr<OrvantaDeviceSource> device;
  dispatch::QueuePtr callbackQueue;
  PipeWireSourceOptions options;
  ExtensionContext context;

  pipewire::ThreadLoop pipeWire;
  spa_source* frameEvent = nullptr;
  spa_source* retryTimer = nullptr;
  spa_source* lostEvent = nullptr;

  // The connection and the node; PipeWire's thread only.
  pw_core* core = nullptr;
  spa_hook coreListener{};
  pw_registry* registry = nullptr;
  spa_hook registryListener{};
  pw_stream* stream = nullptr;
  spa_hook streamListener{};
  std::uint32_t nodeID = SPA_ID_INVALID;
  std::map<std::uint32_t, std::uint32_t> links;  // link id -> its output node
  std::uint32_t counted = 0;                     // readers reported to the device
  bool saidUnavailable = false;                  // ext.log has said so since the last loss
  bool streaming = false;
  bool formatSet = false;  // a consumer chose a format that the daemon has not taken back
  std::vector<std::pair<pw_buffer*, spa_meta_busy*>> busyCounts;  // of the node's buffers
  int width = 0, height = 0;                                      // negotiated
  std::uint32_t sequence = 0;

  // The hand-off from the send queue.
  mutable std::mutex pendingMutex;
  media::SampleBufferPtr pending;
  bool stopped = false;

  // For stats(); written on PipeWire's thread.
  mutable std::mutex statsMutex;
  PipeWireSourceStats counters;

  ~Impl() { shutDown(); }

  void fileLog(std::string line) const {
    if (context.fileLog) context.fileLog->log(std::move(line));
  }

  void updateStats(const std::function<void(PipeWireSourceStats&)>& change) {
    std::lock_guard lock(statsMutex);
    change(counters);
  }

  // --- set-up and tear-down of the loop (callers' thread)

  bool startLoop() {
    if (!pipeWire.open("orvanta.ext.pw")) return false;
    frameEvent = pw_loop_add_event(pipeWire.loop(), &Impl::onFrameEvent, this);
    lostEvent = pw_loop_add_event(pipeWire.loop(), &Impl::onLostEvent, this);
    retryTimer = pw_loop_add_timer(pipeWire.loop(), &Impl::onRetryTimer, this);
    if (frameEvent == nullptr || lostEvent == nullptr || retryTimer == nullptr) return false;
    if (!pipeWire.start()) return false;
    // The first attempt at once, on PipeWire's thread.
    pipeWire.lock();
    armRetry(std::chrono::milliseconds(0));
    pipeWire.unlock();
    return true;
  }

  void shutDown() {
    {
      std::lock_guard lock(pendingMutex);
      if (stopped) return;
      stopped = true;
      pending = nullptr;
    }
    pipeWire.close([this] {
      disconnect();
      if (frameEvent != nullptr) pw_loop_destroy_source(pipeWire.loop(), frameEvent);
      if (lostEvent != nullptr) pw_loop_destroy_source(pipeWire.loop(), lostEvent);
      if (retryTimer != nullptr) pw_loop_destroy_source(pipeWire.loop(), retryTimer);
      frameEvent = lostEvent = retryTimer = nullptr;
    });
  }

  // --- the connection (PipeWire's thread)

  void armRetry(std::chrono::milliseconds after) {
    timespec value{};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
    value.tv_sec = ns / 1'000'000'000;
    value.tv_nsec = ns % 1'000'000'000;
    if (ns == 0) value.tv_nsec = 1;  // zero would disarm the timer
    pw_loop_update_timer(pipeWire.loop(), retryTimer, &value, nullptr, false);
  }

  static void onRetryTimer(void* data, std::uint64_t) {
    auto* self = static_cast<Impl*>(data);
    if (!self->connect()) self->armRetry(self->options.retryInterval);
  }

  bool connect() {
    if (core != nullptr) return true;
    core = pw_context_connect(pipeWire.context(), nullptr, 0);
    if (core == nullptr) {
      if (!saidUnavailable) {
        saidUnavailable = true;
        fileLog(fmt::format(
            "pipewire: no daemon to publish on ({}); the camera is only on the Orvanta transport",
            std::strerror(errno)));
      }
      return false;
    }
    static const pw_core_events coreEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = &Impl::onCoreError;
      return e;
    }();
    pw_core_add_listener(core, &coreListener, &coreEvents, this);

    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registryEvents = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global = &Impl::onGlobal;
      e.global_remove = &Impl::onGlobalRemove;
      return e;
    }();
    if (registry != nullptr) {
      pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
    }

    if (!makeStream()) {
      disconnect();
      return false;
    }
    saidUnavailable = false;
    updateStats([](PipeWireSourceStats& s) {
      s.connected = true;
      ++s.connections;
    });
    return true;
  }

  bool makeStream() {
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_CLASS, "Video/Source",
        PW_KEY_NODE_NAME, options.nodeName.c_str(), PW_KEY_NODE_DESCRIPTION,
        options.description.c_str(), PW_KEY_NODE_CACHE_PARAMS, "false", nullptr);
    if (props == nullptr) return false;
    if (!options.deviceIdentifier.empty()) {
      pw_properties_set(props, "orvanta.device.id", options.deviceIdentifier.c_str());
    }
    if (!options.driverVersion.empty()) {
      pw_properties_set(props, "orvanta.driver.version", options.driverVersion.c_str());
    }
    stream = pw_stream_new(core, options.description.c_str(), props);  // takes props
    if (stream == nullptr) return false;
    static const pw_stream_events streamEvents = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &Impl::onStateChanged;
      e.param_changed = &Impl::onParamChanged;
      e.process = &Impl::onProcess;
      e.add_buffer = &Impl::onAddBuffer;
      e.remove_buffer = &Impl::onRemoveBuffer;
      return e;
    }();
    pw_stream_add_listener(stream, &streamListener, &streamEvents, this);

    std::uint8_t storage[4096];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[kEnumFormats];
    buildEnumFormats(b, params);
    const auto flags = pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS);
    return pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, kEnumFormats) >=
           0;
  }

  // Drops the node and the connection; the consumers it had stop counting.
  void disconnect() {
    dropStream();
    if (registry != nullptr) {
      spa_hook_remove(&registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
      registry = nullptr;
    }
    if (core != nullptr) {
      spa_hook_remove(&coreListener);
      pw_core_disconnect(core);
      core = nullptr;
    }
    links.clear();
    nodeID = SPA_ID_INVALID;
    streaming = false;
    width = height = 0;
    recount();
    updateStats([](PipeWireSourceStats& s) {
      s.connected = false;
      s.nodeID = SPA_ID_INVALID;
      s.width = s.height = 0;
    });
  }

  static void onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<Impl*>(data);
    // Only the connection's own end matters here; the daemon went away or threw us out.
    if (id != PW_ID_CORE || res != -EPIPE) return;
    self->fileLog(fmt::format("pipewire: connection lost ({})", message ? message : ""));
    // Not from inside the core's own callback: the core goes on the next loop turn.
    pw_loop_signal_event(self->pipeWire.loop(), self->lostEvent);
  }

  static void onLostEvent(void* data, std::uint64_t) {
    auto* self = static_cast<Impl*>(data);
    if (self->core == nullptr) return;
    self->disconnect();
    self->armRetry(self->options.retryInterval);
  }

  // --- consumers (PipeWire's thread)

  static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                       const spa_dict* props) {
    auto* self = static_cast<Impl*>(data);
    if (type == nullptr || props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0) {
      return;
    }
    const char* output = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
    if (output == nullptr) return;
    self->links[id] = std::uint32_t(std::strtoul(output, nullptr, 10));
    self->recount();
  }

  static void onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    if (self->links.erase(id) != 0) self->recount();
  }

  // Brings the readers reported to the device to the number of links from our node: each one
  // more is a start of the source stream, each one fewer a stop.
  void recount() {
    std::uint32_t now = 0;
    if (nodeID != SPA_ID_INVALID) {
      for (const auto& [link, output] : links) now += output == nodeID ? 1 : 0;
    }
    while (counted < now) {
      ++counted;
      post([](OrvantaStreamSource& s) { s.startStream(); });
    }
    while (counted > now) {
      --counted;
      post([](OrvantaStreamSource& s) { s.stopStream(); });
      if (counted == 0) releaseBuffers(false);
    }
    updateStats([&](PipeWireSourceStats& s) { s.consumers = now; });
  }

  void dropStream() {
    if (stream != nullptr) {
      spa_hook_remove(&streamListener);
      pw_stream_destroy(stream);
      stream = nullptr;
    }
    streaming = false;
    formatSet = false;
    busyCounts.clear();
    width = height = 0;
    updateStats([](PipeWireSourceStats& s) {
      s.nodeID = SPA_ID_INVALID;
      s.width = s.height = 0;
    });
  }

  // Runs an operation of the source stream on the provider's callback queue, as our transport
  // does for its readers.
  void post(std::function<void(OrvantaStreamSource&)> operation) {
    std::weak_ptr<OrvantaDeviceSource> weak = device;
    callbackQueue->async([weak, operation = std::move(operation)] {
      auto d = weak.lock();
      if (d && d->streamSource) operation(*d->streamSource);
    });
  }

  // --- the stream (PipeWire's thread)

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                             const char* error) {
    auto* self = static_cast<Impl*>(data);
    if (state == PW_STREAM_STATE_PAUSED && self->nodeID == SPA_ID_INVALID) {
      self->nodeID = pw_stream_get_node_id(self->stream);
      self->fileLog(fmt::format("pipewire: node published name={} id={}", self->options.nodeName,
                                self->nodeID));
      self->updateStats([&](PipeWireSourceStats& s) { s.nodeID = self->nodeID; });
      self->recount();
    }
    self->streaming = state == PW_STREAM_STATE_STREAMING;
    if (state == PW_STREAM_STATE_ERROR) {
      self->fileLog(fmt::format("pipewire: stream error {}", error ? error : ""));
      pw_loop_signal_event(self->pipeWire.loop(), self->lostEvent);
    }
  }

  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    if (id != SPA_PARAM_Format) return;
    if (param == nullptr) {
      self->width = self->height = 0;
      self->updateStats([](PipeWireSourceStats& s) { s.width = s.height = 0; });
      self->forgetFormat();
      return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    self->width = int(info.size.width);
    self->height = int(info.size.height);
    self->formatSet = true;
    self->updateStats([&](PipeWireSourceStats& s) {
      s.width = self->width;
      s.height = self->height;
    });

    // What the consumer negotiated is its choice of format, as a reader of our transport makes
    // it.
    if (auto index = formatIndexOf(self->width, self->height)) {
      const auto chosen = std::int64_t(*index);
      self->post([chosen](OrvantaStreamSource& s) {
        s.setStreamProperties({{cmio::Property::streamActiveFormatIndex, chosen}});
      });
    }

    const int stride = 4 * self->width;
    std::uint8_t storage[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(kBuffersWanted, kBuffersMin, kBuffersMax),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(stride * self->height), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
        SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(self->stream, params, 2);
  }

  // --- no format chosen once nobody reads (PipeWire's thread)
  //
  // Once a consumer has chosen a size, the node keeps it as its current format until the node
  // is suspended, which the session manager does a few seconds after the node fell idle
  // (WirePlumber: 5 s); a program started through pw-v4l2 takes the current format, when there
  // is one, instead of the size it asks for. The node stays all along (same id and serial), so
  // a program that found it while its last consumer was leaving reaches it however soon or late
  // it connects. PipeWire 0.3 keeps listing the format taken back at the suspension, though: the
  // stream drops it without telling the daemon, and the daemon answers from its cache of the
  // node's parameters. So that cache is off (node.cache-params), and once the format is gone
  // the offers are published again, which sends the daemon all of the node's parameters,
  // without a format (and has the daemon negotiate any link to the node anew).
  void forgetFormat() {
    // Only a format that was set: a node that was never read has nothing to take back.
    if (stream == nullptr || !std::exchange(formatSet, false)) return;
    std::uint8_t storage[4096];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[kEnumFormats];
    buildEnumFormats(b, params);
    pw_stream_update_params(stream, params, kEnumFormats);
  }

  // --- buffers that nobody holds (PipeWire's thread)
  //
  // PipeWire 0.3's streams keep a busy count in each buffer (SPA_META_Busy, in the memory the
  // node shares with its consumers): a consumer's stream counts it up when the buffer reaches
  // it and down when its program gives the buffer back, and our stream does not hand out a
  // buffer whose count is above zero. pw-v4l2 gives back (VIDIOC_QBUF) each buffer once before
  // its program has read any, so every program started through it leaves every count one lower
  // than it found it; and the daemon hands the node's buffers as they are to the next link,
  // until the idle node is suspended. The count is unsigned: from the second such program on,
  // every buffer reads as busy and the node writes nothing. A consumer that ended without
  // giving back what it held (killed, crashed) leaves counts up likewise. So a count below
  // zero is taken as zero before every picture, and once no consumer is linked every count
  // is zero.
  static void onAddBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<Impl*>(data);
    if (auto* busy = static_cast<spa_meta_busy*>(
            spa_buffer_find_meta_data(buffer->buffer, SPA_META_Busy, sizeof(spa_meta_busy)))) {
      self->busyCounts.emplace_back(buffer, busy);
    }
  }

  static void onRemoveBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<Impl*>(data);
    std::erase_if(self->busyCounts, [&](const auto& entry) { return entry.first == buffer; });
  }

  // Counts below zero (only those: a count above zero is a consumer's hold) or all of them, to
  // zero; atomically, as the consumers count from their own processes.
  void releaseBuffers(bool onlyBelowZero) {
    for (const auto& [buffer, busy] : busyCounts) {
      std::atomic_ref<std::uint32_t> count(busy->count);
      std::uint32_t seen = count.load();
      while ((!onlyBelowZero || std::int32_t(seen) < 0) && seen != 0 &&
             !count.compare_exchange_weak(seen, 0)) {
      }
    }
  }

  // A picture is waiting: one graph cycle writes it (process).
  static void onFrameEvent(void* data, std::uint64_t) {
    auto* self = static_cast<Impl*>(data);
    if (self->stream == nullptr || !self->streaming || self->width <= 0) {
      std::lock_guard lock(self->pendingMutex);
      self->pending = nullptr;  // nobody to write it for
      return;
    }
    pw_stream_trigger_process(self->stream);
  }

  static void onProcess(void* data) {
    auto* self = static_cast<Impl*>(data);
    media::SampleBufferPtr sample;
    {
      std::lock_guard lock(self->pendingMutex);
      sample = std::move(self->pending);
      self->pending = nullptr;
    }
    auto picture = sample ? sample->imageBuffer() : nullptr;
    if (!picture || self->width <= 0) return;
    self->releaseBuffers(true);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
    if (buffer == nullptr) {
      self->updateStats([](PipeWireSourceStats& s) { ++s.framesSkipped; });
      return;
    }
    spa_buffer* spa = buffer->buffer;
    spa_data& d = spa->datas[0];
    const int stride = 4 * self->width;
    const std::size_t size = std::size_t(stride) * std::size_t(self->height);
    auto* dst = static_cast<std::uint8_t*>(d.data);
    bool written = false;
    if (dst != nullptr && d.maxsize >= size) {
      if (picture->width() == self->width && picture->height() == self->height) {
        picture->lock(true);
        libyuv::ARGBCopy(picture->baseAddress(), int(picture->bytesPerRow()), dst, stride,
                         self->width, self->height);
        picture->unlock(true);
        written = true;
      } else {
        // A transport reader chose another size since: the same picture, fitted to ours.
        written = letterboxInto(*picture, dst, stride, self->width, self->height);
      }
    }
    d.chunk->offset = 0;
    d.chunk->stride = stride;
    d.chunk->size = written ? std::uint32_t(size) : 0;
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)))) {
      header->flags = 0;
      header->offset = 0;
      header->pts = sample->presentationTime.isValid()
                        ? std::int64_t(sample->presentationTime.value) *
                              (1'000'000'000 / std::max(1, sample->presentationTime.timescale))
                        : -1;
      header->dts_offset = 0;
      header->seq = self->sequence++;
    }
    pw_stream_queue_buffer(self->stream, buffer);
    if (written) self->updateStats([](PipeWireSourceStats& s) { ++s.framesWritten; });
  }
};

std::shared_ptr<PipeWireSource> PipeWireSource::start(std::shared_ptr<OrvantaDeviceSource> device,
                                                      dispatch::QueuePtr callbackQueue,
                                                      PipeWireSourceOptions options) {
  if (!device || !callbackQueue) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->context = device->context();
  impl->device = device;
  impl->callbackQueue = std::move(callbackQueue);
  impl->options = std::move(options);
  if (!impl->startLoop()) return nullptr;
  std::shared_ptr<PipeWireSource> source(new PipeWireSource(std::move(impl)));
  device->addOutlet(source);
  return source;
}

PipeWireSource::PipeWireSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireSource::~PipeWireSource() = default;

void PipeWireSource::send(const media::SampleBufferPtr& sample) {
  if (!sample) return;
  std::lock_guard lock(impl_->pendingMutex);
  if (impl_->stopped) return;
  impl_->pending = sample;
  pw_loop_signal_event(impl_->pipeWire.loop(), impl_->frameEvent);
}

PipeWireSourceStats PipeWireSource::stats() const {
  std::lock_guard lock(impl_->statsMutex);
  return impl_->counters;
}

void PipeWireSource::stop() { impl_->shutDown(); }

}  // namespace orvanta
