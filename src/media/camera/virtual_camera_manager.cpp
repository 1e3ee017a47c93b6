/*
 * Drives the app's side of the virtual camera. It finds the extension's device by UID, opens the
 * device's second stream as a sink, and feeds decoded phone frames into the sink queue. While the
 * stream is switched off or no source is active, it feeds opaque black pictures on a timer
 * instead. healthCheck copies the extension's log, reconnects when the device disappears or
 * changes ID, and requests an extension upgrade once a sink has run long enough under a build
 * other than the last activated one. Activation results and extension stop or restart notices
 * arrive on the main queue, and each resets the sink before reconnecting. State is kept on the
 * main queue; the black feed timer and the log copy work only from values they captured.
 */
#include "media/camera/virtual_camera_manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "media/camera/name_list_text.h"
#include "platform/atomic_file.h"
#include "platform/dispatch_check.h"
#include "support/diag_log.h"
#include "support/localization.h"

namespace orvanta {

namespace fs = std::filesystem;

namespace {

// Black as the camera's readers are to get it: blue, green and red 0, alpha 255. New pictures
// are all zero bytes, which programs that honour the alpha of BGRA show as transparent; opaque
// from the start, they can go to readers as they are.
void fillOpaqueBlack(media::PixelBuffer& picture) {
  // A picture without a writable base address is left exactly as it was created.
  std::uint8_t* base = picture.mutableBaseAddress();
  if (base == nullptr) return;
  picture.lock(false);
  for (int row = 0; row < picture.height(); ++row) {
    // Rows are stepped by bytesPerRow rather than width × 4, since rows may be padded. Only byte
    // 3, the alpha, of each 4-byte pixel is written.
    std::uint8_t* pixel = base + std::size_t(row) * picture.bytesPerRow();
    for (int i = 0; i < picture.width(); ++i, pixel += 4) pixel[3] = 255;
  }
  picture.unlock(false);
}

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// --- creation

std::shared_ptr<VirtualCameraManager> VirtualCameraManager::make(Dependencies dependencies) {
  auto manager =
      std::shared_ptr<VirtualCameraManager>(new VirtualCameraManager(std::move(dependencies)));
  // The observer can only be registered once the shared pointer exists, which is why this happens
  // in make and not in the constructor. Its calls are delivered on main_.
  if (manager->deps_.extensions) {
    manager->deps_.extensions->setObserver(manager, manager->main_);
  }
  return manager;
}

// An injected clock takes precedence over the dispatcher's, so a test controls now() and with it
// the upgrade delay checks. Each missing dependency below is then given its default.
VirtualCameraManager::VirtualCameraManager(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      clock_(deps_.clock ? *deps_.clock : deps_.dispatcher->clock()),
      main_(deps_.dispatcher->mainQueue()),
      extensionLogQueue_(deps_.dispatcher->makeQueue("orvanta.virtualcam.extlog")) {
  if (!deps_.log) deps_.log = [](std::string_view message) { CameraLog::log(message); };
  if (!deps_.terminate) deps_.terminate = [] { std::exit(EXIT_SUCCESS); };
  if (!deps_.installPlatform) deps_.installPlatform = std::make_shared<LinuxInstallPlatform>();
  // Without a bundle, an empty-path bundle stands in, so bundle queries never dereference null.
  if (!deps_.bundle) deps_.bundle = std::make_shared<const Bundle>(fs::path());
  decoder_ = VideoDecoder::make(*deps_.dispatcher, deps_.decompressorFactory);
  // A stored switch counts only when it is a Boolean.
  if (deps_.defaults) {
    auto stored = deps_.defaults->value(kStreamEnabledKey);
    // With a defaults store, a missing or non-Boolean value switches the stream on. Without a
    // store, the field keeps its initial value.
    streamEnabled_ = stored && stored->is_boolean() ? stored->get<bool>() : true;
  }
}

VirtualCameraManager::~VirtualCameraManager() {
  if (blackFeedTimer_) blackFeedTimer_->cancel();
  if (connectRetryTimer_) connectRetryTimer_->cancel();
}

double VirtualCameraManager::now() const { return clock_.nowSeconds(); }

void VirtualCameraManager::log(std::string_view message) const { deps_.log(message); }

fs::path VirtualCameraManager::diagLogURL() { return CameraLog::diagLogURL(); }

std::optional<fs::path> VirtualCameraManager::extensionLogURL() {
  return CameraLog::extensionLogURL();
}

// --- published state

void VirtualCameraManager::setStreamEnabled(bool enabled) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // An unchanged value returns early, so the store is not rewritten and observers are not woken.
  // setStatus and setCopyMessage behave the same way.
  if (enabled == streamEnabled_) return;
  streamEnabled_ = enabled;
  if (deps_.defaults) deps_.defaults->set(kStreamEnabledKey, enabled);
  updateBlackFeed();
  notifyObservers();
}

void VirtualCameraManager::setStatus(Status status) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  if (status == status_) return;
  status_ = std::move(status);
  notifyObservers();
}

void VirtualCameraManager::setCopyMessage(std::optional<std::string> message) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  if (message == copyMessage_) return;
  copyMessage_ = std::move(message);
  notifyObservers();
}

VirtualCameraManager::ObserverId VirtualCameraManager::addObserver(std::function<void()> observer) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  return observers_.add(std::move(observer));
}

void VirtualCameraManager::removeObserver(ObserverId id) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  observers_.remove(id);
}

void VirtualCameraManager::notifyObservers() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  observers_.notify();
}

// --- device lookup

std::vector<cmio::ObjectID> VirtualCameraManager::deviceIDs() { return deps_.devices->deviceIDs(); }

std::optional<cmio::ObjectID> VirtualCameraManager::findDeviceID(
    const std::vector<cmio::ObjectID>& devices) {
  for (cmio::ObjectID device : devices) {
    auto uid = deps_.devices->deviceUID(device);
    // The first device whose UID equals kDeviceUID is returned. Devices whose UID cannot be read
    // are skipped.
    if (uid && *uid == kDeviceUID) return device;
  }
  return std::nullopt;
}

// --- connecting

void VirtualCameraManager::connect() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // An existing connection makes this a no-op. A reconnect needs resetSink to clear deviceId_
  // first.
  if (deviceId_) return;

  const auto devices = deviceIDs();
  const auto device = findDeviceID(devices);
  if (!device) {
    log(fmt::format("connect: 找不到 Orvanta 虚拟摄像头设备（CMIO 可见设备数={} 沙盒={}）",
                    devices.size(), boolText(deps_.installPlatform->isSandboxed())));
    connectFailed();
    return;
  }
  const auto streams = deps_.devices->streamIDs(*device);
  // The sink is taken to be the device's second stream, at index 1. Fewer than two streams counts
  // as a failed attempt, which schedules a retry.
  if (streams.size() < 2) {
    log(fmt::format("connect: 设备 #{} 流数量={}，扩展可能未就绪", *device, streams.size()));
    connectFailed();
    return;
  }
  const cmio::ObjectID sink = streams[1];
  cmio::Status status = cmio::Status::ok;
  auto queue = deps_.devices->copyBufferQueue(sink, status);
  if (!queue) {
    log(fmt::format("connect: CMIOStreamCopyBufferQueue 失败 result={}", statusText(status)));
    connectFailed();
    return;
  }
  status = deps_.devices->startStream(*device, sink);
  if (status != cmio::Status::ok) {
    log(fmt::format("connect: CMIODeviceStartStream 失败 result={}", statusText(status)));
    // The buffer queue is released before retrying, so nothing from this half-made connection
    // stays held.
    queue.reset();
    connectFailed();
    return;
  }

  // Fields are set only after both the buffer queue and the stream start succeeded, so a failure
  // at any step leaves none of them set.
  deviceId_ = device;
  sinkStreamId_ = sink;
  sinkQueue_ = std::move(queue);
  sinkConnectedAt_ = now();
  setStatus(Status::active());
  // The black pictures are made once and reused across reconnects. A failed allocation stops with
  // however many were made; an empty set makes each timer tick do nothing.
  if (blackBuffers_.empty()) {
    for (std::size_t i = 0; i < kBlackBufferCount; ++i) {
      auto buffer = media::PixelBuffer::create(kBlackWidth, kBlackHeight);
      if (!buffer) break;
      fillOpaqueBlack(*buffer);
      blackBuffers_.push_back(std::move(buffer));
    }
  }
  updateBlackFeed();
  log(fmt::format("connect: 成功 device=#{} sink=#{} 容量={}", *deviceId_, *sinkStreamId_,
                  sinkQueue_->capacity()));
  // Success cancels retrying and resets the count, so a later loss starts from zero attempts.
  stopRetryTimer();
  connectRetries_ = 0;
}

void VirtualCameraManager::connectFailed() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // Each failure adds one attempt, up to kMaxConnectRetries. A timer that is already scheduled is
  // left alone, so failures during its own ticks never stack a second timer.
  if (connectRetries_ >= kMaxConnectRetries) return;
  ++connectRetries_;
  if (connectRetryTimer_) return;
  const auto interval = dispatch::seconds(kConnectRetryInterval);
  // This is a repeating timer: the first tick comes after one interval, then one every interval
  // until stopRetryTimer cancels it.
  connectRetryTimer_ = main_->schedule(interval, interval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->retryConnectTick();
  });
}

void VirtualCameraManager::retryConnectTick() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // A tick that finds a connection made some other way stops the timer instead of connecting.
  if (!deviceId_) {
    connect();
  } else {
    stopRetryTimer();
  }
}

void VirtualCameraManager::stopRetryTimer() {
  if (connectRetryTimer_) connectRetryTimer_->cancel();
  connectRetryTimer_.reset();
}

void VirtualCameraManager::resetSink(std::string_view reason) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // With neither a device nor a queue held, there is nothing to stop, so repeated resets neither
  // log nor touch the stream.
  if (!deviceId_ && !sinkQueue_) return;
  if (deviceId_ && sinkStreamId_) deps_.devices->stopStream(*deviceId_, *sinkStreamId_);
  log(fmt::format("resetSink: {}", reason));
  deviceId_.reset();
  sinkStreamId_.reset();
  sinkQueue_.reset();
  // With sinkQueue_ now empty, updateBlackFeed cancels the black feed timer.
  updateBlackFeed();
}

// --- health

void VirtualCameraManager::copyExtensionLog() {
  // Off the main queue: replacing the copy may wait for the disk (the renaming replace makes the
  // file system write the new file out first), hundreds of milliseconds on a busy one, and the
  // phone's frames would bunch up behind it. One copy at a time; a check that finds one still
  // running leaves it to finish.
  if (extensionLogCopying_->exchange(true)) return;
  // The flag is captured by shared pointer, so the task can still clear it after the manager is
  // gone. It is cleared whether or not anything was written, and an empty log is never copied over
  // an existing ext.log.
  extensionLogQueue_->async([copying = extensionLogCopying_] {
    if (auto source = extensionLogURL()) {
      const auto content = diag::readLogFile(*source);
      if (content && !content->empty()) {
        writeFileAtomically(diagLogURL().parent_path() / "ext.log", *content, 0644);
      }
    }
    copying->store(false);
  });
}

void VirtualCameraManager::healthCheck() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  copyExtensionLog();

  // After an upgrade's activation has finished, a missing sink is waited out for kUpgradeDelay
  // seconds and then the app is relaunched. Until then, the normal reconnect below is skipped.
  if (upgradeFinishedAt_ > 0 && !sinkQueue_) {
    if (now() - upgradeFinishedAt_ > kUpgradeDelay) relaunchAfterStalledUpgrade();
    return;
  }
  if (!deviceId_) {
    // A scheduled retry timer owns reconnecting, so healthCheck only connects when no timer is
    // pending.
    if (!connectRetryTimer_) connect();
    return;
  }
  const auto found = findDeviceID(deviceIDs());
  if (!found) {
    resetSink("虚拟摄像头设备已消失（扩展重启/卸载）");
    // Gone is not active: the card shows the camera coming back (its service manager, or the
    // extension manager, starts it again).
    if (status_.kind() == Status::Kind::active) setStatus(Status::activating());
    connect();
  } else if (*found != *deviceId_) {
    resetSink(fmt::format("虚拟摄像头设备 ID 变化 {} -> {}", *deviceId_, *found));
    connect();
  } else {
    log(fmt::format("sink 健康 device=#{} 队列={} {}", *deviceId_, sinkQueue_ ? "ok" : "nil",
                    decoder_->statisticsLine()));
    // An upgrade is only considered while the sink's device is still the one found here.
    upgradeExtensionIfNeeded();
  }
}

// --- feeding

void VirtualCameraManager::feedEncoded(const media::SampleBufferPtr& sample) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  if (!sample) return;
  // A sample turned away for a missing sink, a disabled stream or an idle source is still reported
  // to feedGate_ as dropped.
  if (!sinkQueue_ || !streamEnabled_ || !sourceActive_) {
    feedGate_.noteDropped();
    return;
  }
  // feedGate_ may refuse a sample; a refused sample is not decoded.
  if (!feedGate_.admit(*sample)) return;
  decoder_->decode(sample, sinkQueue_);
}

void VirtualCameraManager::feedPixels(const media::SampleBufferPtr& sample) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  if (!sample || !sinkQueue_ || !streamEnabled_ || !sourceActive_) return;
  if (auto image = sample->imageBuffer()) decoder_->feed(std::move(image), sinkQueue_);
}

void VirtualCameraManager::setSourceActive(bool active) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  if (active == sourceActive_) return;
  sourceActive_ = active;
  updateBlackFeed();
}

void VirtualCameraManager::resetDecoder() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  decoder_->reset();
}

void VirtualCameraManager::updateBlackFeed() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // The black feed runs only while a sink exists and either the stream is off or no source is
  // active. Example: connected, enabled and source idle, it runs; once the source turns active,
  // the next call cancels it.
  const bool mustRun = sinkQueue_ && (!streamEnabled_ || !sourceActive_);
  if (!mustRun) {
    if (blackFeedTimer_) blackFeedTimer_->cancel();
    blackFeedTimer_.reset();
    return;
  }
  // A running timer is kept as it is. Every sink change passes through resetSink, which cancels
  // the timer before a new sink exists.
  if (blackFeedTimer_) return;
  // The timer runs on the decode queue and keeps its own references to the sink queue and the
  // pictures it was started with, so it never reads a field the main queue changes. A reset
  // sink cancels it; a new sink starts a new one.
  blackFeedTimer_ = decoder_->queue()->schedule(
      dispatch::Duration::zero(), dispatch::seconds(kBlackFrameInterval),
      [decoder = std::weak_ptr<VideoDecoder>(decoder_), sink = sinkQueue_, buffers = blackBuffers_,
       index = blackBufferIndex_] {
        auto d = decoder.lock();
        if (!d || !sink || buffers.empty()) return;
        // Each tick advances the shared counter before feeding. From a counter at 0 with 3
        // pictures, the ticks feed pictures 1, 2, 0, 1, and a later timer continues from wherever
        // the counter stopped.
        ORVANTA_DCHECK_ON_QUEUE(d->queue());
        *index = (*index + 1) % buffers.size();
        d->feed(buffers[*index], sink);
      });
}

// --- activation and upgrade

std::string VirtualCameraManager::appBuild() const {
  // An app without a CFBundleVersion counts as build "0".
  return deps_.bundle->infoString("CFBundleVersion").value_or("0");
}

void VirtualCameraManager::activate(std::string_view reason) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // Only one activation request runs at a time. A second call while one is pending changes
  // nothing, not even the status.
  if (requestInFlight_) return;
  requestInFlight_ = true;
  setStatus(Status::activating());
  log(fmt::format("activate() 提交请求（来自 {}）：{}", reason, installDiagnostics()));
  auto request = sysext::Request::activationRequest(kExtensionIdentifier, main_);
  request->setDelegate(weak_from_this());
  deps_.extensions->submitRequest(std::move(request));
}

sysext::ReplacementAction VirtualCameraManager::actionForReplacingExtension(
    const sysext::Request&, const sysext::ExtensionProperties&,
    const sysext::ExtensionProperties&) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // An installed extension is replaced whatever the two versions' properties say.
  return sysext::ReplacementAction::replace;
}

void VirtualCameraManager::didFinishWithResult(const sysext::Request&, sysext::RequestResult) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  requestInFlight_ = false;
  setStatus(Status::active());
  // The activated build is recorded so that upgradeExtensionIfNeeded stops asking for this build.
  if (deps_.defaults) deps_.defaults->set(kActivatedBuildKey, appBuild());
  // The old sink belongs to the previous extension instance, so it is dropped before connecting to
  // the new one.
  resetSink("扩展激活完成，重连新实例");
  // Only an upgrade arms the stalled-upgrade check in healthCheck; a first activation leaves it
  // unarmed.
  if (upgradeRequested_) upgradeFinishedAt_ = now();
  connect();
  log("didFinish: 激活成功（finished）");
}

void VirtualCameraManager::didFailWithError(const sysext::Request&,
                                            const sysext::RequestError& error) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  requestInFlight_ = false;
  setStatus(Status::failed(failureText(error)));
  log("didFail: " + error.description(localized(error.text)));
}

std::string VirtualCameraManager::failureText(const sysext::RequestError& error) const {
  // Only a launch failure with a known process ID looks in the extension's log for its own stop
  // reason. Otherwise, or when the log gives no reason, the system's localized text is used.
  if (error.code == sysext::RequestError::Code::launchFailed && error.pid) {
    if (auto file = extensionLogURL()) {
      if (auto reason = CameraLog::extensionStopReason(*file, *error.pid)) {
        return localized("sysext.error.launch_failed", *reason);
      }
    }
  }
  return localized(error.text);
}

void VirtualCameraManager::extensionStopped(const std::string& identifier,
                                            const sysext::RequestError& why, int failures,
                                            dispatch::Duration retryIn) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // A request under way decides the state itself.
  if (identifier != kExtensionIdentifier || requestInFlight_) return;
  // text differs from systemText only when the extension's log supplied a stop reason, and then
  // both go into the log line.
  const std::string text = failureText(why);
  const std::string systemText = localized(why.text);
  std::string line =
      fmt::format("扩展已停止（连续失败 {} 次）：{}", failures, why.description(systemText));
  if (text != systemText) line += fmt::format(" 扩展自述：{}", text);
  log(fmt::format("{}；{} 秒后重新启动", line, std::chrono::duration<double>(retryIn).count()));
  resetSink("扩展进程已结束");
  // The first stop of a running extension: it is on its way back. Starts that keep failing: why.
  if (failures <= 1) {
    setStatus(Status::activating());
  } else {
    setStatus(Status::failed(text));
  }
  // The reconnect usually fails while the extension is down; connectFailed then keeps retrying on
  // the timer.
  connect();
}

void VirtualCameraManager::extensionRestarted(const std::string& identifier) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  if (identifier != kExtensionIdentifier || requestInFlight_) return;
  log("扩展已重新启动，重连新实例");
  connect();
}

void VirtualCameraManager::requestNeedsUserApproval(const sysext::Request&) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  setStatus(Status::activating());
  log("requestNeedsUserApproval: 等待用户在系统设置里允许");
}

void VirtualCameraManager::upgradeExtensionIfNeeded() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  if (!sinkQueue_) return;
  if (upgradeRequested_) return;
  if (requestInFlight_) return;
  // The sink must have been connected for strictly more than kUpgradeDelay seconds.
  if (!(now() - sinkConnectedAt_ > kUpgradeDelay)) return;
  const auto stored =
      deps_.defaults ? deps_.defaults->stringValue(kActivatedBuildKey) : std::nullopt;
  const std::string build = appBuild();
  // A missing stored build, whether there is no defaults store or nothing was ever activated,
  // counts as different and asks for an upgrade.
  if (stored && *stored == build) return;
  // Nothing in this code clears upgradeRequested_, so a run asks for an upgrade at most once.
  upgradeRequested_ = true;
  log(fmt::format("扩展需要更新：上次激活构建={} 当前={}", stored.value_or("未知"), build));
  activate("upgradeExtensionIfNeeded()");
}

void VirtualCameraManager::relaunchAfterStalledUpgrade() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // upgradeFinishedAt_ is cleared before relaunching, so a later healthCheck cannot start a second
  // relaunch.
  if (!(upgradeFinishedAt_ > 0)) return;
  upgradeFinishedAt_ = 0;
  log("扩展已更新但拿不到新设备，重启 App");
  Workspace::OpenConfiguration configuration;
  configuration.createsNewApplicationInstance = true;
  deps_.workspace->openApplication(deps_.bundle->root(), configuration, main_,
                                   [weak = weak_from_this()](bool started) {
                                     auto self = weak.lock();
                                     if (!self) return;
                                     if (!started) {
                                       // Quitting now would leave the user without the app.
                                       self->log("重启 App 失败：新实例没有启动，继续运行");
                                       return;
                                     }
                                     // Termination is posted to the main queue instead of running
                                     // inside the completion.
                                     self->main_->async([weak] {
                                       if (auto manager = weak.lock()) manager->deps_.terminate();
                                     });
                                   });
}

namespace {

// Whether `path` lies in `folder` (or is `folder` itself), once both are absolute with links,
// "." and ".." resolved: the same app reached through a link or a relative path is still that
// app, and must not be taken for another copy.
bool liesIn(const fs::path& path, const fs::path& folder, bool orIs = false) {
  std::error_code ec;
  // weakly_canonical resolves the existing leading part of a path and keeps the rest lexically, so
  // a target that does not exist yet can still be compared.
  const fs::path inner = fs::weakly_canonical(fs::absolute(path, ec), ec);
  const fs::path outer = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (orIs && inner == outer) return true;
  // This is a component-wise prefix test. /opt/apps/Cam lies in /opt/apps, but /opt/appsOld/Cam
  // does not, although its string starts the same. A path equal to the folder counts only when
  // orIs is set.
  const auto end = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first;
  return end == outer.end() && inner != outer;
}

}  // namespace

bool VirtualCameraManager::isInApplications() const {
  return liesIn(deps_.bundle->root(), deps_.installPlatform->applicationsFolder(*deps_.bundle));
}

bool VirtualCameraManager::hasInstallEntitlement() const {
  return deps_.installPlatform->hasInstallEntitlement(*deps_.bundle);
}

void VirtualCameraManager::installToApplications() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  setCopyMessage(std::nullopt);
  const fs::path folder = deps_.installPlatform->applicationsFolder(*deps_.bundle);
  const fs::path target = folder / kAppName;
  // When the app already runs from inside the folder, or is the target itself, nothing is copied
  // and the target is just opened.
  if (liesIn(deps_.bundle->root(), folder) || liesIn(deps_.bundle->root(), target, true)) {
    deps_.workspace->open(target.string());
    return;
  }
  std::error_code ec;
  // symlink_status lets a link at the target be removed as a link instead of being followed to
  // what it points at.
  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::remove_all(target, ec);
    if (ec) {
      setCopyMessage(ec.message());
      return;
    }
  }
  // copy_symlinks copies links inside the app as links, not as the files they point at.
  fs::copy(deps_.bundle->root(), target,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    setCopyMessage(ec.message());
    return;
  }
  deps_.workspace->open(target.string());
}

fs::path VirtualCameraManager::extensionFolder() const {
  return deps_.bundle->contents() / "Library" / "SystemExtensions";
}

std::string VirtualCameraManager::installDiagnostics() const {
  std::vector<std::string> names;
  std::error_code ec;
  // Iteration stops at the first error, and any error, including a missing folder, leaves the list
  // empty so the extension ID shows the none marker.
  for (fs::directory_iterator it(extensionFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) names.clear();
  // Sorting makes the reported extension the first name in order, whatever order the directory
  // lists them in.
  std::sort(names.begin(), names.end());
  std::string extensionID = "(无)";
  if (!names.empty()) {
    extensionID =
        Bundle(extensionFolder() / names.front()).infoString("CFBundleIdentifier").value_or("?");
  }
  return fmt::format(
      "App={} 沙盒={} 在/Applications={} AppID={} 扩展目录={} 扩展ID={} 匹配={} "
      "builtInPlugIns={}",
      deps_.bundle->root().string(), boolText(deps_.installPlatform->isSandboxed()),
      boolText(isInApplications()), deps_.bundle->infoString("CFBundleIdentifier").value_or("?"),
      listText(names), extensionID, boolText(extensionID == kExtensionIdentifier),
      (deps_.bundle->contents() / "PlugIns").string());
}

}  // namespace orvanta
