#include "platform/audio/pulse_audio_system.h"

#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/audio/pulse_client.h"
#include "platform/audio/server_observers.h"

namespace orvanta::audio {
namespace {

// Frames per I/O cycle of a device until the caller sets another size: 10 ms.
constexpr double kDefaultCycleSeconds = 0.01;
constexpr std::uint32_t kMinBufferFrames = 32;
constexpr std::uint32_t kMaxBufferFrames = 8192;

// Pauses between attempts to reach a server that went away: from the first to the longest,
// doubling.
constexpr pa_usec_t kFirstRetryPause = 100 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kLongestRetryPause = 2 * PA_USEC_PER_SEC;
// How soon a callback whose restart failed while its device is there is tried again.
constexpr auto kRestartRetryPause = std::chrono::seconds(1);
// How often the server is asked again which output is the default, whatever it announced.
constexpr pa_usec_t kDefaultOutputRecheck = 1 * PA_USEC_PER_SEC;

// One answer from the server and what it carries.
struct Waiter : PulseAnswer {
  std::uint32_t index = PA_INVALID_INDEX;
  std::vector<ModuleInfo> modules;
};

void onSuccess(pa_context*, int success, void* userdata) {
  static_cast<Waiter*>(userdata)->finish(success != 0);
}

void onStreamSuccess(pa_stream*, int success, void* userdata) {
  static_cast<Waiter*>(userdata)->finish(success != 0);
}

void onModuleInfo(pa_context*, const pa_module_info* info, int eol, void* userdata) {
  auto* w = static_cast<Waiter*>(userdata);
  if (eol != 0) {
    w->finish(eol > 0);
    return;
  }
  if (info == nullptr) return;
  w->modules.push_back(
      ModuleInfo{info->index, info->name ? info->name : "", info->argument ? info->argument : ""});
}

StreamDescription ioFormat(double rate, std::uint32_t channels) {
  // What I/O callbacks see: 32-bit float, interleaved, at the device's rate and channels.
  StreamDescription d;
  d.sampleRate = rate;
  d.channelsPerFrame = channels;
  d.bitsPerChannel = 32;
  d.isFloat = true;
  d.isNonInterleaved = false;
  d.bytesPerFrame = 4 * channels;
  return d;
}

}  // namespace

struct PulseAudioSystem::Impl {
  struct Device {
    DeviceID id = kNoDevice;
    bool isSink = false;
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    std::uint32_t ownerModule = PA_INVALID_INDEX;
    pa_sample_spec spec{};
    pa_channel_map map{};
    std::map<std::string, std::string, std::less<>> properties;
  };

  struct Proc {
    IOProcID id = kNoIOProc;
    DeviceID device = kNoDevice;
    IOProc proc = nullptr;
    void* context = nullptr;
    // Started by the caller and not stopped since: brought back when the stream is lost with
    // its device or the server. With procMutex.
    bool wanted = false;
    // With the main loop's lock.
    pa_stream* stream = nullptr;
    std::uint32_t frameBytes = 0;
    AudioBuffer buffer;
    AudioBufferList list{1, &buffer};
    // The stream's state, for the thread that waits for it to become ready.
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;
  };

  // A module loaded through this object, put back when a restarted server no longer has it.
  struct OwnModule {
    std::uint64_t serial = 0;
    std::string name;
    std::string argument;
    // Its index on the server; PA_INVALID_INDEX while a restarted server does not have it yet.
    std::uint32_t index = PA_INVALID_INDEX;
  };

  // The answer to loadModule, which also records the module as ours.
  struct LoadWaiter : Waiter {
    Impl* impl = nullptr;
    std::string name;
    std::string argument;
  };

  explicit Impl(PulseAudioOptions o)
      : options(std::move(o)), client(options.server, options.clientName, options.timeout) {}

  PulseAudioOptions options;
  // The main loop and the connection. A context that failed stays until the next attempt
  // replaces it (it also serves to arm the retry timer).
  PulseClient client;
  // With the main loop's lock.
  pa_time_event* retry = nullptr;
  pa_usec_t retryPause = kFirstRetryPause;
  // With the main loop's lock: the timer that asks the server again for its default output.
  pa_time_event* recheck = nullptr;

  // Modules loaded through this object, in load order, and the restore after a reconnect; on
  // the main loop thread only.
  std::vector<OwnModule> ownModules;
  std::uint64_t nextOwnModule = 1;
  std::vector<ModuleInfo> serverModules;  // the restarted server's list, while it comes in
  std::vector<std::uint64_t> toRestore;   // serials still to load, front first

  // The picture of the server; written on the main loop's thread.
  mutable std::mutex mutex;
  std::condition_variable readyChanged;
  bool ready = false;
  bool failed = false;
  int initialQueries = 0;
  std::map<DeviceID, Device> devices;
  std::map<std::pair<bool, std::string>, DeviceID> numbers;  // (is sink, name) -> number
  DeviceID nextDuplicate = DeviceID(1) << 30;  // numbers of devices sharing a name in use
  std::map<DeviceID, std::uint32_t> bufferFrames;
  DeviceID nextDevice = 1;
  std::string defaultSink;
  std::string defaultSource;
  bool pipeWire = false;          // the server is pipewire-pulse (servedByPipeWire)
  std::uint64_t connections = 0;  // times ready, with `mutex`

  // Told of new connections and devices.
  ServerObservers observers;

  // I/O callbacks; touched by callers and the restarter only (the main loop reaches a Proc
  // through its stream and never takes this lock: callers hold it while they wait for the
  // loop).
  std::mutex procMutex;
  std::map<IOProcID, std::unique_ptr<Proc>> procs;
  IOProcID nextProc = 1;

  // The restarter: a thread that starts again the callbacks whose streams were lost, once the
  // server and their devices are back. It does what a caller's start does, which waits for the
  // server, so it cannot run on the main loop's thread.
  std::thread restarter;
  std::mutex restartMutex;
  std::condition_variable restartWake;
  bool restartRequested = false;
  bool closing = false;

  ~Impl() {
    pa_threaded_mainloop* const loop = client.loop();
    if (loop == nullptr) return;
    {
      std::lock_guard lock(restartMutex);
      closing = true;
    }
    restartWake.notify_all();
    if (restarter.joinable()) restarter.join();
    {
      LoopLock lock(loop);
      for (auto& [id, proc] : procs) detachStream(*proc);
      for (pa_time_event** event : {&retry, &recheck}) {
        if (*event != nullptr) {
          pa_threaded_mainloop_get_api(loop)->time_free(*event);
          *event = nullptr;
        }
      }
      client.dropContext();
    }
    client.stopLoop();
  }

  // --- The connection (main loop's lock) ---

  // Starts an attempt to connect with a new context; false when no context could be made.
  bool connect() {
    {
      std::lock_guard lock(mutex);
      failed = false;
    }
    switch (client.connect(onContextState, this)) {
      case PulseClient::Connecting::started:
        return true;
      case PulseClient::Connecting::noContext:
        return false;
      case PulseClient::Connecting::refused:
        // A refusal on the spot may or may not have reported the failure already.
        if (pa_context_get_state(client.context()) != PA_CONTEXT_FAILED) lost();
        return true;
    }
    return true;
  }

  // The connection failed or ended: the picture empties at once (every device counts as
  // missing), our modules wait to be put back, and the next attempt is due after a pause that
  // doubles with each failure.
  void lost() {
    bool wasReady = false;
    {
      std::lock_guard lock(mutex);
      wasReady = ready;
      ready = false;
      failed = true;
      devices.clear();
      defaultSink.clear();
      defaultSource.clear();
    }
    readyChanged.notify_all();
    // Every device is gone with the server.
    if (wasReady) notifyObservers();
    for (OwnModule& m : ownModules) m.index = PA_INVALID_INDEX;
    toRestore.clear();
    serverModules.clear();
    pa_context* const context = client.context();
    if (context == nullptr) return;
    const pa_usec_t due = pa_rtclock_now() + retryPause;
    if (retry == nullptr) {
      retry = pa_context_rttime_new(context, due, onRetry, this);
    } else {
      pa_context_rttime_restart(context, retry, due);
    }
    retryPause = std::min(2 * retryPause, kLongestRetryPause);
  }

  static void onRetry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (!self->connect()) self->lost();  // no context now: try again later
  }

  // --- The picture (main loop thread) ---

  Device* find(DeviceID id) {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : &it->second;
  }

  std::optional<DeviceID> byName(bool isSink, std::string_view name) const {
    for (const auto& [id, d] : devices) {
      if (d.isSink == isSink && d.name == name) return id;
    }
    return std::nullopt;
  }

  // The number of a server device: the one it has while it exists; else its name's, unless
  // another device holds the name now (a second device of that name gets a number of its own).
  DeviceID numberFor(bool isSink, std::uint32_t index, const std::string& name) {
    for (const auto& [id, d] : devices) {
      if (d.isSink == isSink && d.index == index) return id;
    }
    auto [it, added] = numbers.try_emplace({isSink, name}, nextDevice);
    if (added) ++nextDevice;
    if (devices.find(it->second) == devices.end()) return it->second;
    return nextDuplicate++;
  }

  template <class Info>
  void upsert(bool isSink, const Info* info) {
    bool appeared = false;
    {
      std::lock_guard lock(mutex);
      const std::string name = info->name ? info->name : "";
      const DeviceID id = numberFor(isSink, info->index, name);
      appeared = devices.find(id) == devices.end();
      Device& d = devices[id];
      d.id = id;
      d.isSink = isSink;
      d.index = info->index;
      d.name = name;
      d.description = info->description ? info->description : "";
      d.ownerModule = info->owner_module;
      d.spec = info->sample_spec;
      d.map = info->channel_map;
      d.properties.clear();
      void* state = nullptr;
      while (const char* key = pa_proplist_iterate(info->proplist, &state)) {
        if (const char* value = pa_proplist_gets(info->proplist, key)) d.properties[key] = value;
      }
    }
    // A callback may have been waiting for this device to come back.
    if (appeared) {
      requestRestart();
      notifyObservers();
    }
  }

  void notifyObservers() { observers.notify(); }

  void remove(bool isSink, std::uint32_t index) {
    {
      std::lock_guard lock(mutex);
      auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& entry) {
        return entry.second.isSink == isSink && entry.second.index == index;
      });
      if (it == devices.end()) return;
      devices.erase(it);
    }
    notifyObservers();
  }

  void initialQueryDone() {
    {
      std::lock_guard lock(mutex);
      if (--initialQueries != 0) return;
      ready = true;
      ++connections;
    }
    retryPause = kFirstRetryPause;
    readyChanged.notify_all();
    requestRestart();
    notifyObservers();
  }

  static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    if (eol == 0 && info != nullptr) static_cast<Impl*>(userdata)->upsert(true, info);
  }
  static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    if (eol == 0 && info != nullptr) static_cast<Impl*>(userdata)->upsert(false, info);
  }
  static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (info == nullptr) return;
    bool changed = false;
    {
      std::lock_guard lock(self->mutex);
      std::string sink = info->default_sink_name ? info->default_sink_name : "";
      std::string source = info->default_source_name ? info->default_source_name : "";
      // Before the connection is ready, its own announcement follows.
      changed = self->ready && (sink != self->defaultSink || source != self->defaultSource);
      self->defaultSink = std::move(sink);
      self->defaultSource = std::move(source);
      self->pipeWire = servedByPipeWire(info);
    }
    if (changed) self->notifyObservers();
  }
  // The default output as the server names it now. pipewire-pulse 0.3 now and then never tells
  // a connection that the user picked another output, so its news is not enough: whoever plays
  // or checks for feedback (the monitor refuses to play the microphone into itself) would go on
  // with the old one. The default input is left to the news and to setDefaultInputDevice: the
  // router changes it itself, and an answer the server gave before it had taken a change would
  // put the old input back for a moment.
  // A change found this way is news like an announced one.
  static void onDefaultOutput(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (info == nullptr) return;
    bool changed = false;
    {
      std::lock_guard lock(self->mutex);
      if (!self->ready) return;
      std::string sink = info->default_sink_name ? info->default_sink_name : "";
      changed = sink != self->defaultSink;
      self->defaultSink = std::move(sink);
    }
    if (changed) self->notifyObservers();
  }
  static void onRecheck(pa_mainloop_api*, pa_time_event* event, const struct timeval*,
                        void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    pa_context* const context = self->client.context();
    if (context == nullptr) return;  // armed again once connected
    if (pa_context_get_state(context) == PA_CONTEXT_READY) {
      if (pa_operation* op = pa_context_get_server_info(context, onDefaultOutput, self)) {
        pa_operation_unref(op);
      }
    }
    pa_context_rttime_restart(context, event, pa_rtclock_now() + kDefaultOutputRecheck);
  }
  void armRecheck(pa_context* context) {
    const pa_usec_t due = pa_rtclock_now() + kDefaultOutputRecheck;
    if (recheck == nullptr) {
      recheck = pa_context_rttime_new(context, due, onRecheck, this);
    } else {
      pa_context_rttime_restart(context, recheck, due);
    }
  }

  static void onInitialSinkInfo(pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
    onSinkInfo(c, info, eol, userdata);
    if (eol != 0) static_cast<Impl*>(userdata)->initialQueryDone();
  }
  static void onInitialSourceInfo(pa_context* c, const pa_source_info* info, int eol,
                                  void* userdata) {
    onSourceInfo(c, info, eol, userdata);
    if (eol != 0) static_cast<Impl*>(userdata)->initialQueryDone();
  }
  static void onInitialServerInfo(pa_context* c, const pa_server_info* info, void* userdata) {
    onServerInfo(c, info, userdata);
    static_cast<Impl*>(userdata)->initialQueryDone();
  }

  // --- Our modules (main loop thread) ---

  static void onModuleLoaded(pa_context*, std::uint32_t index, void* userdata) {
    auto* w = static_cast<LoadWaiter*>(userdata);
    if (index != PA_INVALID_INDEX) {
      Impl& self = *w->impl;
      self.ownModules.push_back(OwnModule{self.nextOwnModule++, w->name, w->argument, index});
    }
    w->index = index;
    w->finish(index != PA_INVALID_INDEX);
  }

  // A module that goes while we are connected was unloaded by someone (us included): it is not
  // put back. A server that dies sends no such event, so its modules are.
  void moduleRemoved(std::uint32_t index) {
    std::erase_if(ownModules, [&](const OwnModule& m) { return m.index == index; });
  }

  // Part of connecting: the server's modules are listed, and those of ours it lacks (it was
  // restarted) are loaded again one after the other in their first order, since one may be made
  // from another's device (a remapped source from a sink's monitor). Ready only once they are
  // back, so that nobody loads them a second time meanwhile.
  static void onServerModule(pa_context*, const pa_module_info* info, int eol, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (eol == 0) {
      if (info != nullptr) {
        self->serverModules.push_back(ModuleInfo{info->index, info->name ? info->name : "",
                                                 info->argument ? info->argument : ""});
      }
      return;
    }
    for (OwnModule& own : self->ownModules) {
      if (own.index != PA_INVALID_INDEX) continue;
      auto there = std::find_if(
          self->serverModules.begin(), self->serverModules.end(),
          [&](const ModuleInfo& m) { return m.name == own.name && m.argument == own.argument; });
      if (there != self->serverModules.end()) {
        own.index = there->index;
      } else {
        self->toRestore.push_back(own.serial);
      }
    }
    self->serverModules.clear();
    self->restoreNext();
  }

  void restoreNext() {
    while (!toRestore.empty()) {
      auto own = std::find_if(ownModules.begin(), ownModules.end(),
                              [&](const OwnModule& m) { return m.serial == toRestore.front(); });
      if (own == ownModules.end()) {
        toRestore.erase(toRestore.begin());
        continue;
      }
      pa_operation* op = pa_context_load_module(client.context(), own->name.c_str(),
                                                own->argument.c_str(), onModuleRestored, this);
      if (op != nullptr) {
        pa_operation_unref(op);
        return;
      }
      toRestore.erase(toRestore.begin());  // the connection is going: lost() starts over
    }
    initialQueryDone();
  }

  static void onModuleRestored(pa_context*, std::uint32_t index, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (self->toRestore.empty()) return;
    const std::uint64_t serial = self->toRestore.front();
    self->toRestore.erase(self->toRestore.begin());
    auto own = std::find_if(self->ownModules.begin(), self->ownModules.end(),
                            [&](const OwnModule& m) { return m.serial == serial; });
    if (own != self->ownModules.end()) {
      // One the new server refuses is given up.
      if (index == PA_INVALID_INDEX) {
        self->ownModules.erase(own);
      } else {
        own->index = index;
      }
    }
    self->restoreNext();
  }

  // --- Events and the connection's state (main loop thread) ---

  static void onEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index,
                      void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    pa_operation* op = nullptr;
    switch (facility) {
      case PA_SUBSCRIPTION_EVENT_SINK:
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
          self->remove(true, index);
        } else {
          op = pa_context_get_sink_info_by_index(c, index, onSinkInfo, self);
        }
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
          self->remove(false, index);
        } else {
          op = pa_context_get_source_info_by_index(c, index, onSourceInfo, self);
        }
        break;
      case PA_SUBSCRIPTION_EVENT_SERVER:
        op = pa_context_get_server_info(c, onServerInfo, self);
        break;
      case PA_SUBSCRIPTION_EVENT_MODULE:
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) self->moduleRemoved(index);
        break;
      default:
        break;
    }
    if (op != nullptr) pa_operation_unref(op);
  }

  static void onContextState(pa_context* c, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: {
        {
          std::lock_guard lock(self->mutex);
          self->initialQueries = 4;
        }
        self->toRestore.clear();
        self->serverModules.clear();
        self->armRecheck(c);
        pa_context_set_subscribe_callback(c, onEvent, self);
        pa_operation* ops[] = {
            pa_context_subscribe(
                c,
                pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                       PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_MODULE),
                nullptr, nullptr),
            pa_context_get_server_info(c, onInitialServerInfo, self),
            pa_context_get_sink_info_list(c, onInitialSinkInfo, self),
            pa_context_get_source_info_list(c, onInitialSourceInfo, self),
            pa_context_get_module_info_list(c, onServerModule, self),
        };
        for (pa_operation* op : ops) {
          if (op != nullptr) pa_operation_unref(op);
        }
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        // The streams of this context have failed with it; their callbacks are not called
        // again. The context itself goes when the next attempt replaces it.
        self->lost();
        break;
      default:
        break;
    }
  }

  // --- I/O callbacks (main loop thread) ---

  static void onStreamState(pa_stream* s, void* userdata) {
    auto* p = static_cast<Proc*>(userdata);
    {
      std::lock_guard lock(p->stateMutex);
      p->state = pa_stream_get_state(s);
    }
    p->stateChanged.notify_all();
  }

  // The real-time path: the server's buffer is handed to the callback as it is.
  static void onWrite(pa_stream* s, std::size_t nbytes, void* userdata) {
    auto* p = static_cast<Proc*>(userdata);
    while (nbytes >= p->frameBytes) {
      void* data = nullptr;
      std::size_t size = nbytes;
      if (pa_stream_begin_write(s, &data, &size) < 0 || data == nullptr) return;
      size = std::min(size, nbytes);
      size -= size % p->frameBytes;
      if (size == 0) {
        pa_stream_cancel_write(s);
        return;
      }
      std::memset(data, 0, size);
      p->buffer.data = data;
      p->buffer.dataByteSize = std::uint32_t(size);
      p->proc(nullptr, &p->list, p->context);
      pa_stream_write(s, data, size, nullptr, 0, PA_SEEK_RELATIVE);
      nbytes -= size;
    }
  }

  static void onRead(pa_stream* s, std::size_t, void* userdata) {
    auto* p = static_cast<Proc*>(userdata);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(s, &data, &size) < 0 || size == 0) return;
      if (data != nullptr) {  // null: a hole in the recording
        p->buffer.data = const_cast<void*>(data);
        p->buffer.dataByteSize = std::uint32_t(size - size % p->frameBytes);
        p->proc(&p->list, nullptr, p->context);
      }
      pa_stream_drop(s);
    }
  }

  // With the main loop's lock: the stream's callbacks never run again once this returns.
  static void detachStream(Proc& p) {
    if (p.stream == nullptr) return;
    pa_stream_set_state_callback(p.stream, nullptr, nullptr);
    pa_stream_set_write_callback(p.stream, nullptr, nullptr);
    pa_stream_set_read_callback(p.stream, nullptr, nullptr);
    pa_stream_disconnect(p.stream);
    pa_stream_unref(p.stream);
    p.stream = nullptr;
  }

  // With procMutex: connects the callback's stream to its device and waits until it runs.
  Status startStream(Proc& p);

  // --- The restarter ---

  void requestRestart() {
    {
      std::lock_guard lock(restartMutex);
      restartRequested = true;
    }
    restartWake.notify_one();
  }

  void restartLoop() {
    pthread_setname_np(pthread_self(), "orvanta.restart");
    bool retry = false;
    std::unique_lock lock(restartMutex);
    while (!closing) {
      const auto woken = [&] { return restartRequested || closing; };
      if (retry) {
        restartWake.wait_for(lock, kRestartRetryPause, woken);
      } else {
        restartWake.wait(lock, woken);
      }
      if (closing) break;
      restartRequested = false;
      lock.unlock();
      retry = restartLost();
      lock.lock();
    }
  }

  // Starts again every callback that the caller started and did not stop but whose stream was
  // lost, when its device is there; whether one of them failed and is worth another try.
  bool restartLost() {
    std::lock_guard procLock(procMutex);
    bool retry = false;
    for (auto& [id, proc] : procs) {
      Proc& p = *proc;
      if (!p.wanted) continue;
      {
        LoopLock lock(client.loop());
        if (p.stream != nullptr && pa_stream_get_state(p.stream) == PA_STREAM_READY) continue;
      }
      {
        std::lock_guard lock(mutex);
        if (!ready) return false;                 // the connection's return asks again
        if (find(p.device) == nullptr) continue;  // so does the device's
      }
      if (startStream(p) != status::ok) retry = true;
    }
    return retry;
  }

  // --- Waiting for the server ---

  // Issues an operation under the main loop's lock, when ready, and waits (boundedly) for its
  // answer.
  template <class W, class Issue>
  Status run(W& waiter, Issue issue) {
    bool wasReady = false;
    const auto answer = client.ask(waiter, [&](pa_context* c, W* w) -> pa_operation* {
      wasReady = isReadyLocked();
      return wasReady ? issue(c, w) : nullptr;
    });
    switch (answer) {
      case PulseClient::Answer::notAsked:
        return wasReady ? status::unspecified : status::notReady;
      case PulseClient::Answer::late:
        return status::timedOut;
      case PulseClient::Answer::came:
        break;
    }
    return waiter.success ? status::ok : status::unspecified;
  }

  bool isReadyLocked() const {
    std::lock_guard lock(mutex);
    return ready;
  }
};

Status PulseAudioSystem::Impl::startStream(Proc& p) {
  Device d;
  std::uint32_t frames = 0;
  {
    std::lock_guard lock(mutex);
    if (!ready) return status::notReady;
    const Device* found = find(p.device);
    if (found == nullptr) return status::badDevice;
    d = *found;
    auto bf = bufferFrames.find(p.device);
    frames = bf != bufferFrames.end()
                 ? bf->second
                 : std::max(kMinBufferFrames,
                            std::uint32_t(std::lround(d.spec.rate * kDefaultCycleSeconds)));
  }

  // Whether anything plays into the sink right now (asked of the server: a stream of ours that
  // has just gone may not have reached the picture yet). Only PulseAudio's idle sinks need their
  // clock restarted (below).
  bool idleSink = false;
  bool pipeWireServer = false;
  {
    std::lock_guard lock(mutex);
    pipeWireServer = pipeWire;
  }
  if (d.isSink && !pipeWireServer) idleSink = client.askSinkState(d.name) == PA_SINK_IDLE;

  {
    LoopLock lock(client.loop());
    pa_context* const context = client.context();
    if (p.stream != nullptr) {
      if (pa_stream_get_state(p.stream) == PA_STREAM_READY) return status::ok;  // running
      detachStream(p);  // a stream the server ended
    }
    if (context == nullptr || pa_context_get_state(context) != PA_CONTEXT_READY) {
      return status::notReady;
    }
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, d.spec.rate, d.spec.channels};
    p.frameBytes = std::uint32_t(pa_frame_size(&spec));
    p.buffer = AudioBuffer{d.spec.channels, 0, nullptr};
    p.list = AudioBufferList{1, &p.buffer};
    {
      std::lock_guard stateLock(p.stateMutex);
      p.state = PA_STREAM_UNCONNECTED;
    }
    const pa_channel_map* map =
        pa_channel_map_valid(&d.map) && d.map.channels == spec.channels ? &d.map : nullptr;
    p.stream = pa_stream_new(context, options.clientName.c_str(), &spec, map);
    if (p.stream == nullptr) return status::unspecified;
    pa_stream_set_state_callback(p.stream, onStreamState, &p);

    const std::uint32_t cycleBytes = frames * p.frameBytes;
    pa_buffer_attr attr;
    attr.maxlength = std::uint32_t(-1);
    attr.prebuf = std::uint32_t(-1);
    attr.minreq = cycleBytes;
    attr.tlength = 2 * cycleBytes;
    attr.fragsize = cycleBytes;
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    int rc = 0;
    if (d.isSink) {
      // Corked until the sink is ready to take it up (below).
      flags = pa_stream_flags_t(flags | PA_STREAM_START_CORKED);
      pa_stream_set_write_callback(p.stream, onWrite, &p);
      rc = pa_stream_connect_playback(p.stream, d.name.c_str(), &attr, flags, nullptr, nullptr);
    } else {
      pa_stream_set_read_callback(p.stream, onRead, &p);
      rc = pa_stream_connect_record(p.stream, d.name.c_str(), &attr, flags);
    }
    if (rc < 0) {
      detachStream(p);
      return status::unspecified;
    }
  }

  pa_stream_state_t state = PA_STREAM_UNCONNECTED;
  {
    std::unique_lock wait(p.stateMutex);
    p.stateChanged.wait_for(wait, options.timeout, [&] {
      return p.state == PA_STREAM_READY || p.state == PA_STREAM_FAILED ||
             p.state == PA_STREAM_TERMINATED;
    });
    state = p.state;
  }
  if (state != PA_STREAM_READY) {
    LoopLock lock(client.loop());
    detachStream(p);
    return state == PA_STREAM_UNCONNECTED || state == PA_STREAM_CREATING ? status::timedOut
                                                                         : status::unspecified;
  }
  if (!d.isSink) return status::ok;
  // Nothing plays into the sink, and the stream is still corked.
  if (idleSink) client.restartSinkClock(d.name);
  Waiter waiter;
  const Status uncorked = run(waiter, [&](pa_context*, Waiter* w) {
    return p.stream != nullptr ? pa_stream_cork(p.stream, 0, onStreamSuccess, w) : nullptr;
  });
  if (uncorked != status::ok) {
    LoopLock lock(client.loop());
    detachStream(p);
    return uncorked;
  }
  return status::ok;
}

PulseAudioSystem::PulseAudioSystem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PulseAudioSystem::~PulseAudioSystem() = default;

std::shared_ptr<PulseAudioSystem> PulseAudioSystem::create(PulseAudioOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (!impl->client.makeLoop("orvanta.pulse")) return nullptr;
  // The loop does not run yet: no lock needed.
  if (!impl->connect()) return nullptr;
  if (!impl->client.startLoop()) return nullptr;
  impl->restarter = std::thread([raw = impl.get()] { raw->restartLoop(); });
  return std::shared_ptr<PulseAudioSystem>(new PulseAudioSystem(std::move(impl)));
}

bool PulseAudioSystem::isReady() const { return impl_->isReadyLocked(); }

bool PulseAudioSystem::waitUntilReady(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->readyChanged.wait_for(lock, timeout, [&] { return impl_->ready || impl_->failed; });
  return impl_->ready;
}

// --- Lookups: the picture only ---

std::optional<DeviceID> PulseAudioSystem::deviceForUID(std::string_view uid) {
  std::lock_guard lock(impl_->mutex);
  if (auto sink = impl_->byName(true, uid)) return sink;
  return impl_->byName(false, uid);
}

std::vector<DeviceID> PulseAudioSystem::devicesForUID(std::string_view uid) {
  std::lock_guard lock(impl_->mutex);
  std::vector<DeviceID> found;
  for (bool isSink : {true, false}) {
    for (const auto& [id, d] : impl_->devices) {
      if (d.isSink == isSink && d.name == uid) found.push_back(id);
    }
  }
  return found;
}

std::optional<std::uint32_t> PulseAudioSystem::deviceModule(DeviceID device) {
  std::lock_guard lock(impl_->mutex);
  const Impl::Device* d = impl_->find(device);
  if (d == nullptr || d->ownerModule == PA_INVALID_INDEX) return std::nullopt;
  return d->ownerModule;
}

std::optional<std::vector<DeviceID>> PulseAudioSystem::devices() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->ready) return std::nullopt;
  std::vector<DeviceID> ids;
  for (const auto& [id, d] : impl_->devices) ids.push_back(id);
  return ids;
}

std::optional<std::string> PulseAudioSystem::deviceName(DeviceID device) {
  std::lock_guard lock(impl_->mutex);
  const Impl::Device* d = impl_->find(device);
  if (d == nullptr) return std::nullopt;
  return d->description;
}

std::optional<std::string> PulseAudioSystem::deviceUID(DeviceID device) {
  std::lock_guard lock(impl_->mutex);
  const Impl::Device* d = impl_->find(device);
  if (d == nullptr) return std::nullopt;
  return d->name;
}

std::optional<std::string> PulseAudioSystem::deviceProperty(DeviceID device, std::string_view key) {
  std::lock_guard lock(impl_->mutex);
  const Impl::Device* d = impl_->find(device);
  if (d == nullptr) return std::nullopt;
  auto it = d->properties.find(key);
  if (it == d->properties.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> PulseAudioSystem::streamCount(DeviceID device, Scope scope) {
  std::lock_guard lock(impl_->mutex);
  const Impl::Device* d = impl_->find(device);
  if (d == nullptr) return std::nullopt;
  switch (scope) {
    case Scope::global:
      return 1u;
    case Scope::output:
      return d->isSink ? 1u : 0u;
    case Scope::input:
      return d->isSink ? 0u : 1u;
  }
  return std::nullopt;
}

std::optional<StreamDescription> PulseAudioSystem::streamFormat(DeviceID device, Scope scope) {
  std::lock_guard lock(impl_->mutex);
  const Impl::Device* d = impl_->find(device);
  if (d == nullptr) return std::nullopt;
  if ((scope == Scope::output && !d->isSink) || (scope == Scope::input && d->isSink)) {
    return std::nullopt;
  }
  return ioFormat(d->spec.rate, d->spec.channels);
}

std::optional<double> PulseAudioSystem::nominalSampleRate(DeviceID device) {
  std::lock_guard lock(impl_->mutex);
  const Impl::Device* d = impl_->find(device);
  if (d == nullptr) return std::nullopt;
  return double(d->spec.rate);
}

Status PulseAudioSystem::setNominalSampleRate(DeviceID device, double rate) {
  std::lock_guard lock(impl_->mutex);
  const Impl::Device* d = impl_->find(device);
  if (d == nullptr) return status::badDevice;
  // The rate of a sink or source is fixed when it is made.
  return std::fabs(rate - double(d->spec.rate)) < 0.5 ? status::ok : status::unsupported;
}

std::optional<std::uint32_t> PulseAudioSystem::bufferFrameSize(DeviceID device) {
  std::lock_guard lock(impl_->mutex);
  const Impl::Device* d = impl_->find(device);
  if (d == nullptr) return std::nullopt;
  auto it = impl_->bufferFrames.find(device);
  if (it != impl_->bufferFrames.end()) return it->second;
  return std::max(kMinBufferFrames,
                  std::uint32_t(std::lround(d->spec.rate * kDefaultCycleSeconds)));
}

Status PulseAudioSystem::setBufferFrameSize(DeviceID device, std::uint32_t frames) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->find(device) == nullptr) return status::badDevice;
  if (frames < kMinBufferFrames || frames > kMaxBufferFrames) return status::illegalValue;
  impl_->bufferFrames[device] = frames;
  return status::ok;
}

// --- I/O callbacks ---

Status PulseAudioSystem::createIOProc(DeviceID device, IOProc proc, void* context, IOProcID& id) {
  id = kNoIOProc;
  if (proc == nullptr) return status::illegalValue;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->find(device) == nullptr) return status::badDevice;
  }
  auto p = std::make_unique<Impl::Proc>();
  p->device = device;
  p->proc = proc;
  p->context = context;
  std::lock_guard lock(impl_->procMutex);
  p->id = impl_->nextProc++;
  id = p->id;
  impl_->procs.emplace(id, std::move(p));
  return status::ok;
}

Status PulseAudioSystem::destroyIOProc(DeviceID device, IOProcID id) {
  std::unique_ptr<Impl::Proc> proc;
  {
    std::lock_guard lock(impl_->procMutex);
    auto it = impl_->procs.find(id);
    if (it == impl_->procs.end() || it->second->device != device) return status::badProc;
    proc = std::move(it->second);
    impl_->procs.erase(it);
  }
  LoopLock lock(impl_->client.loop());
  Impl::detachStream(*proc);
  return status::ok;
}

Status PulseAudioSystem::start(DeviceID device, IOProcID id) {
  std::lock_guard procLock(impl_->procMutex);
  auto it = impl_->procs.find(id);
  if (it == impl_->procs.end() || it->second->device != device) return status::badProc;
  Impl::Proc& p = *it->second;
  const Status started = impl_->startStream(p);
  p.wanted = started == status::ok;
  return started;
}

Status PulseAudioSystem::stop(DeviceID device, IOProcID id) {
  std::lock_guard procLock(impl_->procMutex);
  auto it = impl_->procs.find(id);
  if (it == impl_->procs.end() || it->second->device != device) return status::badProc;
  it->second->wanted = false;
  LoopLock lock(impl_->client.loop());
  Impl::detachStream(*it->second);
  return status::ok;
}

// --- Defaults ---

std::optional<DeviceID> PulseAudioSystem::defaultInputDevice() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->defaultSource.empty()) return std::nullopt;
  return impl_->byName(false, impl_->defaultSource);
}

Status PulseAudioSystem::setDefaultInputDevice(DeviceID device) {
  std::string name;
  {
    std::lock_guard lock(impl_->mutex);
    const Impl::Device* d = impl_->find(device);
    if (d == nullptr || d->isSink) return status::badDevice;
    name = d->name;
  }
  Waiter waiter;
  const Status s = impl_->run(waiter, [&](pa_context* c, Waiter* w) {
    return pa_context_set_default_source(c, name.c_str(), onSuccess, w);
  });
  if (s == status::ok) {
    // The server's change event follows; lookups see the new default from now on.
    std::lock_guard lock(impl_->mutex);
    impl_->defaultSource = name;
  }
  return s;
}

std::optional<DeviceID> PulseAudioSystem::defaultOutputDevice() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->defaultSink.empty()) return std::nullopt;
  return impl_->byName(true, impl_->defaultSink);
}

// --- The server's comings and goings ---

std::uint64_t PulseAudioSystem::connectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

ServerObserverId PulseAudioSystem::addServerObserver(std::function<void()> observer) {
  return impl_->observers.add(std::move(observer));
}

void PulseAudioSystem::removeServerObserver(ServerObserverId id) { impl_->observers.remove(id); }

// --- Modules ---

std::optional<std::vector<ModuleInfo>> PulseAudioSystem::modules() {
  Waiter waiter;
  const Status s = impl_->run(waiter, [](pa_context* c, Waiter* w) {
    return pa_context_get_module_info_list(c, onModuleInfo, w);
  });
  if (s != status::ok) return std::nullopt;
  return std::move(waiter.modules);
}

Status PulseAudioSystem::loadModule(std::string_view name, std::string_view argument,
                                    std::uint32_t& index) {
  index = PA_INVALID_INDEX;
  const std::string n(name);
  const std::string a(argument);
  Impl::LoadWaiter waiter;
  waiter.impl = impl_.get();
  waiter.name = n;
  waiter.argument = a;
  const Status s = impl_->run(waiter, [&](pa_context* c, Impl::LoadWaiter* w) {
    return pa_context_load_module(c, n.c_str(), a.c_str(), Impl::onModuleLoaded, w);
  });
  if (s == status::ok) index = waiter.index;
  return s;
}

Status PulseAudioSystem::unloadModule(std::uint32_t index) {
  Waiter waiter;
  return impl_->run(waiter, [&](pa_context* c, Waiter* w) {
    return pa_context_unload_module(c, index, onSuccess, w);
  });
}

}  // namespace orvanta::audio
