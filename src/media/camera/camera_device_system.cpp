/*
 * Adapts the camera registry's device system to the CameraDeviceSystem interface. Each query
 * forwards to the owned cmio::DeviceSystem, and a lookup that finds no device or stream becomes an
 * empty optional. openReader first reads the stream's active format index, then opens the registry
 * reader in that format and wraps it in a CmioReader, so callers only ever hold the Reader
 * interface. On any failure it returns null and leaves the registry's reason in `status`.
 */
#include "media/camera/camera_device_system.h"

#include <fmt/format.h>

namespace orvanta {

namespace {

// Holds shared ownership of the registry's stream reader. isRunning reports whether that reader is
// still connected; it keeps no running flag of its own.
class CmioReader final : public CameraDeviceSystem::Reader {
 public:
  explicit CmioReader(std::shared_ptr<cmio::StreamReader> reader) : reader_(std::move(reader)) {}
  void stop() override { reader_->stop(); }
  bool isRunning() const override { return reader_->isConnected(); }

 private:
  std::shared_ptr<cmio::StreamReader> reader_;
};

}  // namespace

// Prints only the number that cmio::statusCode gives, so a log line shows the raw code and no name
// for it.
std::string statusText(cmio::Status status) { return fmt::format("{}", cmio::statusCode(status)); }

CmioCameraDeviceSystem::CmioCameraDeviceSystem(std::filesystem::path registry)
    : system_(std::move(registry)) {}

std::vector<cmio::ObjectID> CmioCameraDeviceSystem::deviceIDs() { return system_.deviceIDs(); }

std::optional<std::string> CmioCameraDeviceSystem::deviceUID(cmio::ObjectID device) {
  return system_.deviceUID(device);
}

std::optional<std::string> CmioCameraDeviceSystem::deviceName(cmio::ObjectID device) {
  auto d = system_.device(device);
  // A device the registry cannot describe yields no name, the same answer as for an unknown ID.
  if (!d) return std::nullopt;
  return d->name;
}

std::vector<cmio::ObjectID> CmioCameraDeviceSystem::streamIDs(cmio::ObjectID device) {
  return system_.streamIDs(device);
}

std::optional<cmio::StreamDirection> CmioCameraDeviceSystem::streamDirection(
    cmio::ObjectID stream) {
  auto s = system_.stream(stream);
  if (!s) return std::nullopt;
  return s->direction;
}

std::shared_ptr<media::SinkQueue> CmioCameraDeviceSystem::copyBufferQueue(cmio::ObjectID stream,
                                                                          cmio::Status& status) {
  // The registry takes the status by pointer, so the caller's own variable receives the failure
  // reason.
  return system_.copyBufferQueue(stream, &status);
}

cmio::Status CmioCameraDeviceSystem::startStream(cmio::ObjectID device, cmio::ObjectID stream) {
  return system_.startStream(device, stream);
}

cmio::Status CmioCameraDeviceSystem::stopStream(cmio::ObjectID device, cmio::ObjectID stream) {
  return system_.stopStream(device, stream);
}

std::shared_ptr<CameraDeviceSystem::Reader> CmioCameraDeviceSystem::openReader(
    cmio::ObjectID device, cmio::ObjectID stream,
    std::function<void(media::SampleBufferPtr)> handler, dispatch::QueuePtr queue,
    cmio::Status& status) {
  // Read in the format the stream's readers use now: a reader that chose another would change
  // it for every one of them.
  std::int64_t format = 0;
  // If the property read fails, `status` already holds the registry's reason and no reader is
  // opened.
  if (auto values =
          system_.properties(stream, {cmio::Property::streamActiveFormatIndex}, &status)) {
    // A read that succeeds but holds no integer for the index falls back to format 0.
    format = cmio::integerValue(*values, cmio::Property::streamActiveFormatIndex).value_or(0);
  } else {
    return nullptr;
  }
  auto reader = system_.openReader(device, stream, static_cast<int>(format), std::move(handler),
                                   std::move(queue), &status);
  if (!reader) return nullptr;
  // Only a reader that actually opened gets wrapped; a null one returned null above, keeping
  // `status` as the registry set it.
  return std::make_shared<CmioReader>(std::move(reader));
}

}  // namespace orvanta
