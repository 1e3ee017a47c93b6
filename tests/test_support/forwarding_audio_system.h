// An audio system that hands every call to another one, for tests and benchmarks that need to
// step into a few calls (most often the I/O callbacks it registers) and leave the rest alone.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/audio/audio_system.h"

namespace orvanta::test {

// Every override hands its arguments unchanged to inner_ and returns inner_'s answer, so on its
// own this class behaves exactly like the wrapped system. A test derives from it, overrides just
// the calls it wants to watch or change, and calls the base version to keep the normal behaviour.
// Code that holds an audio::AudioSystem reference reaches the derived override through virtual
// dispatch.
class ForwardingAudioSystem : public audio::AudioSystem {
 public:
  // `inner` must not be null: every forwarded call dereferences it without a check. Shared
  // ownership keeps the wrapped system alive for as long as this wrapper lives, even after the
  // test drops its own pointer.
  explicit ForwardingAudioSystem(std::shared_ptr<audio::AudioSystem> inner)
      : inner_(std::move(inner)) {}

  // Lets a derived class or test reach the wrapped system directly, bypassing its own overrides.
  audio::AudioSystem& inner() { return *inner_; }

  std::optional<audio::DeviceID> deviceForUID(std::string_view uid) override {
    return inner_->deviceForUID(uid);
  }
  std::optional<std::vector<audio::DeviceID>> devices() override { return inner_->devices(); }
  std::optional<std::string> deviceName(audio::DeviceID d) override {
    return inner_->deviceName(d);
  }
  std::optional<std::string> deviceUID(audio::DeviceID d) override { return inner_->deviceUID(d); }
  std::vector<audio::DeviceID> devicesForUID(std::string_view uid) override {
    return inner_->devicesForUID(uid);
  }
  std::optional<std::string> deviceProperty(audio::DeviceID d, std::string_view k) override {
    return inner_->deviceProperty(d, k);
  }
  std::optional<std::uint32_t> deviceModule(audio::DeviceID d) override {
    return inner_->deviceModule(d);
  }
  std::optional<std::uint32_t> streamCount(audio::DeviceID d, audio::Scope s) override {
    return inner_->streamCount(d, s);
  }
  std::optional<audio::StreamDescription> streamFormat(audio::DeviceID d, audio::Scope s) override {
    return inner_->streamFormat(d, s);
  }
  std::optional<double> nominalSampleRate(audio::DeviceID d) override {
    return inner_->nominalSampleRate(d);
  }
  audio::Status setNominalSampleRate(audio::DeviceID d, double r) override {
    return inner_->setNominalSampleRate(d, r);
  }
  std::optional<std::uint32_t> bufferFrameSize(audio::DeviceID d) override {
    return inner_->bufferFrameSize(d);
  }
  audio::Status setBufferFrameSize(audio::DeviceID d, std::uint32_t f) override {
    return inner_->setBufferFrameSize(d, f);
  }
  // A derived class that wants to see each I/O callback can pass its own proc here, with a context
  // that carries the caller's proc and context. inner_ fills in `id`, and destroyIOProc, start and
  // stop must later be given that same id.
  audio::Status createIOProc(audio::DeviceID d, audio::IOProc proc, void* context,
                             audio::IOProcID& id) override {
    return inner_->createIOProc(d, proc, context, id);
  }
  audio::Status destroyIOProc(audio::DeviceID d, audio::IOProcID id) override {
    return inner_->destroyIOProc(d, id);
  }
  audio::Status start(audio::DeviceID d, audio::IOProcID id) override {
    return inner_->start(d, id);
  }
  audio::Status stop(audio::DeviceID d, audio::IOProcID id) override { return inner_->stop(d, id); }
  std::optional<audio::DeviceID> defaultInputDevice() override {
    return inner_->defaultInputDevice();
  }
  audio::Status setDefaultInputDevice(audio::DeviceID d) override {
    return inner_->setDefaultInputDevice(d);
  }
  std::optional<audio::DeviceID> defaultOutputDevice() override {
    return inner_->defaultOutputDevice();
  }
  // Const here is no obstacle to forwarding: it applies to the wrapper, not to the system that
  // inner_ points to.
  std::uint64_t connectionCount() const override { return inner_->connectionCount(); }
  // The id comes from inner_, and the wrapper keeps no table of its own. removeServerObserver must
  // therefore be given an id that inner_ handed out.
  audio::ServerObserverId addServerObserver(std::function<void()> o) override {
    return inner_->addServerObserver(std::move(o));
  }
  void removeServerObserver(audio::ServerObserverId id) override {
    inner_->removeServerObserver(id);
  }
  std::optional<std::vector<audio::ModuleInfo>> modules() override { return inner_->modules(); }
  // inner_ fills the out-parameter `i`, and unloadModule takes that same index.
  audio::Status loadModule(std::string_view n, std::string_view a, std::uint32_t& i) override {
    return inner_->loadModule(n, a, i);
  }
  audio::Status unloadModule(std::uint32_t i) override { return inner_->unloadModule(i); }

 private:
  std::shared_ptr<audio::AudioSystem> inner_;
};

}  // namespace orvanta::test
