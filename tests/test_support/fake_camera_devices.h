// A camera device system held in memory, for the virtual camera manager and the consumer
// self-test: devices with streams that the test adds, removes and replaces; sink queues in
// memory (the test dequeues what the app wrote); readers that receive the pictures the test
// delivers. Counts what the app asks. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/camera/camera_device_system.h"
#include "test_support/memory_sink_queue.h"

namespace orvanta::test {

// One mutex guards all state. Every CameraDeviceSystem call takes it, and the test's accessors
// return copies under it, so a test can read them while the app calls in from other threads.
class FakeCameraDeviceSystem final : public CameraDeviceSystem {
 public:
  struct Stream {
    cmio::ObjectID id = 0;
    cmio::StreamDirection direction = cmio::StreamDirection::source;
  };
  // A status field other than ok makes the matching call fail with that status for this device
  // only.
  struct Device {
    cmio::ObjectID id = 0;
    std::optional<std::string> uid;  // nothing: the identifier cannot be read
    std::string name;
    std::vector<Stream> streams;
    // This is used only when a sink stream's queue is first created; changing it later leaves an
    // existing queue as it is.
    int sinkCapacity = 3;
    cmio::Status copyStatus = cmio::Status::ok;
    cmio::Status startStatus = cmio::Status::ok;
    cmio::Status readerStatus = cmio::Status::ok;
  };

  // A device like the extension's: a source stream, then the sink stream.
  static Device camera(cmio::ObjectID id, std::string uid, int sinkCapacity = 3) {
    Device d;
    d.id = id;
    d.uid = std::move(uid);
    d.name = "Orvanta Camera";
    // Stream IDs follow from the device ID: device 10 gets source 11 and sink 12. Devices whose
    // IDs differ by less than 3 therefore share stream IDs, and owner() then picks the one added
    // first.
    d.streams = {{id + 1, cmio::StreamDirection::source}, {id + 2, cmio::StreamDirection::sink}};
    d.sinkCapacity = sinkCapacity;
    return d;
  }

  // Duplicate IDs are not rejected; lookups find the first device added with that ID.
  void addDevice(Device device) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(device));
  }
  // Removes every device with that ID. Queues and readers made for its streams stay, so
  // sinkQueue() still returns the old queue.
  void removeDevice(cmio::ObjectID id) {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [id](const Device& d) { return d.id == id; });
  }

  // The queue handed out for a sink stream (the same one on every copy).
  std::shared_ptr<media::MemorySinkQueue> sinkQueue(cmio::ObjectID stream) {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(stream);
    return it == queues_.end() ? nullptr : it->second;
  }

  // The number of deviceIDs() calls so far.
  int listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
  }
  // Pairs of device and stream, in call order, for successful starts only.
  std::vector<std::pair<cmio::ObjectID, cmio::ObjectID>> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Every stopStream() call is recorded, including calls for unknown devices.
  std::vector<std::pair<cmio::ObjectID, cmio::ObjectID>> stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  // Starts running. stop() only clears the flag; the reader stays in readers_ for the test to
  // inspect.
  struct FakeReader final : Reader {
    cmio::ObjectID device = 0;
    cmio::ObjectID stream = 0;
    std::function<void(media::SampleBufferPtr)> handler;
    dispatch::QueuePtr queue;
    mutable std::mutex mutex;
    bool running = true;
    void stop() override {
      std::lock_guard lock(mutex);
      running = false;
    }
    bool isRunning() const override {
      std::lock_guard lock(mutex);
      return running;
    }
  };

  std::vector<std::shared_ptr<FakeReader>> readers() const {
    std::lock_guard lock(mutex_);
    return readers_;
  }
  // Hands `sample` to every running reader of `stream`, on its queue.
  void deliver(cmio::ObjectID stream, media::SampleBufferPtr sample) {
    // readers() copies the list under the lock, so mutex_ is not held while posting and a handler
    // that calls back into the system cannot deadlock.
    for (auto& r : readers()) {
      if (r->stream != stream || !r->isRunning()) continue;
      r->queue->async([r, sample] {
        // Checked again on the queue, because the app may stop the reader after the post but
        // before it runs.
        if (r->isRunning()) r->handler(sample);
      });
    }
  }

  // --- CameraDeviceSystem
  std::vector<cmio::ObjectID> deviceIDs() override {
    std::lock_guard lock(mutex_);
    // Counted even when there are no devices.
    ++listings_;
    std::vector<cmio::ObjectID> ids;
    for (const auto& d : devices_) ids.push_back(d.id);
    return ids;
  }
  std::optional<std::string> deviceUID(cmio::ObjectID device) override {
    std::lock_guard lock(mutex_);
    const Device* d = find(device);
    // Nothing both for an unknown device and for one whose identifier cannot be read.
    return d ? d->uid : std::nullopt;
  }
  std::optional<std::string> deviceName(cmio::ObjectID device) override {
    std::lock_guard lock(mutex_);
    const Device* d = find(device);
    return d ? std::optional<std::string>(d->name) : std::nullopt;
  }
  std::vector<cmio::ObjectID> streamIDs(cmio::ObjectID device) override {
    std::lock_guard lock(mutex_);
    std::vector<cmio::ObjectID> ids;
    if (const Device* d = find(device)) {
      for (const auto& s : d->streams) ids.push_back(s.id);
    }
    return ids;
  }
  // Only a stream ID is given, so the streams of every device are searched.
  std::optional<cmio::StreamDirection> streamDirection(cmio::ObjectID stream) override {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_) {
      for (const auto& s : d.streams) {
        if (s.id == stream) return s.direction;
      }
    }
    return std::nullopt;
  }
  std::shared_ptr<media::SinkQueue> copyBufferQueue(cmio::ObjectID stream,
                                                    cmio::Status& status) override {
    std::lock_guard lock(mutex_);
    // The device is found through the stream it owns; an unknown stream gives badObject.
    const Device* d = owner(stream);
    if (!d) {
      status = cmio::Status::badObject;
      return nullptr;
    }
    if (d->copyStatus != cmio::Status::ok) {
      status = d->copyStatus;
      return nullptr;
    }
    // The first copy creates the queue with the device's current capacity; later copies return
    // that same queue.
    auto& q = queues_[stream];
    if (!q) q = std::make_shared<media::MemorySinkQueue>(d->sinkCapacity);
    status = cmio::Status::ok;
    return q;
  }
  cmio::Status startStream(cmio::ObjectID device, cmio::ObjectID stream) override {
    std::lock_guard lock(mutex_);
    // Does not check that the stream belongs to the device.
    const Device* d = find(device);
    if (!d) return cmio::Status::badObject;
    if (d->startStatus != cmio::Status::ok) return d->startStatus;
    started_.emplace_back(device, stream);
    return cmio::Status::ok;
  }
  cmio::Status stopStream(cmio::ObjectID device, cmio::ObjectID stream) override {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so stops on removed devices still show up.
    stopped_.emplace_back(device, stream);
    return find(device) ? cmio::Status::ok : cmio::Status::badObject;
  }
  std::shared_ptr<Reader> openReader(cmio::ObjectID device, cmio::ObjectID stream,
                                     std::function<void(media::SampleBufferPtr)> handler,
                                     dispatch::QueuePtr queue, cmio::Status& status) override {
    std::lock_guard lock(mutex_);
    const Device* d = find(device);
    if (!d) {
      status = cmio::Status::badObject;
      return nullptr;
    }
    if (d->readerStatus != cmio::Status::ok) {
      status = d->readerStatus;
      return nullptr;
    }
    auto r = std::make_shared<FakeReader>();
    r->device = device;
    r->stream = stream;
    r->handler = std::move(handler);
    r->queue = std::move(queue);
    // Kept after it stops, so the test sees every reader ever opened.
    readers_.push_back(r);
    status = cmio::Status::ok;
    return r;
  }

 private:
  const Device* find(cmio::ObjectID id) const {
    for (const auto& d : devices_) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }
  const Device* owner(cmio::ObjectID stream) const {
    for (const auto& d : devices_) {
      for (const auto& s : d.streams) {
        if (s.id == stream) return &d;
      }
    }
    return nullptr;
  }

  mutable std::mutex mutex_;
  std::vector<Device> devices_;
  std::map<cmio::ObjectID, std::shared_ptr<media::MemorySinkQueue>> queues_;
  std::vector<std::shared_ptr<FakeReader>> readers_;
  int listings_ = 0;
  std::vector<std::pair<cmio::ObjectID, cmio::ObjectID>> started_;
  std::vector<std::pair<cmio::ObjectID, cmio::ObjectID>> stopped_;
};

}  // namespace orvanta::test
