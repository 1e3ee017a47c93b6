// The cameras of the desktop's PipeWire: the nodes of media.class "Video/Source" that Linux
// programs list and open, and reading one of them as such a program does (a consumer stream).
// The system's logic sees only this interface; pipewire_camera_nodes.h is its PipeWire backend.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/media/core_media.h"

namespace orvanta::pipewire {

struct CameraNode {
  std::uint32_t id = 0;
  std::string name;         // node.name, what programs target
  std::string description;  // node.description, what programs show; node.name when it has none
  std::string serial;       // object.serial; empty when the daemon gives none
};

// One node being read; stop ends the reading for good (no picture is handed on after it returns).
class NodeCapture {
 public:
  virtual ~NodeCapture() = default;
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
};

class CameraNodes {
 public:
  virtual ~CameraNodes() = default;
  // The camera nodes listed now, in the daemon's order; nothing when no PipeWire daemon answers
  // (then programs cannot see any camera through PipeWire).
  virtual std::optional<std::vector<CameraNode>> list() = 0;
  // Reads `node` as a consumer asking for 32-bit BGRA: each picture, as a sample that holds its
  // own copy, goes to `onPicture` on `queue`. Null with the reason in `error` when the reading
  // cannot begin.
  virtual std::shared_ptr<NodeCapture> open(const CameraNode& node,
                                            std::function<void(media::SampleBufferPtr)> onPicture,
                                            dispatch::QueuePtr queue, std::string& error) = 0;
};

}  // namespace orvanta::pipewire
