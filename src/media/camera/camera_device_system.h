// The camera devices as the app sees them: the few operations of the camera device system that
// the virtual camera manager and the consumer self-test use, behind an interface so that tests
// can stand in a device system of their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/client.h"
#include "platform/cmio/types.h"
#include "platform/dispatch.h"
#include "platform/media/core_media.h"

namespace orvanta {

class CameraDeviceSystem {
 public:
  // A running reader of a source stream; stop() ends the delivery (and the stream, when it is
  // the last reader).
  class Reader {
   public:
    virtual ~Reader() = default;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
  };

  virtual ~CameraDeviceSystem() = default;

  // The devices published now, in the system's order; empty on any error.
  virtual std::vector<cmio::ObjectID> deviceIDs() = 0;
  virtual std::optional<std::string> deviceUID(cmio::ObjectID device) = 0;
  virtual std::optional<std::string> deviceName(cmio::ObjectID device) = 0;
  // The device's streams in its order; empty on any error.
  virtual std::vector<cmio::ObjectID> streamIDs(cmio::ObjectID device) = 0;
  virtual std::optional<cmio::StreamDirection> streamDirection(cmio::ObjectID stream) = 0;

  // The sink stream's buffer queue; nothing, with the reason in `status`, on failure.
  virtual std::shared_ptr<media::SinkQueue> copyBufferQueue(cmio::ObjectID stream,
                                                            cmio::Status& status) = 0;
  virtual cmio::Status startStream(cmio::ObjectID device, cmio::ObjectID stream) = 0;
  virtual cmio::Status stopStream(cmio::ObjectID device, cmio::ObjectID stream) = 0;

  // Starts reading a source stream in the format its readers use now; `handler` runs on
  // `queue` with every picture.
  virtual std::shared_ptr<Reader> openReader(cmio::ObjectID device, cmio::ObjectID stream,
                                             std::function<void(media::SampleBufferPtr)> handler,
                                             dispatch::QueuePtr queue, cmio::Status& status) = 0;
};

// The device system of the camera registry (cmio::DeviceSystem).
class CmioCameraDeviceSystem final : public CameraDeviceSystem {
 public:
  // registry: the folder to look in; empty means the registry of this process.
  explicit CmioCameraDeviceSystem(std::filesystem::path registry = {});

  std::vector<cmio::ObjectID> deviceIDs() override;
  std::optional<std::string> deviceUID(cmio::ObjectID device) override;
  std::optional<std::string> deviceName(cmio::ObjectID device) override;
  std::vector<cmio::ObjectID> streamIDs(cmio::ObjectID device) override;
  std::optional<cmio::StreamDirection> streamDirection(cmio::ObjectID stream) override;
  std::shared_ptr<media::SinkQueue> copyBufferQueue(cmio::ObjectID stream,
                                                    cmio::Status& status) override;
  cmio::Status startStream(cmio::ObjectID device, cmio::ObjectID stream) override;
  cmio::Status stopStream(cmio::ObjectID device, cmio::ObjectID stream) override;
  std::shared_ptr<Reader> openReader(cmio::ObjectID device, cmio::ObjectID stream,
                                     std::function<void(media::SampleBufferPtr)> handler,
                                     dispatch::QueuePtr queue, cmio::Status& status) override;

 private:
  cmio::DeviceSystem system_;
};

// A status code for a log line: the code as a signed number.
std::string statusText(cmio::Status status);

}  // namespace orvanta
