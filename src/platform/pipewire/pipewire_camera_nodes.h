// The camera nodes of the PipeWire daemon this process reaches (XDG_RUNTIME_DIR or
// PIPEWIRE_RUNTIME_DIR, PIPEWIRE_REMOTE), through libpipewire.
//
// list() connects, asks the registry for its nodes and waits for the daemon's answer on the
// calling thread, at most `answerTimeout`. Each capture runs its own PipeWire loop thread; its
// pictures are copied out of PipeWire's buffers there and handed on through the given queue.
#pragma once

#include <chrono>
#include <memory>

#include "platform/pipewire/camera_nodes.h"

namespace orvanta::pipewire {

std::shared_ptr<CameraNodes> makePipeWireCameraNodes(
    std::chrono::milliseconds answerTimeout = std::chrono::milliseconds(2000));

}  // namespace orvanta::pipewire
