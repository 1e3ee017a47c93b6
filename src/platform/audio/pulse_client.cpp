/*
 * Connects to the sound server through one threaded main loop and one context at a time, and turns
 * a few questions to the server into blocking calls with a bounded wait. connect replaces the
 * context and keeps the owner's state callback; onContextState passes each state change on and
 * publishes it under stateMutex_, where awaitConnection waits for ready or failure. The ask-based
 * questions build their answer object on the caller's stack, issue the operation under the loop's
 * lock and read the result only after the wait returns. makeLoop comes before startLoop and
 * connect; stopLoop drops the context under the loop's lock before it stops the thread.
 */
#include "platform/audio/pulse_client.h"

#include <pulse/pulseaudio.h>

#include <utility>

namespace orvanta::audio {

namespace {

// The answer to a question about the server or one of its sinks.
struct InfoAnswer : PulseAnswer {
  bool pipeWire = false;
  // PA_SINK_INVALID_STATE also means no sink entry has arrived yet, which onSinkInfo turns into a
  // failure at the end of the list.
  pa_sink_state_t sinkState = PA_SINK_INVALID_STATE;

  static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* a = static_cast<InfoAnswer*>(userdata);
    {
      std::lock_guard lock(a->mutex);
      // servedByPipeWire gives false for a null info, so a failed query leaves pipeWire false and
      // finishes as failed.
      a->pipeWire = servedByPipeWire(info);
    }
    a->finish(info != nullptr);
  }

  static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* a = static_cast<InfoAnswer*>(userdata);
    // A nonzero eol ends the list, on error too; success then means at least one entry set the
    // state, so a missing sink fails.
    if (eol != 0) {
      a->finish(a->sinkState != PA_SINK_INVALID_STATE);
      return;
    }
    if (info != nullptr) {
      std::lock_guard lock(a->mutex);
      a->sinkState = info->state;
    }
  }
};

// Shared completion callback of the suspend and resume requests in restartSinkClock.
void onSuccess(pa_context*, int ok, void* userdata) {
  static_cast<PulseAnswer*>(userdata)->finish(ok != 0);
}

}  // namespace

PulseClient::PulseClient(std::string server, std::string clientName,
                         std::chrono::milliseconds timeout)
    : server_(std::move(server)), clientName_(std::move(clientName)), timeout_(timeout) {}

PulseClient::~PulseClient() { stopLoop(); }

bool PulseClient::makeLoop(const char* threadName) {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return false;
  pa_threaded_mainloop_set_name(loop_, threadName);
  return true;
}

bool PulseClient::startLoop() { return pa_threaded_mainloop_start(loop_) >= 0; }

void PulseClient::stopLoop() {
  // Does nothing once loop_ is null, so the destructor may run after the owner already called
  // stopLoop.
  if (loop_ == nullptr) return;
  {
    LoopLock lock(loop_);
    // The context is let go of under the loop's lock, so none of its callbacks can run on the loop
    // thread while it is being released.
    dropContext();
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

PulseClient::Connecting PulseClient::connect(pa_context_notify_cb_t onState, void* userdata) {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, clientName_.c_str());
  // The new context is made before the old one is dropped, so noContext leaves the existing
  // connection in place.
  pa_context* fresh =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), clientName_.c_str(), props);
  pa_proplist_free(props);
  if (fresh == nullptr) return Connecting::noContext;
  dropContext();
  context_ = fresh;
  onState_ = onState;
  onStateUserdata_ = userdata;
  {
    std::lock_guard lock(stateMutex_);
    // Reset so that awaitConnection does not return the previous context's READY or FAILED state.
    state_ = PA_CONTEXT_UNCONNECTED;
  }
  pa_context_set_state_callback(context_, onContextState, this);
  const char* server = server_.empty() ? nullptr : server_.c_str();
  if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    // context_ stays set to the new context here; only its connection was refused.
    return Connecting::refused;
  }
  return Connecting::started;
}

void PulseClient::dropContext() {
  if (context_ == nullptr) return;
  // The callbacks are cleared before disconnecting, so the state change that disconnecting causes
  // never reaches onState_.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

void PulseClient::onContextState(pa_context* context, void* userdata) {
  auto* self = static_cast<PulseClient*>(userdata);
  // The owner's callback runs before state_ is published, so a thread woken in awaitConnection
  // finds the owner has already handled the change.
  if (self->onState_ != nullptr) self->onState_(context, self->onStateUserdata_);
  {
    std::lock_guard lock(self->stateMutex_);
    self->state_ = pa_context_get_state(context);
  }
  self->stateChanged_.notify_all();
}

pa_context_state_t PulseClient::awaitConnection() {
  std::unique_lock wait(stateMutex_);
  // On timeout the state is returned as it stands, for example still connecting.
  stateChanged_.wait_for(wait, timeout_,
                         [&] { return state_ == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state_); });
  return state_;
}

bool PulseClient::askServedByPipeWire() {
  InfoAnswer answer;
  // A late answer leaves done false, which gives false below.
  if (ask(answer, [](pa_context* c, InfoAnswer* a) {
        return pa_context_get_server_info(c, InfoAnswer::onServerInfo, a);
      }) == Answer::notAsked) {
    return false;
  }
  std::lock_guard lock(answer.mutex);
  return answer.done && answer.success && answer.pipeWire;
}

std::optional<pa_sink_state_t> PulseClient::askSinkState(const std::string& name) {
  InfoAnswer answer;
  if (ask(answer, [&](pa_context* c, InfoAnswer* a) {
        return pa_context_get_sink_info_by_name(c, name.c_str(), InfoAnswer::onSinkInfo, a);
      }) == Answer::notAsked) {
    return std::nullopt;
  }
  std::lock_guard lock(answer.mutex);
  if (!answer.done || !answer.success) return std::nullopt;
  return answer.sinkState;
}

void PulseClient::restartSinkClock(std::uint32_t sinkIndex) {
  // Suspends, then resumes, waiting for each in turn; failures are ignored and the resume is sent
  // even when the suspend came late.
  for (int suspend : {1, 0}) {
    PulseAnswer answer;
    ask(answer, [&](pa_context* c, PulseAnswer* a) {
      return pa_context_suspend_sink_by_index(c, sinkIndex, suspend, onSuccess, a);
    });
  }
}

// Same as the index version, with the sink named.
void PulseClient::restartSinkClock(const std::string& sinkName) {
  for (int suspend : {1, 0}) {
    PulseAnswer answer;
    ask(answer, [&](pa_context* c, PulseAnswer* a) {
      return pa_context_suspend_sink_by_name(c, sinkName.c_str(), suspend, onSuccess, a);
    });
  }
}

}  // namespace orvanta::audio
