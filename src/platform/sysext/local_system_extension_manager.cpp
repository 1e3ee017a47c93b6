#include "platform/sysext/local_system_extension_manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/bundle.h"
#include "platform/cmio/registry.h"
#include "platform/peer_credentials.h"
#include "platform/unique_fd.h"

namespace orvanta::sysext {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtensionsFolder = "Contents/Library/SystemExtensions";
constexpr std::string_view kBundleSuffix = ".systemextension";

// A name that can be a file name as it stands: letters, digits, ".", "-", "_", not starting
// with ".".
bool isPlainName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

ExtensionProperties propertiesOf(const fs::path& bundle) {
  Bundle b(bundle);
  ExtensionProperties p;
  p.bundleIdentifier = b.infoString("CFBundleIdentifier").value_or("");
  p.bundleVersion = b.infoString("CFBundleVersion").value_or("");
  p.bundleShortVersion = b.infoString("CFBundleShortVersionString").value_or("");
  p.url = bundle;
  return p;
}

std::optional<fs::path> executableOf(const fs::path& bundle) {
  auto name = Bundle(bundle).infoString("CFBundleExecutable");
  if (!name || !isPlainName(*name)) return std::nullopt;
  return bundle / "Contents" / "MacOS" / *name;
}

bool sameFileContents(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto sizeA = fs::file_size(a, ec);
  if (ec) return false;
  const auto sizeB = fs::file_size(b, ec);
  if (ec || sizeA != sizeB) return false;
  std::ifstream inA(a, std::ios::binary), inB(b, std::ios::binary);
  if (!inA || !inB) return false;
  std::vector<char> bufA(1 << 16), bufB(1 << 16);
  while (inA && inB) {
    inA.read(bufA.data(), std::streamsize(bufA.size()));
    inB.read(bufB.data(), std::streamsize(bufB.size()));
    if (inA.gcount() != inB.gcount()) return false;
    if (!std::equal(bufA.begin(), bufA.begin() + inA.gcount(), bufB.begin())) return false;
  }
  return inA.eof() && inB.eof();
}

// Puts the folder `fresh` at `destination` in one rename, replacing what is there; the
// replaced copy ends up at `fresh` (for the caller to remove).
std::error_code swapIntoPlace(const fs::path& fresh, const fs::path& destination) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(destination, ec))) {
    if (::rename(fresh.c_str(), destination.c_str()) != 0) {
      return {errno, std::generic_category()};
    }
    return {};
  }
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return {errno, std::generic_category()};
  // A file system without exchange: move the old copy aside first.
  const fs::path aside = fresh.string() + ".old";
  if (::rename(destination.c_str(), aside.c_str()) != 0) return {errno, std::generic_category()};
  if (::rename(fresh.c_str(), destination.c_str()) != 0) {
    const std::error_code failed(errno, std::generic_category());
    ::rename(aside.c_str(), destination.c_str());
    return failed;
  }
  ::rename(aside.c_str(), fresh.c_str());
  return {};
}

// Whether the process `pid` runs the file `executable`: the same file however either path is
// spelled, and not a file that has been replaced since the process started (an older build).
bool runsFile(pid_t pid, const fs::path& executable) {
  struct stat running {};
  struct stat file {};
  return ::stat(fmt::format("/proc/{}/exe", pid).c_str(), &running) == 0 &&
         ::stat(executable.c_str(), &file) == 0 && running.st_dev == file.st_dev &&
         running.st_ino == file.st_ino;
}

}  // namespace

std::string RequestError::description(std::string_view shownText) const {
  std::string text =
      fmt::format("Error Domain=orvanta.sysext Code={} \"{}\"", static_cast<int>(code), shownText);
  if (!detail.empty()) text += fmt::format(" ({})", detail);
  return text;
}

std::shared_ptr<Request> Request::activationRequest(std::string identifier,
                                                    dispatch::QueuePtr queue) {
  return std::shared_ptr<Request>(new Request(std::move(identifier), std::move(queue)));
}

void Request::setDelegate(std::weak_ptr<RequestDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<RequestDelegate> Request::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

// --- the stand-in

struct LocalSystemExtensionManager::Job {
  enum class Stage { locating, approval, replacing, installing, starting, ended };
  RequestPtr request;
  Stage stage = Stage::locating;
  bool toldApproval = false;
  fs::path source;
  ExtensionProperties replacement;
  std::string executableName;
  std::string deviceUID;
  fs::path installedExecutable;
  std::optional<pid_t> pid;
  dispatch::Duration deadline{};
};

struct LocalSystemExtensionManager::Watch {
  std::string identifier;
  std::string deviceUID;
  fs::path executable;
  std::optional<pid_t> pid;  // the process last started, when the launcher knows it
  bool starting = false;     // started again, its device not up yet
  dispatch::Duration deadline{};
  int failures = 0;  // since the device last stayed up for stableAfter
  dispatch::Duration nextDelay{};
  std::optional<dispatch::Duration> upSince;  // when its device came up after a restart
};

LocalSystemExtensionManager::Options LocalSystemExtensionManager::optionsFor(
    const Environment& environment, std::shared_ptr<dispatch::Dispatcher> dispatcher) {
  Options options;
  options.dispatcher = std::move(dispatcher);
  if (environment.bundle) options.appBundle = environment.bundle->root();
  options.installFolder = environment.paths.data / "orvanta" / "SystemExtensions";
  options.requiresApproval = [defaults = environment.defaults] {
    return defaults && defaults->boolValue(kRequireApprovalKey);
  };
  // The places the extension shares with the app: a service manager starts it with an
  // environment of its own, which need not name the same ones.
  for (const char* name :
       {"ORVANTA_CMIO_DIR", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "ORVANTA_ROOT"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      options.environment.push_back(std::string(name) + "=" + value);
    }
  }
  return options;
}

std::shared_ptr<LocalSystemExtensionManager> LocalSystemExtensionManager::make(Options options) {
  return std::shared_ptr<LocalSystemExtensionManager>(
      new LocalSystemExtensionManager(std::move(options)));
}

LocalSystemExtensionManager::LocalSystemExtensionManager(Options options)
    : options_(std::move(options)), queue_(options_.dispatcher->makeQueue("orvanta.sysext")) {}

fs::path LocalSystemExtensionManager::installedBundle(const std::string& identifier) const {
  return options_.installFolder / (identifier + std::string(kBundleSuffix));
}

fs::path LocalSystemExtensionManager::approvalRecord(const std::string& identifier) const {
  return options_.installFolder / (identifier + ".approved");
}

bool LocalSystemExtensionManager::isApproved(const std::string& identifier) const {
  std::error_code ec;
  return isPlainName(identifier) && fs::exists(approvalRecord(identifier), ec);
}

void LocalSystemExtensionManager::approve(const std::string& identifier) {
  if (!isPlainName(identifier)) return;
  std::error_code ec;
  fs::create_directories(options_.installFolder, ec);
  std::ofstream(approvalRecord(identifier)) << "approved\n";
  queue_->async([weak = weak_from_this(), identifier] {
    auto self = weak.lock();
    if (!self || self->jobs_.empty()) return;
    auto job = self->jobs_.front();
    if (job->stage == Job::Stage::approval && job->request->identifier() == identifier) {
      self->checkApproval(job);
    }
  });
}

std::shared_ptr<ExtensionLauncher> LocalSystemExtensionManager::launcher() {
  std::shared_ptr<ExtensionLauncher> result;
  queue_->sync([&] {
    if (!launcher_) {
      if (options_.launcher) {
        launcher_ = options_.launcher;
      } else if (const auto env = environment(); SystemdUserLauncher::isAvailable()) {
        launcher_ = std::make_shared<SystemdUserLauncher>(env->paths.config / "systemd" / "user");
      } else {
        launcher_ = std::make_shared<DetachedProcessLauncher>(options_.installFolder);
      }
    }
    result = launcher_;
  });
  return result;
}

void LocalSystemExtensionManager::setObserver(std::weak_ptr<ExtensionObserver> observer,
                                              dispatch::QueuePtr queue) {
  std::lock_guard lock(observerMutex_);
  observer_ = std::move(observer);
  observerQueue_ = std::move(queue);
}

void LocalSystemExtensionManager::submitRequest(RequestPtr request) {
  if (!request) return;
  queue_->async([self = shared_from_this(), request = std::move(request)] {
    auto job = std::make_shared<Job>();
    job->request = request;
    self->jobs_.push_back(job);
    if (!self->busy_) self->startNext();
  });
}

void LocalSystemExtensionManager::startNext() {
  if (busy_ || jobs_.empty()) return;
  busy_ = true;
  locate(jobs_.front());
}

void LocalSystemExtensionManager::done() {
  if (!jobs_.empty()) jobs_.pop_front();
  busy_ = false;
  startNext();
}

void LocalSystemExtensionManager::locate(const std::shared_ptr<Job>& job) {
  const std::string& identifier = job->request->identifier();
  if (!isPlainName(identifier)) {
    fail(job, RequestError::Code::extensionNotFound, "not a valid identifier");
    return;
  }
  std::vector<fs::path> bundles;
  std::error_code ec;
  for (fs::directory_iterator it(options_.appBundle / kExtensionsFolder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().ends_with(kBundleSuffix)) bundles.push_back(it->path());
  }
  std::sort(bundles.begin(), bundles.end());
  for (const auto& bundle : bundles) {
    if (Bundle(bundle).infoString("CFBundleIdentifier") == identifier) {
      job->source = bundle;
      break;
    }
  }
  if (job->source.empty()) {
    fail(job, RequestError::Code::extensionNotFound, "");
    return;
  }
  job->replacement = propertiesOf(job->source);
  const Bundle info(job->source);
  auto executable = executableOf(job->source);
  auto uid = info.infoString("OrvantaDeviceUID");
  if (!executable || ::access(executable->c_str(), X_OK) != 0) {
    fail(job, RequestError::Code::invalidExtension, "no usable CFBundleExecutable");
    return;
  }
  if (!uid || !cmio::isValidDeviceUID(*uid)) {
    fail(job, RequestError::Code::invalidExtension, "no valid OrvantaDeviceUID");
    return;
  }
  // The extension could not publish its device there: say so now, rather than stop a working
  // instance for one that ends at once.
  if (auto problem = cmio::socketPathProblem(cmio::socketPath(registry(), *uid))) {
    fail(job, RequestError::Code::launchFailed, *problem);
    return;
  }
  job->executableName = executable->filename().string();
  job->deviceUID = *uid;
  job->stage = Job::Stage::approval;
  checkApproval(job);
}

void LocalSystemExtensionManager::checkApproval(const std::shared_ptr<Job>& job) {
  if (job->stage != Job::Stage::approval) return;
  const std::string& identifier = job->request->identifier();
  const bool needed = options_.requiresApproval && options_.requiresApproval();
  if (needed && !isApproved(identifier)) {
    if (!job->toldApproval) {
      job->toldApproval = true;
      auto request = job->request;
      request->queue()->async([request] {
        if (auto delegate = request->delegate()) delegate->requestNeedsUserApproval(*request);
      });
    }
    queue_->asyncAfter(options_.approvalPollInterval, [weak = weak_from_this(), job] {
      if (auto self = weak.lock()) self->checkApproval(job);
    });
    return;
  }
  job->stage = Job::Stage::replacing;
  checkInstalled(job);
}

void LocalSystemExtensionManager::checkInstalled(const std::shared_ptr<Job>& job) {
  const fs::path destination = installedBundle(job->request->identifier());
  std::error_code ec;
  if (!fs::is_directory(destination, ec)) {
    install(job);
    return;
  }
  const ExtensionProperties existing = propertiesOf(destination);
  const auto installedExecutable = executableOf(destination);
  const auto server = deviceServer(job->deviceUID);
  if (existing.bundleIdentifier == job->replacement.bundleIdentifier &&
      existing.bundleVersion == job->replacement.bundleVersion &&
      existing.bundleShortVersion == job->replacement.bundleShortVersion && installedExecutable &&
      sameFileContents(*installedExecutable,
                       job->source / "Contents/MacOS" / job->executableName) &&
      server && runsFile(*server, *installedExecutable)) {
    // This very build runs already (started by an earlier run of the app): looked after as if
    // this request had started it. A process that serves the device from another file (an older
    // build, replaced on disk since it started) is not this build.
    job->installedExecutable = *installedExecutable;
    job->pid = server;
    lookAfter(job, std::nullopt);
    finish(job);
    return;
  }
  auto request = job->request;
  request->queue()->async([weak = weak_from_this(), job, request, existing] {
    ReplacementAction action = ReplacementAction::replace;
    if (auto delegate = request->delegate()) {
      action = delegate->actionForReplacingExtension(*request, existing, job->replacement);
    }
    auto self = weak.lock();
    if (!self) return;
    self->queue_->async([self, job, action] {
      if (action == ReplacementAction::replace) {
        self->install(job);
      } else {
        self->fail(job, RequestError::Code::requestCanceled, "");
      }
    });
  });
}

void LocalSystemExtensionManager::install(const std::shared_ptr<Job>& job) {
  job->stage = Job::Stage::installing;
  const std::string& identifier = job->request->identifier();
  const fs::path destination = installedBundle(identifier);
  auto launcher = this->launcher();
  // The request takes the extension over: what it stops now is not to be started again.
  watches_.erase(identifier);

  // The running instance goes first (it may run from the copy about to be replaced).
  std::error_code ec;
  if (auto old = executableOf(destination); old && fs::exists(*old, ec)) {
    launcher->stop(identifier, *old);
  } else {
    launcher->stop(identifier, destination / "Contents/MacOS" / job->executableName);
  }

  // Its device goes with it; the new instance could not publish the device before that.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (deviceServer(job->deviceUID) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  fs::create_directories(options_.installFolder, ec);
  if (ec) {
    fail(job, RequestError::Code::installFailed, ec.message());
    return;
  }
  std::string pattern = (options_.installFolder / ("." + identifier + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    fail(job, RequestError::Code::installFailed, std::strerror(errno));
    return;
  }
  const fs::path fresh = pattern;
  fs::copy(job->source, fresh,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks |
               fs::copy_options::overwrite_existing,
           ec);
  if (!ec) ec = swapIntoPlace(fresh, destination);
  std::error_code ignored;
  fs::remove_all(fresh, ignored);
  if (ec) {
    fail(job, RequestError::Code::installFailed, ec.message());
    return;
  }

  job->stage = Job::Stage::starting;
  job->installedExecutable = destination / "Contents/MacOS" / job->executableName;
  std::string error;
  if (!launcher->start(identifier, job->installedExecutable, options_.environment, job->pid,
                       error)) {
    fail(job, RequestError::Code::launchFailed, fmt::format("{}: {}", launcher->name(), error));
    return;
  }
  job->deadline = options_.dispatcher->clock().now() + options_.readyTimeout;
  poll(job);
}

void LocalSystemExtensionManager::poll(const std::shared_ptr<Job>& job) {
  if (job->stage != Job::Stage::starting) return;
  if (deviceServedBy(job->deviceUID, job->pid, job->installedExecutable)) {
    finish(job);
    return;
  }
  auto launcher = this->launcher();
  if (job->pid && launcher->hasEnded(*job->pid)) {
    fail(job, RequestError::Code::launchFailed,
         fmt::format("process {} ended before its device appeared", *job->pid), job->pid);
    return;
  }
  if (options_.dispatcher->clock().now() >= job->deadline) {
    // A process that still runs is only slow (a starved machine starts it in seconds of CPU
    // spread over much longer): stopping it would throw away what it has done and start again
    // from nothing, as slowly. The request says it timed out; the process is looked after until
    // its device is up or it ends. Without a process to follow, the service is stopped.
    if (!job->pid) launcher->stop(job->request->identifier(), job->installedExecutable);
    fail(job, RequestError::Code::timedOut, "", job->pid);
    return;
  }
  queue_->asyncAfter(options_.pollInterval, [weak = weak_from_this(), job] {
    if (auto self = weak.lock()) self->poll(job);
  });
}

fs::path LocalSystemExtensionManager::registry() const {
  return options_.registry.empty() ? cmio::registryDirectory() : options_.registry;
}

bool LocalSystemExtensionManager::deviceServedBy(const std::string& deviceUID,
                                                 std::optional<pid_t> pid,
                                                 const fs::path& executable) const {
  const auto server = deviceServer(deviceUID);
  if (!server) return false;
  return pid ? *server == *pid : runsFile(*server, executable);
}

std::optional<pid_t> LocalSystemExtensionManager::deviceServer(const std::string& deviceUID) const {
  const std::string path = cmio::socketPath(registry(), deviceUID).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  std::optional<pid_t> server;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    if (const auto peer = peerCredentials(fd.get()); peer && peer->uid == ::getuid()) {
      server = peer->pid;
    }
  }
  return server;
}

void LocalSystemExtensionManager::finish(const std::shared_ptr<Job>& job) {
  // Started by this request: looked after from now on.
  if (job->stage == Job::Stage::starting) lookAfter(job, std::nullopt);
  job->stage = Job::Stage::ended;
  auto request = job->request;
  request->queue()->async([request] {
    if (auto delegate = request->delegate()) {
      delegate->didFinishWithResult(*request, RequestResult::completed);
    }
  });
  done();
}

RequestError LocalSystemExtensionManager::makeError(const std::string& identifier,
                                                    RequestError::Code code,
                                                    std::string detail) const {
  RequestError error;
  error.code = code;
  error.detail = std::move(detail);
  switch (code) {
    case RequestError::Code::extensionNotFound:
      error.text = {"sysext.error.not_found", {identifier}};
      break;
    case RequestError::Code::invalidExtension:
      error.text = {"sysext.error.invalid", {identifier}};
      break;
    case RequestError::Code::requestCanceled:
      error.text = {"sysext.error.canceled", {}};
      break;
    case RequestError::Code::installFailed:
      error.text = {"sysext.error.install_failed", {error.detail}};
      break;
    case RequestError::Code::launchFailed:
      error.text = {"sysext.error.launch_failed", {error.detail}};
      break;
    case RequestError::Code::timedOut:
      error.text = {
          "sysext.error.timed_out",
          {std::to_string(std::max<std::int64_t>(
              1, std::llround(std::chrono::duration<double>(options_.readyTimeout).count())))}};
      break;
  }
  return error;
}

void LocalSystemExtensionManager::fail(const std::shared_ptr<Job>& job, RequestError::Code code,
                                       std::string detail, std::optional<pid_t> pid) {
  // A start that did not come up may well come up later (a slow machine, an old instance still
  // on its way out): it is tried again. Anything before the start would fail the same way.
  const bool started = job->stage == Job::Stage::starting;
  job->stage = Job::Stage::ended;
  RequestError error = makeError(job->request->identifier(), code, std::move(detail));
  error.pid = pid;
  if (started) lookAfter(job, error);
  auto request = job->request;
  request->queue()->async([request, error] {
    if (auto delegate = request->delegate()) delegate->didFailWithError(*request, error);
  });
  done();
}

// --- looking after a started extension

void LocalSystemExtensionManager::lookAfter(const std::shared_ptr<Job>& job,
                                            std::optional<RequestError> failure) {
  auto watch = std::make_shared<Watch>();
  watch->identifier = job->request->identifier();
  watch->deviceUID = job->deviceUID;
  watch->executable = job->installedExecutable;
  watch->pid = job->pid;
  watch->nextDelay = options_.restartDelay;
  watches_[watch->identifier] = watch;
  if (failure) {
    // The request tells its delegate about this failure; the observer hears about the next.
    watch->failures = 1;
    if (failure->code == RequestError::Code::timedOut && watch->pid) {
      // Still running: waited for, not started again.
      watch->starting = true;
      watch->deadline = dispatch::Duration::max();
      pollRestart(watch);
      return;
    }
    const auto delay = watch->nextDelay;
    watch->nextDelay = std::min(2 * delay, options_.longestRestartDelay);
    queue_->asyncAfter(delay, [weak = weak_from_this(), watch] {
      if (auto self = weak.lock()) self->restart(watch);
    });
    return;
  }
  watchRunning(watch);
}

bool LocalSystemExtensionManager::isCurrent(const std::shared_ptr<Watch>& watch) const {
  auto it = watches_.find(watch->identifier);
  return it != watches_.end() && it->second == watch;
}

void LocalSystemExtensionManager::watchRunning(const std::shared_ptr<Watch>& watch) {
  if (!isCurrent(watch)) return;
  // Without a process to watch (a systemd service) its service manager looks after it.
  if (!watch->pid) return;
  if (launcher()->hasEnded(*watch->pid)) {
    RequestError why = makeError(watch->identifier, RequestError::Code::launchFailed,
                                 fmt::format("process {} ended", *watch->pid));
    why.pid = watch->pid;
    stopped(watch, why);
    return;
  }
  // Up for long enough after a restart: what went wrong before is over.
  if (watch->upSince &&
      options_.dispatcher->clock().now() - *watch->upSince >= options_.stableAfter) {
    watch->upSince.reset();
    watch->failures = 0;
    watch->nextDelay = options_.restartDelay;
  }
  queue_->asyncAfter(options_.watchInterval, [weak = weak_from_this(), watch] {
    if (auto self = weak.lock()) self->watchRunning(watch);
  });
}

void LocalSystemExtensionManager::stopped(const std::shared_ptr<Watch>& watch,
                                          const RequestError& why) {
  watch->starting = false;
  watch->upSince.reset();
  ++watch->failures;
  const auto delay = watch->nextDelay;
  watch->nextDelay = std::min(2 * delay, options_.longestRestartDelay);
  {
    std::lock_guard lock(observerMutex_);
    if (observerQueue_) {
      observerQueue_->async([observer = observer_, identifier = watch->identifier, why,
                             failures = watch->failures, delay] {
        if (auto o = observer.lock()) o->extensionStopped(identifier, why, failures, delay);
      });
    }
  }
  queue_->asyncAfter(delay, [weak = weak_from_this(), watch] {
    if (auto self = weak.lock()) self->restart(watch);
  });
}

void LocalSystemExtensionManager::restart(const std::shared_ptr<Watch>& watch) {
  if (!isCurrent(watch)) return;
  auto launcher = this->launcher();
  std::string error;
  watch->pid.reset();
  if (!launcher->start(watch->identifier, watch->executable, options_.environment, watch->pid,
                       error)) {
    stopped(watch, makeError(watch->identifier, RequestError::Code::launchFailed,
                             fmt::format("{}: {}", launcher->name(), error)));
    return;
  }
  watch->starting = true;
  // A process that runs is waited for as long as it runs (see poll); a service without one has
  // the ready limit.
  watch->deadline = watch->pid ? dispatch::Duration::max()
                               : options_.dispatcher->clock().now() + options_.readyTimeout;
  pollRestart(watch);
}

void LocalSystemExtensionManager::pollRestart(const std::shared_ptr<Watch>& watch) {
  if (!isCurrent(watch) || !watch->starting) return;
  if (deviceServedBy(watch->deviceUID, watch->pid, watch->executable)) {
    // Up is not yet well: an extension that publishes its device and then crashes (on its
    // first reader, say) would otherwise be started again every pause forever, each time as if
    // for the first time. Its failures are forgotten once it has stayed up (watchRunning).
    watch->starting = false;
    watch->upSince = options_.dispatcher->clock().now();
    {
      std::lock_guard lock(observerMutex_);
      if (observerQueue_) {
        observerQueue_->async([observer = observer_, identifier = watch->identifier] {
          if (auto o = observer.lock()) o->extensionRestarted(identifier);
        });
      }
    }
    watchRunning(watch);
    return;
  }
  auto launcher = this->launcher();
  if (watch->pid && launcher->hasEnded(*watch->pid)) {
    RequestError why =
        makeError(watch->identifier, RequestError::Code::launchFailed,
                  fmt::format("process {} ended before its device appeared", *watch->pid));
    why.pid = watch->pid;
    stopped(watch, why);
    return;
  }
  if (options_.dispatcher->clock().now() >= watch->deadline) {
    launcher->stop(watch->identifier, watch->executable);
    RequestError why = makeError(watch->identifier, RequestError::Code::timedOut, "");
    why.pid = watch->pid;
    stopped(watch, why);
    return;
  }
  queue_->asyncAfter(options_.pollInterval, [weak = weak_from_this(), watch] {
    if (auto self = weak.lock()) self->pollRestart(watch);
  });
}

}  // namespace orvanta::sysext
