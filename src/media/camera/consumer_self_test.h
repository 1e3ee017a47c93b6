// The consumer self-test: reads the virtual camera from the outside, the way a video program
// does, for a few seconds and writes to diag.log which cameras were visible, whether the virtual
// camera could be opened, and how many pictures came, at what rate and how many of them
// differed from the one before (a run of black frames shows up as few distinct pictures).
//
// What it reads is what Linux programs open: where a PipeWire daemon answers, the camera nodes
// PipeWire lists (the extension's "orvanta-camera" among them, when it is published), read as a
// consumer stream; only where no daemon answers, the camera on our own transport. So it fails
// when programs could not see the camera, even while our transport works.
//
// Switched on by the user-defaults Boolean "orvanta.consumerTest" or the files
// "/tmp/orvanta-consumer-test" and "/Users/Shared/Orvanta/consumer-test" (when this user or root
// made them and they are not links: switchIsOn). start, run and finish run on the main queue;
// the pictures and the report on the queue "orvanta.consumer.test".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "media/camera/camera_device_system.h"
#include "platform/dispatch.h"
#include "platform/environment.h"
#include "platform/media/core_media.h"
#include "platform/pipewire/camera_nodes.h"

namespace orvanta {

// Whether the app may use cameras, and asking the user for it.
class CameraAccess {
 public:
  // The authorization status as a number: 0 not determined, 1 restricted, 2 denied,
  // 3 authorized.
  static constexpr int kNotDetermined = 0;
  static constexpr int kAuthorized = 3;

  virtual ~CameraAccess() = default;
  virtual int authorizationStatus() const = 0;
  // Asks for access; `completion` gets the answer, on any thread.
  virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
};

// On Linux a program of the user reads the user's cameras without asking: always authorized.
class LinuxCameraAccess final : public CameraAccess {
 public:
  int authorizationStatus() const override { return kAuthorized; }
  void requestAccess(std::function<void(bool granted)> completion) override {
    if (completion) completion(true);
  }
};

class ConsumerSelfTest : public std::enable_shared_from_this<ConsumerSelfTest> {
 public:
  static constexpr const char* kQueueLabel = "orvanta.consumer.test";
  static constexpr double kDuration = 6.0;

  struct Dependencies {
    std::shared_ptr<dispatch::Dispatcher> dispatcher;
    // The cameras on our own transport.
    std::shared_ptr<CameraDeviceSystem> devices;
    // The desktop's PipeWire cameras; null: only our own transport is read. Listed once, on the
    // main queue when the test runs (a developer switch at start), which waits for the daemon's
    // answer up to the backend's own limit.
    std::shared_ptr<pipewire::CameraNodes> cameraNodes;
    std::shared_ptr<CameraAccess> access;  // null: LinuxCameraAccess
    // The general writer of diag.log; null: DiagLog::log.
    std::function<void(std::string_view)> log;
    double duration = kDuration;  // seconds of reading
  };

  // The switches of `env`, in the order above.
  static bool isEnabled(const Environment& env);
  static bool isEnabled();

  static std::shared_ptr<ConsumerSelfTest> make(Dependencies dependencies);
  ~ConsumerSelfTest();

  // Checks the camera access and runs the test (main queue).
  void start();

  // Counts one picture (on the test's queue).
  void captureOutput(const media::SampleBufferPtr& sample);

  const std::string& deviceName() const { return deviceName_; }
  const dispatch::QueuePtr& queue() const { return queue_; }

 private:
  explicit ConsumerSelfTest(Dependencies dependencies);
  // A camera either way: its name, and how to open it.
  struct Camera {
    std::string name;
    std::function<std::shared_ptr<CameraDeviceSystem::Reader>(std::string& error)> open;
  };
  void run();
  std::vector<Camera> pipeWireCameras(std::vector<pipewire::CameraNode> nodes);
  std::vector<Camera> transportCameras();
  void finish();
  void log(const std::string& message) const { deps_.log(message); }

  Dependencies deps_;
  dispatch::QueuePtr main_;
  dispatch::QueuePtr queue_;
  std::shared_ptr<CameraDeviceSystem::Reader> session_;
  // On queue_ only, once started.
  std::uint64_t frames_ = 0;
  std::uint64_t distinctFrames_ = 0;
  std::uint64_t lastHash_ = 0;
  // On the main queue.
  double startedAt_ = 0;
  std::string deviceName_;
};

}  // namespace orvanta
