/*
 * Starts child programs with posix_spawn, using an argv made of the program and its arguments and
 * an environment merged from this process's own and the caller's extras, and collects their exit
 * status. spawn returns the pid, which the caller then passes to wait (blocking) or to
 * reapInBackground (waiting on a detached thread); run does spawn then wait.
 */
#include "platform/workspace/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace orvanta::process {

namespace {

// An entry without "=" counts as a name in full.
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Extras win: with PATH=/bin and HOME=/h inherited and HOME=/x extra, the child gets PATH=/bin
// then HOME=/x, the extras last in their own order.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || nameOf(x) == nameOf(entry);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

std::optional<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                           const SpawnOptions& options, std::string* error) {
  std::vector<std::string> argvStrings;
  argvStrings.push_back(program);
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into argvStrings, which must stay unchanged until spawning ends.
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = childEnvironment(options.extraEnvironment);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads /dev/null, so the child never reads this process's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and default handlers, whatever this process uses.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  // "xdg-open" is looked up on PATH; "/usr/bin/x" or "./tool" is used as given.
  const bool searchPath = program.find('/') == std::string::npos;
  const int rc =
      searchPath ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                 : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns the error number instead of setting errno.
    if (error) *error = std::strerror(rc);
    return std::nullopt;
  }
  return pid;
}

int wait(pid_t pid) {
  int raw = 0;
  pid_t r = -1;
  do {
    r = ::waitpid(pid, &raw, 0);
  } while (r < 0 && errno == EINTR);
  // -1000 lies outside exit statuses 0 to 255 and negated signal numbers.
  if (r != pid) return -1000;
  // Exit status 3 gives 3; a child ended by signal 9 gives -9.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
}

void reapInBackground(pid_t pid) {
  std::thread([pid] { wait(pid); }).detach();
}

std::optional<int> run(const std::string& program, const std::vector<std::string>& args,
                       const SpawnOptions& options, std::string* error) {
  auto pid = spawn(program, args, options, error);
  if (!pid) return std::nullopt;
  return wait(*pid);
}

}  // namespace orvanta::process
