/*
 * Runs the consumer self-test. start checks camera access, asking for it when needed, and then run
 * lists the cameras a video program would see. run opens the first camera whose name contains
 * "Orvanta" in any letter case and schedules finish on the main queue after the configured
 * duration. PipeWire nodes and transport devices are both reduced to one Camera record, a name
 * plus an open function, so run never cares which kind the session reads. Pictures arrive on
 * queue_, where captureOutput counts them and tracks their hashes, and finish posts the report
 * onto that same queue before stopping the session.
 */
#include "media/camera/consumer_self_test.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "media/camera/name_list_text.h"
#include "media/video/video_decoder.h"
#include "platform/paths.h"
#include "support/diag_log.h"

namespace orvanta {

namespace {

// Whether `text` contains `word` regardless of letter case (ASCII letters; other characters
// must match as they are).
bool containsIgnoringCase(std::string_view text, std::string_view word) {
  // std::tolower needs a value in unsigned char range, hence the cast. std::search with this
  // predicate finds the first case-blind match. An empty word matches any non-empty text.
  auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                        [&](char a, char b) { return lower(a) == lower(b); });
  return it != text.end();
}

}  // namespace

bool ConsumerSelfTest::isEnabled(const Environment& env) {
  // Any one switch turns the test on. The user default is checked first, and a missing defaults
  // store simply moves on to the two files.
  if (env.defaults && env.defaults->boolValue("orvanta.consumerTest")) return true;
  if (switchIsOn(env.paths.resolve("/tmp/orvanta-consumer-test"))) return true;
  return switchIsOn(env.paths.resolve("/Users/Shared/Orvanta/consumer-test"));
}

bool ConsumerSelfTest::isEnabled() { return isEnabled(*environment()); }

std::shared_ptr<ConsumerSelfTest> ConsumerSelfTest::make(Dependencies dependencies) {
  return std::shared_ptr<ConsumerSelfTest>(new ConsumerSelfTest(std::move(dependencies)));
}

ConsumerSelfTest::ConsumerSelfTest(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      main_(deps_.dispatcher->mainQueue()),
      queue_(deps_.dispatcher->makeQueue(kQueueLabel)) {
  if (!deps_.access) deps_.access = std::make_shared<LinuxCameraAccess>();
  if (!deps_.log) deps_.log = [](std::string_view message) { DiagLog::log(message); };
}

ConsumerSelfTest::~ConsumerSelfTest() {
  if (session_) session_->stop();
}

void ConsumerSelfTest::start() {
  const int status = deps_.access->authorizationStatus();
  log(fmt::format("consumer: 相机授权状态={}（0=未决定 3=已授权）", status));
  if (status == CameraAccess::kAuthorized) {
    run();
    return;
  }
  // The completion may run on any thread, so it only logs there and posts run() to the main queue.
  // The weak reference skips a test that was released in the meantime, at both steps.
  deps_.access->requestAccess([weak = weak_from_this(), main = main_](bool granted) {
    auto self = weak.lock();
    if (!self) return;
    self->log(fmt::format("consumer: 请求相机权限 granted={}", granted ? "true" : "false"));
    if (!granted) return;
    main->async([weak] {
      if (auto test = weak.lock()) test->run();
    });
  });
}

void ConsumerSelfTest::run() {
  // Where PipeWire runs, Linux programs find cameras there and nowhere else: reading our own
  // transport then would pass while no program sees the camera.
  std::optional<std::vector<pipewire::CameraNode>> nodes;
  // A null cameraNodes, or a list() that returns no value, falls back to the transport. An empty
  // list that is still a value means PipeWire answered with no cameras, and the transport is not
  // read at all.
  if (deps_.cameraNodes) nodes = deps_.cameraNodes->list();
  const std::vector<Camera> cameras =
      nodes ? pipeWireCameras(std::move(*nodes)) : transportCameras();

  std::vector<std::string> names;
  for (const auto& c : cameras) names.push_back(c.name);
  log("consumer: 可见相机 " + listText(names));

  // The first match in listing order is taken; any other matching camera is ignored.
  auto camera = std::find_if(cameras.begin(), cameras.end(), [](const Camera& c) {
    return containsIgnoringCase(c.name, "Orvanta");
  });
  if (camera == cameras.end()) {
    log("consumer: 找不到 Orvanta 虚拟摄像头（第三方软件同样看不到）");
    return;
  }
  deviceName_ = camera->name;

  std::string error;
  // The session is kept in session_ so that finish and the destructor can stop it.
  session_ = camera->open(error);
  if (!session_) {
    log("consumer: 打开失败 " + error);
    return;
  }
  // Reading is timed from here; finish subtracts this value to get the elapsed seconds for the
  // rate.
  startedAt_ = deps_.dispatcher->clock().nowSeconds();
  log(fmt::format("consumer: 已开始读取 {} running={}", deviceName_,
                  session_->isRunning() ? "true" : "false"));
  // Only a weak reference is held, so a test released before the duration ends never reports.
  main_->asyncAfter(dispatch::seconds(deps_.duration), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->finish();
  });
}

std::vector<ConsumerSelfTest::Camera> ConsumerSelfTest::pipeWireCameras(
    std::vector<pipewire::CameraNode> nodes) {
  // A capture seen as a reader, so that one session serves both ways of reading.
  struct NodeReader final : CameraDeviceSystem::Reader {
    // Lets a PipeWire capture be held as a CameraDeviceSystem::Reader, so session_ stops and
    // queries it like a transport reader.
    explicit NodeReader(std::shared_ptr<pipewire::NodeCapture> c) : capture(std::move(c)) {}
    void stop() override { capture->stop(); }
    bool isRunning() const override { return capture->isRunning(); }
    std::shared_ptr<pipewire::NodeCapture> capture;
  };
  std::vector<Camera> cameras;
  for (auto& node : nodes) {
    Camera c;
    c.name = node.description;
    // The node is captured by copy, while `this` is captured raw. open is only called by run, on
    // cameras it has just built while the test is alive. The picture handler itself holds only a
    // weak reference.
    c.open = [this, node](std::string& error) -> std::shared_ptr<CameraDeviceSystem::Reader> {
      auto capture = deps_.cameraNodes->open(
          node,
          [weak = weak_from_this()](media::SampleBufferPtr sample) {
            if (auto self = weak.lock()) self->captureOutput(sample);
          },
          queue_, error);
      if (!capture) return nullptr;
      return std::make_shared<NodeReader>(std::move(capture));
    };
    cameras.push_back(std::move(c));
  }
  return cameras;
}

std::vector<ConsumerSelfTest::Camera> ConsumerSelfTest::transportCameras() {
  // This path dereferences deps_.devices, so it must be set whenever no PipeWire list is
  // available.
  auto& devices = *deps_.devices;
  // The cameras a video program could open: devices with a source stream.
  std::vector<Camera> cameras;
  for (cmio::ObjectID device : devices.deviceIDs()) {
    std::optional<cmio::ObjectID> source;
    for (cmio::ObjectID stream : devices.streamIDs(device)) {
      // Only a device's first source stream is used. A device with sink streams only is skipped,
      // because no program could read pictures from it.
      if (devices.streamDirection(stream) == cmio::StreamDirection::source) {
        source = stream;
        break;
      }
    }
    if (!source) continue;
    Camera c;
    // A device without a readable name is listed with an empty name, which never matches
    // "Orvanta".
    c.name = devices.deviceName(device).value_or("");
    c.open = [this, device,
              stream = *source](std::string& error) -> std::shared_ptr<CameraDeviceSystem::Reader> {
      cmio::Status status = cmio::Status::ok;
      auto reader = deps_.devices->openReader(
          device, stream,
          [weak = weak_from_this()](media::SampleBufferPtr sample) {
            if (auto self = weak.lock()) self->captureOutput(sample);
          },
          queue_, status);
      // The error text carries the registry's numeric status, as formatted by statusText.
      if (!reader) error = fmt::format("status={}", statusText(status));
      return reader;
    };
    cameras.push_back(std::move(c));
  }
  return cameras;
}

void ConsumerSelfTest::captureOutput(const media::SampleBufferPtr& sample) {
  // Every sample adds to frames_, even one without a picture. Only pictures with a readable base
  // address and a non-zero size can add to distinctFrames_.
  ++frames_;
  auto image = sample ? sample->imageBuffer() : nullptr;
  if (!image) return;
  image->lock(true);
  const std::size_t n = image->dataSize();
  if (image->baseAddress() != nullptr && n > 0) {
    // Each picture is compared only with the one before it. Alternating between two pictures
    // counts every frame as distinct, while 100 identical black frames count once. The first
    // picture counts unless its hash equals the initial 0.
    const std::uint64_t hash = sampledPictureHash(image->baseAddress(), n);
    if (hash != lastHash_) {
      lastHash_ = hash;
      ++distinctFrames_;
    }
  }
  image->unlock(true);
}

void ConsumerSelfTest::finish() {
  // Elapsed time is taken on the main queue now; the report itself is formatted later on queue_.
  const double elapsed = deps_.dispatcher->clock().nowSeconds() - startedAt_;
  // After every picture already queued.
  queue_->async([weak = weak_from_this(), elapsed] {
    auto self = weak.lock();
    if (!self) return;
    // frames_ and distinctFrames_ are touched only on queue_, so they are read there. Example: 180
    // frames over 6.0 s print 30.0 fps. An elapsed time of zero prints 0.0 instead of dividing by
    // zero.
    const double rate = elapsed > 0 ? double(self->frames_) / elapsed : 0.0;
    self->log(fmt::format("consumer 自测: {:.1f} 秒 收到 {} 帧 ({:.1f} fps)，其中 {} 帧画面不同",
                          elapsed, self->frames_, rate, self->distinctFrames_));
  });
  // Stopping comes after the report is posted. Its stop() runs on the main queue, while the report
  // task runs on queue_.
  if (session_) session_->stop();
}

}  // namespace orvanta
