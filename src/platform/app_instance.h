// One running app per user and place. Two apps of one user would take the phone from each other
// over and over, and the camera would stay black; so a second start hands over to the running
// app, which brings its window forward, and ends.
//
// The place is the folder "orvanta" in the user's runtime folder, placed under the root like the
// literal paths (Paths::resolve): tests and runs with a root or a runtime folder of their own
// stay apart. It is made mode 0700 and refused when it is a symbolic link or another user's.
//
//   app.lock   the running app holds an exclusive flock on it for its whole life (the file is
//              never removed; the kernel lets go of the lock when the process ends, crash or not)
//   app.sock   the SOCK_SEQPACKET socket the running app listens on, bound once it holds the lock
//
// A start that takes the lock is the running app: it removes a socket file left by one that
// crashed and listens. A start that cannot take the lock connects, checks that the listener runs
// as the same user (SO_PEERCRED), sends the packet "show" and waits for "shown"; until the
// running app listens (it has just taken the lock, or is quitting) it tries again, taking the
// lock itself as soon as that is free. The running app hangs up on peers of another user and on
// anything but "show".
//
// A start that replaces the running app (a relaunch: the running app started it and quits) does
// not ask: it waits for the lock. The starter says so with the environment variable
// ORVANTA_NEW_INSTANCE=1.
//
// The socket is reached as /proc/self/fd/<folder>/app.sock through the folder opened once, so
// any length of runtime folder and root fits the socket address, and what was checked is what is
// used.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace orvanta {

class AppInstance {
 public:
  static constexpr const char* kLockName = "app.lock";
  static constexpr const char* kSocketName = "app.sock";
  // The packets: a later start's request, the running app's answer.
  static constexpr std::string_view kShow = "show";
  static constexpr std::string_view kShown = "shown";
  // Set to "1" in the environment of a start that replaces the running app.
  static constexpr const char* kNewInstanceVariable = "ORVANTA_NEW_INSTANCE";

  struct Claim {
    enum class Outcome {
      // This start is the app: `instance` holds the place and listens.
      first,
      // The running app (`runningPid`) took the request to show its window: this start ends.
      handedOver,
      // The place is held by a program of another user, or by an app that does not answer (or,
      // replacing it, does not end) within the patience: this start ends (`problem` says why).
      refused,
      // The place cannot be used (`problem` says why): this start runs unguarded.
      unguarded,
    };
    Outcome outcome = Outcome::unguarded;
    std::unique_ptr<AppInstance> instance;
    pid_t runningPid = 0;
    std::string problem;
  };

  struct Options {
    // How long a start waits for a running app that holds the lock to listen, and then to answer.
    std::chrono::milliseconds patience = std::chrono::seconds(30);
    // This start replaces the running app, which is quitting: it waits for the running app to
    // end instead of asking it to show its window.
    bool replacesRunning = false;
    // Replacing: called once when the running app still holds the place and this start waits.
    std::function<void()> waiting;
  };

  // The place of the app of `paths`: the runtime folder under the root, plus "orvanta".
  static std::filesystem::path folder(const Paths& paths);

  // Claims the place in `folder` (made when missing), or hands over to the app that holds it.
  static Claim claim(const std::filesystem::path& folder, const Options& options);
  static Claim claim(const std::filesystem::path& folder) { return claim(folder, Options{}); }

  ~AppInstance();
  AppInstance(const AppInstance&) = delete;
  AppInstance& operator=(const AppInstance&) = delete;

  // From now on each request of a later start of the same user is answered: `show` runs on this
  // object's own thread with the asking process's id, then the start is told "shown". Once only.
  // Requests made before wait until then.
  void serve(std::function<void(pid_t)> show);
  // Answers no more: the socket is closed and removed. A later start then waits for this process
  // to end (the lock) and runs the app itself. The lock is held until this object goes.
  void stopServing();

 private:
  AppInstance(UniqueFd folder, UniqueFd lock, UniqueFd listener);
  void run(const std::function<void(pid_t)>& show);
  void answer(UniqueFd connection, const std::function<void(pid_t)>& show);

  UniqueFd folder_;
  UniqueFd lock_;
  UniqueFd listener_;
  UniqueFd wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace orvanta
