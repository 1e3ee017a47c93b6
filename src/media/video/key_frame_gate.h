// After a compressed sample is lost, the samples that depend on it would decode into smeared
// pictures. A KeyFrameGate remembers a loss and refuses every sample that depends on others
// until the next key frame, which opens it again.
//
// Whoever drops compressed samples keeps one: the decoder for the samples it loses, the preview
// for the samples it turns away while not ready, the virtual camera for its own feed switch.
// Not thread-safe: keep it on the queue that makes the decisions.
#pragma once

#include "platform/media/core_media.h"

namespace orvanta {

class KeyFrameGate {
 public:
  // A compressed sample was dropped: wait for a key frame.
  void noteDropped() { waitingForKeyFrame_ = true; }

  // Whether `sample` may go on. While waiting, only a sample that depends on no other passes
  // (a sample that does not say counts as dependent), and it ends the wait.
  bool admit(const media::SampleBuffer& sample) {
    if (!waitingForKeyFrame_) return true;
    if (sample.dependsOnOthers.value_or(true)) return false;
    waitingForKeyFrame_ = false;
    return true;
  }

 private:
  bool waitingForKeyFrame_ = false;
};

}  // namespace orvanta
