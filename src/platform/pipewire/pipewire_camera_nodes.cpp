/*
 * Lists the PipeWire daemon's Video/Source nodes and reads one of them as a consumer stream. list
 * builds a private loop, context, core and registry inside a Listing, collects every Video/Source
 * global the registry announces, and turns that loop on the calling thread until the core answers
 * a sync, reports an error, or the timeout passes. open makes a PipeWireCapture with its own
 * ThreadLoop; it connects a stream aimed at the node, copies each BGRA picture out of the dequeued
 * buffer on PipeWire's thread and posts it to the caller's queue. stop clears a shared flag first,
 * so pictures already posted are dropped, then tears the stream and core down under the loop's
 * lock.
 */
#include "platform/pipewire/pipewire_camera_nodes.h"

#include <fmt/format.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/pipewire/pipewire_loop.h"

namespace orvanta::pipewire {

namespace {

// Gives an empty string both for a null dictionary and for an absent key, so callers cannot tell a
// missing key from an empty value.
std::string lookup(const spa_dict* props, const char* key) {
  const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
  return value != nullptr ? value : "";
}

// --- listing: one connection, the registry's nodes, one round trip

struct Listing {
  pw_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  // The sequence number pw_core_sync returned; onDone compares against it so that a done event for
  // anything else does not end the wait.
  int pendingSeq = -1;
  // Set by onDone and read by list's loop; when it is still false after the loop, list returns
  // nothing, even if some nodes were already collected.
  bool answered = false;
  bool failed = false;
  std::vector<CameraNode> nodes;

  // Releases only what list managed to make, in reverse order of making: registry, core, context,
  // loop. Because of this, list can return at any failed step without cleanup of its own.
  ~Listing() {
    if (registry != nullptr) {
      spa_hook_remove(&registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core != nullptr) {
      spa_hook_remove(&coreListener);
      pw_core_disconnect(core);
    }
    if (context != nullptr) pw_context_destroy(context);
    if (loop != nullptr) pw_loop_destroy(loop);
  }

  // Called for each global the registry announces. It keeps only Node globals whose media.class is
  // exactly "Video/Source". A node without a description takes its name, so the description is
  // empty only when the name is too.
  static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                       const spa_dict* props) {
    auto* self = static_cast<Listing*>(data);
    if (type == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
    if (lookup(props, PW_KEY_MEDIA_CLASS) != "Video/Source") return;
    CameraNode node;
    node.id = id;
    node.name = lookup(props, PW_KEY_NODE_NAME);
    node.description = lookup(props, PW_KEY_NODE_DESCRIPTION);
    if (node.description.empty()) node.description = node.name;
    node.serial = lookup(props, PW_KEY_OBJECT_SERIAL);
    self->nodes.push_back(std::move(node));
  }

  static void onDone(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<Listing*>(data);
    // The answer to our own sync is a done event on the core object carrying the pending sequence.
    if (id == PW_ID_CORE && seq == self->pendingSeq) self->answered = true;
  }

  static void onError(void* data, std::uint32_t id, int, int, const char*) {
    auto* self = static_cast<Listing*>(data);
    // Only errors about the core itself end the wait; errors about other objects are ignored.
    if (id == PW_ID_CORE) self->failed = true;
  }
};

// --- reading one node

class PipeWireCapture final : public NodeCapture {
 public:
  PipeWireCapture(std::function<void(media::SampleBufferPtr)> onPicture, dispatch::QueuePtr queue)
      : onPicture_(std::move(onPicture)), queue_(std::move(queue)) {}
  // A second stop after an explicit one finds no loop to close and only clears the flags again.
  ~PipeWireCapture() override { stop(); }

  // The loop thread is already running when connect is called, so connect runs under the loop's
  // lock. On failure the error text is chosen by whether a thread loop was made at all.
  bool start(const CameraNode& node, std::string& error) {
    if (!loop_.open("orvanta.cons.pw") || !loop_.start()) {
      error = loop_.threadLoop() == nullptr ? "no PipeWire loop" : "no PipeWire context";
      return false;
    }
    loop_.lock();
    const bool ok = connect(node, error);
    loop_.unlock();
    // Set only once the stream is connected; onStateChanged may clear it later from PipeWire's
    // thread.
    if (ok) running_ = true;
    return ok;
  }

  void stop() override {
    // Cleared before the loop closes. Any picture task already posted to the queue then sees false
    // and drops its sample instead of calling onPicture.
    alive_->store(false);
    running_ = false;
    // Inside close, the stream and core go under the loop's lock, before the thread stops and the
    // context is destroyed.
    loop_.close([this] {
      if (stream_ != nullptr) {
        spa_hook_remove(&streamListener_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
      }
      if (core_ != nullptr) {
        pw_core_disconnect(core_);
        core_ = nullptr;
      }
    });
  }

  bool isRunning() const override { return running_; }

 private:
  // PipeWire's thread, under its lock.
  bool connect(const CameraNode& node, std::string& error) {
    // errno still holds the reason of the failed connect when it is formatted on the next line.
    core_ = pw_context_connect(loop_.context(), nullptr, 0);
    if (core_ == nullptr) {
      error = fmt::format("no PipeWire daemon ({})", std::strerror(errno));
      return false;
    }
    // The session manager links us to the node by its name, as it does for other programs.
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
        PW_KEY_TARGET_OBJECT, node.name.empty() ? node.serial.c_str() : node.name.c_str(), nullptr);
    stream_ = pw_stream_new(core_, "Orvanta consumer self-test", props);  // takes props
    if (stream_ == nullptr) {
      error = fmt::format("no PipeWire stream ({})", std::strerror(errno));
      return false;
    }
    // One events table shared by every capture; each capture tells its own callbacks apart by the
    // `this` passed with the listener.
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &PipeWireCapture::onStateChanged;
      e.param_changed = &PipeWireCapture::onParamChanged;
      e.process = &PipeWireCapture::onProcess;
      return e;
    }();
    pw_stream_add_listener(stream_, &streamListener_, &events, this);

    // BGRA, as the camera's readers ask for it; any size and rate the node offers.
    std::uint8_t storage[1024];
    // The format pod lives in the 1024-byte stack buffer and is only used by pw_stream_connect
    // within this call.
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    // The preferred 1280x720 at 30/1 sits inside the ranges 1x1 to 16384x16384 and 0/1 to 1000/1,
    // so whatever the node offers can be chosen.
    spa_rectangle size{1280, 720}, minSize{1, 1}, maxSize{16384, 16384};
    spa_fraction rate{30, 1}, minRate{0, 1}, maxRate{1000, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size,
        SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate)));
    // MAP_BUFFERS makes the stream map buffer memory, so copyOut can read d.data directly.
    const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    // A negative return is a negated errno, hence strerror(-rc).
    const int rc = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
    if (rc < 0) {
      error = fmt::format("PipeWire stream not connected ({})", std::strerror(-rc));
      return false;
    }
    return true;
  }

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<PipeWireCapture*>(data);
    // Only an error state or an unconnected state clear running_; the other states leave isRunning
    // as it was.
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
      self->running_ = false;
    }
  }

  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireCapture*>(data);
    if (id != SPA_PARAM_Format) return;
    // The size is zeroed before parsing, so copyOut refuses pictures until a parsable format
    // arrives. A null param, meaning the format was cleared, leaves the size at zero.
    self->width_ = self->height_ = 0;
    if (param == nullptr) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    self->width_ = int(info.size.width);
    self->height_ = int(info.size.height);
  }

  // Runs on PipeWire's thread. The buffer goes back to the stream whether or not a picture could
  // be copied out of it.
  static void onProcess(void* data) {
    auto* self = static_cast<PipeWireCapture*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
    if (buffer == nullptr) return;
    if (auto sample = self->copyOut(*buffer->buffer)) {
      // The task captures the flag and a copy of the callback rather than the capture itself, so
      // it never touches the capture, which may be gone by the time the queue runs it.
      self->queue_->async([alive = self->alive_, onPicture = self->onPicture_, sample] {
        if (alive->load()) onPicture(sample);
      });
    }
    pw_stream_queue_buffer(self->stream_, buffer);
  }

  // The picture in `spa` as a sample of its own; nothing when the buffer holds no whole picture.
  media::SampleBufferPtr copyOut(const spa_buffer& spa) const {
    // For example, with 1280x720 BGRA: rowBytes is 5120, and a stride of 0 falls back to 5120.
    // With offset 0, the last row ends at 5120*719+5120 = 3,686,400 bytes, which must not exceed
    // maxsize, or the picture is dropped.
    if (width_ <= 0 || height_ <= 0 || spa.n_datas < 1) return nullptr;
    const spa_data& d = spa.datas[0];
    if (d.data == nullptr || d.chunk == nullptr || d.chunk->size == 0) return nullptr;
    const std::size_t rowBytes = std::size_t(width_) * 4;
    const std::size_t stride = d.chunk->stride > 0 ? std::size_t(d.chunk->stride) : rowBytes;
    // The offset is wrapped into the buffer, and the max with 1 keeps a zero maxsize from dividing
    // by zero.
    const std::size_t offset = d.chunk->offset % std::max<std::uint32_t>(d.maxsize, 1);
    if (stride < rowBytes || offset + stride * std::size_t(height_ - 1) + rowBytes > d.maxsize) {
      return nullptr;
    }
    auto picture = media::PixelBuffer::create(width_, height_);
    if (!picture || picture->mutableBaseAddress() == nullptr) return nullptr;
    const auto* src = static_cast<const std::uint8_t*>(d.data) + offset;
    // Copies row by row, since the source stride and the destination's bytesPerRow may differ;
    // only rowBytes of each row are copied, leaving out any padding.
    for (int y = 0; y < height_; ++y) {
      std::memcpy(picture->mutableBaseAddress() + std::size_t(y) * picture->bytesPerRow(),
                  src + std::size_t(y) * stride, rowBytes);
    }
    auto sample = std::make_shared<media::SampleBuffer>();
    sample->format = media::VideoFormat::forPixels(width_, height_, media::kPixelFormatBGRA);
    sample->data = std::move(picture);
    return sample;
  }

  const std::function<void(media::SampleBufferPtr)> onPicture_;
  const dispatch::QueuePtr queue_;
  // Cleared by stop: pictures still on their way to the queue are dropped.
  const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> running_{false};

  ThreadLoop loop_;
  // PipeWire's thread (or under its lock).
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook streamListener_{};
  int width_ = 0, height_ = 0;
};

class PipeWireCameraNodes final : public CameraNodes {
 public:
  explicit PipeWireCameraNodes(std::chrono::milliseconds answerTimeout)
      : answerTimeout_(answerTimeout) {}

  // Each call opens a fresh connection and loop of its own. Every failed step returns nothing, and
  // the Listing's destructor frees whatever was made.
  std::optional<std::vector<CameraNode>> list() override {
    initOnce();
    Listing l;
    l.loop = pw_loop_new(nullptr);
    if (l.loop == nullptr) return std::nullopt;
    l.context = pw_context_new(l.loop, nullptr, 0);
    if (l.context == nullptr) return std::nullopt;
    l.core = pw_context_connect(l.context, nullptr, 0);
    if (l.core == nullptr) return std::nullopt;  // no daemon
    static const pw_core_events coreEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.done = &Listing::onDone;
      e.error = &Listing::onError;
      return e;
    }();
    pw_core_add_listener(l.core, &l.coreListener, &coreEvents, &l);
    l.registry = pw_core_get_registry(l.core, PW_VERSION_REGISTRY, 0);
    if (l.registry == nullptr) return std::nullopt;
    static const pw_registry_events registryEvents = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global = &Listing::onGlobal;
      return e;
    }();
    pw_registry_add_listener(l.registry, &l.registryListener, &registryEvents, &l);
    // The daemon answers the round trip after it has announced every global it had.
    l.pendingSeq = pw_core_sync(l.core, PW_ID_CORE, 0);

    const auto deadline = std::chrono::steady_clock::now() + answerTimeout_;
    // The loop is entered once around all iterations and left before returning.
    pw_loop_enter(l.loop);
    while (!l.answered && !l.failed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // Each iteration waits at most the time left. For example, with a 2000 ms timeout and 1500
      // ms already spent, it waits at most 500 ms. EINTR keeps the loop going; any other failure
      // ends it.
      if (pw_loop_iterate(l.loop, int(left.count())) < 0 && errno != EINTR) break;
    }
    pw_loop_leave(l.loop);
    if (!l.answered) return std::nullopt;
    return std::move(l.nodes);
  }

  std::shared_ptr<NodeCapture> open(const CameraNode& node,
                                    std::function<void(media::SampleBufferPtr)> onPicture,
                                    dispatch::QueuePtr queue, std::string& error) override {
    initOnce();
    // An empty callback or a null queue is refused before any thread is started.
    if (!onPicture || !queue) {
      error = "nowhere to hand pictures to";
      return nullptr;
    }
    auto capture = std::make_shared<PipeWireCapture>(std::move(onPicture), std::move(queue));
    // On failure the capture is released here, and its destructor closes the loop that start may
    // have opened.
    if (!capture->start(node, error)) return nullptr;
    return capture;
  }

 private:
  const std::chrono::milliseconds answerTimeout_;
};

}  // namespace

std::shared_ptr<CameraNodes> makePipeWireCameraNodes(std::chrono::milliseconds answerTimeout) {
  return std::make_shared<PipeWireCameraNodes>(answerTimeout);
}

}  // namespace orvanta::pipewire
