// Starting other programs: always with posix_spawn and a fixed argument vector, never through a
// shell, so nothing in an argument is ever interpreted.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace orvanta::process {

struct SpawnOptions {
  // "NAME=value" entries that replace or extend this process's environment for the child.
  std::vector<std::string> extraEnvironment;
  // A session of its own: the child is detached from this process's terminal and process group,
  // so it outlives them.
  bool newSession = false;
  // Standard output and error to /dev/null (standard input always reads /dev/null).
  bool quiet = true;
};

// Starts `program` (an absolute path, or a bare name looked up on PATH) with `args` after
// argv[0]. The child's pid; nothing when it could not be started, with the reason in `error`.
std::optional<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                           const SpawnOptions& options, std::string* error = nullptr);

// Waits for the child to end: its exit status, or minus the signal that ended it; -1000 when it
// cannot be waited for.
int wait(pid_t pid);

// Reaps the child in the background when it ends, so that it leaves no zombie behind.
void reapInBackground(pid_t pid);

// Runs `program` to its end: its exit status as wait() gives it; nothing when it could not be
// started.
std::optional<int> run(const std::string& program, const std::vector<std::string>& args,
                       const SpawnOptions& options = {}, std::string* error = nullptr);

}  // namespace orvanta::process
