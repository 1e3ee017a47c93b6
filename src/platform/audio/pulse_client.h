// A client of the sound server, as the audio system and the playback stream use it: a threaded
// main loop, one connection (context) at a time, and bounded waits for the server's answers.
#pragma once

#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace orvanta::audio {

// Whether the server is PipeWire's pipewire-pulse ("PulseAudio (on PipeWire 0.3.65)"). There an
// idle sink needs no restart of its clock for a new stream, and suspending and resuming it
// leaves a stream that is already connected silent.
inline bool servedByPipeWire(const pa_server_info* info) {
  return info != nullptr && info->server_name != nullptr &&
         std::strstr(info->server_name, "PipeWire") != nullptr;
}

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One answer from the server, waited for by the thread that asked; the operation's callback
// calls finish.
struct PulseAnswer {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool success = false;

  void finish(bool ok) {
    {
      std::lock_guard lock(mutex);
      done = true;
      success = ok;
    }
    cv.notify_all();
  }
};

// Waits at most `timeout` for `waiter` to be finished, then lets go of `op` under the loop's
// lock. An operation that the connection drops (the server went away) finishes the waiter at once
// as failed, rather than leaving the caller to the timeout. An operation that was not answered in
// time is cancelled first: once cancelled under the lock, its answer can no longer reach the
// waiter. Whether the answer (or the failure) came. Call without the loop's lock.
inline bool awaitAnswer(pa_threaded_mainloop* loop, pa_operation* op, PulseAnswer& waiter,
                        std::chrono::milliseconds timeout) {
  const auto onState = [](pa_operation* o, void* userdata) {
    if (pa_operation_get_state(o) == PA_OPERATION_CANCELLED) {
      static_cast<PulseAnswer*>(userdata)->finish(false);
    }
  };
  {
    LoopLock lock(loop);
    if (pa_operation_get_state(op) == PA_OPERATION_CANCELLED) {
      waiter.finish(false);
    } else {
      pa_operation_set_state_callback(op, onState, &waiter);
    }
  }
  std::unique_lock wait(waiter.mutex);
  const bool answered = waiter.cv.wait_for(wait, timeout, [&] { return waiter.done; });
  wait.unlock();
  LoopLock lock(loop);
  pa_operation_set_state_callback(op, nullptr, nullptr);
  if (!answered) pa_operation_cancel(op);
  pa_operation_unref(op);
  return answered;
}

class PulseClient {
 public:
  // `server` as "unix:/path/to/socket", empty for the session's default; `timeout` bounds every
  // wait for the server.
  PulseClient(std::string server, std::string clientName, std::chrono::milliseconds timeout);
  // Stops the loop (stopLoop) if its owner has not.
  ~PulseClient();
  PulseClient(const PulseClient&) = delete;
  PulseClient& operator=(const PulseClient&) = delete;

  // Makes the main loop, whose thread gets `threadName` once started; false when it cannot be
  // made.
  bool makeLoop(const char* threadName);
  bool startLoop();
  // Drops the connection, ends the loop's thread and frees the loop: nothing of this client runs
  // afterwards. The owner lets go of what it made on the loop (streams, timers) first.
  void stopLoop();
  pa_threaded_mainloop* loop() const { return loop_; }

  // --- The connection: with the loop's lock, or before the loop runs ---

  pa_context* context() const { return context_; }

  enum class Connecting {
    started,    // under way: its state changes follow
    refused,    // refused on the spot; the state callback may or may not have heard of it yet
    noContext,  // no context could be made; the one there was stays
  };
  // Replaces the connection with a new context that reports each change of its state to
  // `onState` (on the loop's thread) and starts connecting it, never spawning a server.
  Connecting connect(pa_context_notify_cb_t onState = nullptr, void* userdata = nullptr);
  // Lets go of the connection: none of its callbacks runs once this returns.
  void dropContext();

  // --- Waiting for the server: without the loop's lock ---

  // Waits until the connection is ready or has failed, at most the timeout; its state then.
  pa_context_state_t awaitConnection();

  enum class Answer { notAsked, late, came };
  // Issues `issue(context, &waiter)` under the loop's lock and waits (boundedly) for the
  // operation's callback to finish `waiter`. notAsked when there is no connection or `issue`
  // gave no operation; late when the answer did not come in time (the operation is cancelled,
  // so it can no longer reach `waiter`).
  template <class W, class Issue>
  Answer ask(W& waiter, Issue issue) {
    pa_operation* op = nullptr;
    {
      LoopLock lock(loop_);
      if (context_ == nullptr) return Answer::notAsked;
      op = issue(context_, &waiter);
    }
    if (op == nullptr) return Answer::notAsked;
    return awaitAnswer(loop_, op, waiter, timeout_) ? Answer::came : Answer::late;
  }

  // Whether the server is pipewire-pulse (servedByPipeWire); false when it did not answer.
  bool askServedByPipeWire();
  // The state of a sink ("@DEFAULT_SINK@" for the default output); nothing when the server did
  // not answer or has no such sink.
  std::optional<pa_sink_state_t> askSinkState(const std::string& name);

  // An idle PulseAudio sink may be rendering a long block (a null sink's is up to two seconds)
  // and would only take up a new stream at the end of it; suspending and resuming it starts its
  // clock anew. Call it only while nothing else plays into the sink (a new stream still corked
  // or just started), so that nobody hears the pause. Never on
  // pipewire-pulse: there the graph takes a new stream up at its next cycle, and a suspended
  // and resumed sink leaves a stream that is already connected silent.
  void restartSinkClock(std::uint32_t sinkIndex);
  void restartSinkClock(const std::string& sinkName);

 private:
  static void onContextState(pa_context* context, void* userdata);

  const std::string server_;
  const std::string clientName_;
  const std::chrono::milliseconds timeout_;
  pa_threaded_mainloop* loop_ = nullptr;
  // With the loop's lock.
  pa_context* context_ = nullptr;
  pa_context_notify_cb_t onState_ = nullptr;
  void* onStateUserdata_ = nullptr;

  // The connection's state, for the threads that wait for it.
  std::mutex stateMutex_;
  std::condition_variable stateChanged_;
  pa_context_state_t state_ = PA_CONTEXT_UNCONNECTED;
};

}  // namespace orvanta::audio
