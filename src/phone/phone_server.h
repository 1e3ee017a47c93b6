// The phone peer's server: listens, serves one computer at a time, streams and obeys.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "phone/audio_source.h"
#include "phone/phone_options.h"
#include "phone/phone_state.h"
#include "phone/phone_wire.h"
#include "phone/video_encoder.h"

namespace orvanta::phone {

// JSON lines appended to a file, one write each; every line gets "t", the seconds since the
// log was opened. Thread-safe. Without a path it writes nothing.
class EventLog {
 public:
  explicit EventLog(const std::optional<std::string>& path);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void write(nlohmann::ordered_json event);

 private:
  std::mutex mutex_;
  int fd_ = -1;
  std::int64_t startNanos_ = 0;
};

class PhoneServer {
 public:
  explicit PhoneServer(PhoneOptions options);
  ~PhoneServer();

  // Serves until the duration is over or SIGINT/SIGTERM arrives; the process's exit status.
  // Blocks SIGINT and SIGTERM in the calling thread (call it before making other threads).
  int run();

  // Called once the server listens, with its port (main advertises the service from here).
  std::function<void(std::uint16_t port)> onListening;

  EventLog& events() { return events_; }

 private:
  struct Session;

  bool listen();
  void accept();
  void startSession(int fd, std::string peer);
  void endSession(const std::string& reason);
  void readFromSession();
  void handleMessage(const Message& message);
  void beginStream();
  bool openEncoder();
  void sendStreamInfo();
  void sendVideoFrame(bool stallHalfway);
  void sendAudioChunk();
  void sendJsonBombs();
  void floodChallenges();
  void floodFrames();
  void enqueue(std::vector<std::uint8_t> bytes);
  void flush();
  bool flushFully(int timeoutMs);

  PhoneOptions options_;
  EventLog events_;
  PhoneState state_;
  ToneSource tone_;
  int listenFd_ = -1;
  int signalFd_ = -1;
  std::uint16_t port_ = 0;
  std::uint32_t frameNumber_ = 0;
  int sessionCount_ = 0;
  std::unique_ptr<Session> session_;
};

}  // namespace orvanta::phone
