// The client side of the camera device system, for the app (which writes pictures into a
// device's sink stream) and for programs that read a device's source stream.
//
// A DeviceSystem is this process's view of the registry: one connection per published device,
// made when the devices are listed and kept until the device goes away (the extension ends or
// restarts: its object ids then change). The extension hangs up on a connection that makes no
// request within a few seconds; the next listing connects again, to the same object ids. Every
// DeviceSystem is a client of its own; the extension counts a client whose connection closes as
// stopping every stream it started. A sink stream takes one client at a time: another client's
// start is answered with Status::notPermitted until the first stops it or disconnects.
//
// All operations may be called from any thread. Operations that ask the extension wait for its
// answer (at most a few seconds).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/types.h"
#include "platform/cmio/wire.h"
#include "platform/dispatch.h"
#include "platform/media/core_media.h"

namespace orvanta::cmio {

class ClientConnection;

struct DeviceDescription {
  ObjectID object = 0;
  std::string uid;
  std::string name;
  std::vector<wire::StreamInfo> streams;  // in the device's order
};

// A sink stream's buffer queue. Pictures wait here until the extension asks for them; a full
// queue refuses the new one. Only samples holding a 'BGRA' pixel buffer are taken.
class SinkStreamQueue final : public media::SinkQueue {
 public:
  SinkStreamQueue(std::weak_ptr<ClientConnection> connection, ObjectID stream, int capacity);
  int capacity() const override { return capacity_; }
  int count() const override;
  // False when the queue is full, the sample holds no picture, or the device is gone.
  bool enqueue(media::SampleBufferPtr sample) override;

  ObjectID stream() const { return stream_; }
  // The extension's newest word on which buffer it put out (sequence number, host time).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> lastScheduledOutput() const;

 private:
  std::weak_ptr<ClientConnection> connection_;
  ObjectID stream_;
  int capacity_;
};

// Pictures of a source stream, as one reader receives them.
class StreamReader {
 public:
  // Called with every picture (a sample holding a read-only 'BGRA' pixel buffer, stamped with
  // the extension's host time). The picture goes back to the extension when the last reference
  // to the sample or its pixel buffer goes; a reader that keeps too many loses frames.
  using Handler = std::function<void(media::SampleBufferPtr sample)>;

  ~StreamReader();
  // Stops delivering and, when it is this client's last reader of the stream, stops the stream.
  Status stop();
  bool isConnected() const;
  ObjectID stream() const { return stream_; }

  struct Slot;

 private:
  friend class DeviceSystem;
  StreamReader() = default;
  std::weak_ptr<ClientConnection> connection_;
  ObjectID stream_ = 0;
  std::shared_ptr<Slot> slot_;
  std::mutex mutex_;
  bool stopped_ = false;
};

class DeviceSystem {
 public:
  // registry: the folder to look in; empty means registryDirectory().
  explicit DeviceSystem(std::filesystem::path registry = {});
  ~DeviceSystem();
  DeviceSystem(const DeviceSystem&) = delete;
  DeviceSystem& operator=(const DeviceSystem&) = delete;

  // The devices published now, connecting to new ones and forgetting gone ones.
  std::vector<ObjectID> deviceIDs();
  std::optional<DeviceDescription> device(ObjectID device) const;
  std::optional<std::string> deviceUID(ObjectID device) const;
  // The device's streams in its order; empty for an unknown device.
  std::vector<ObjectID> streamIDs(ObjectID device) const;
  std::optional<wire::StreamInfo> stream(ObjectID stream) const;

  std::optional<PropertyState> properties(ObjectID object, const PropertySet& keys,
                                          Status* status = nullptr);
  Status setProperties(ObjectID object, const PropertyState& values);

  // The sink stream's buffer queue (the same one for every call on one device connection). Its
  // capacity is the stream's sink buffer queue size.
  std::shared_ptr<SinkStreamQueue> copyBufferQueue(ObjectID stream, Status* status = nullptr);
  Status startStream(ObjectID device, ObjectID stream);
  Status stopStream(ObjectID device, ObjectID stream);

  // Chooses the format (the stream's active format index, shared by every reader of the
  // device), starts the stream and delivers its pictures to `handler`: on `queue` when given,
  // else on the connection's receiving thread (keep it short there).
  std::shared_ptr<StreamReader> openReader(ObjectID device, ObjectID stream, int formatIndex,
                                           StreamReader::Handler handler,
                                           dispatch::QueuePtr queue = nullptr,
                                           Status* status = nullptr);

 private:
  std::shared_ptr<ClientConnection> connectionFor(ObjectID object) const;

  std::filesystem::path registry_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ClientConnection>> connections_;  // by socket path
};

}  // namespace orvanta::cmio
