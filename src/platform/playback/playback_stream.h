// Playing audio on the system's default output: the stand-in for an audio engine with one
// player node connected to its main mixer.
//
// The node is connected with a format (32-bit float, any rate, 1 to 8 channels); the engine
// runs or not; the node plays or not. Buffers are scheduled from a real-time thread into a
// bounded single-producer, single-consumer ring that the output drains; a buffer that does not
// fit, or that comes while the engine or the node is stopped, is dropped, so scheduling never
// blocks. The engine can stop on its own (the output went away); isEngineRunning tells.
//
// connect, startEngine, stopEngine, play and pause are called on one thread (the main thread);
// schedule on one other thread at a time; the state queries on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/audio_format.h"

namespace orvanta::audio {

class PlaybackStream {
 public:
  static constexpr std::uint32_t kMaxChannels = 8;

  virtual ~PlaybackStream() = default;

  // Connects the node with `format`; the engine is stopped first. False (and nothing connected)
  // for a format the output cannot take.
  virtual bool connect(const AudioFormat& format) = 0;
  virtual bool isConnected() const = 0;
  // Starts the engine on the default output; false with the reason in `error` when it cannot.
  virtual bool startEngine(std::string& error) = 0;
  virtual void stopEngine() = 0;
  // Starts and stops the node; stopping drops what is queued.
  virtual void play() = 0;
  virtual void pause() = 0;

  virtual bool isEngineRunning() const = 0;
  virtual bool isPlaying() const = 0;

  // Queues the buffer's frames for playback; false when it was dropped.
  virtual bool schedule(const PCMBuffer& buffer) = 0;
};

struct PulsePlaybackOptions {
  // The server to connect to ("unix:/path/to/socket"); empty for the session's default server.
  std::string server;
  std::string clientName = "Orvanta";
  // Longest wait for the server when the engine starts.
  std::chrono::milliseconds timeout{5000};
  // How much audio the ring holds, and the latency asked of the output: what the output holds
  // ahead rides out a read-back or a stream that runs late on a busy machine (at 40 ms, a loaded
  // machine broke the monitored sound up every few seconds).
  std::chrono::milliseconds ringDuration{500};
  std::chrono::milliseconds latency{120};
};

// A playback stream of a PulseAudio server's default sink; nothing when the client's main loop
// cannot be made.
std::shared_ptr<PlaybackStream> makePulsePlaybackStream(PulsePlaybackOptions options = {});

}  // namespace orvanta::audio
