// Book-keeping of the pictures that travel over one connection, one object per direction. Both
// ends of the transport use these; see wire.h for the rules they carry out. Not thread-safe: the
// connection's lock guards them.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/cmio/wire.h"
#include "platform/media/core_media.h"

namespace orvanta::cmio {

// Pictures this side has sent: which ids the peer remembers, and which references it holds.
class SentPictures {
 public:
  struct Plan {
    std::optional<std::uint64_t> forget;  // send "forget" for this id first
    bool sendDescriptor = false;          // the picture message carries the memfd
  };
  // How to send `buffer`; nothing when every remembered id is still held by the peer.
  std::optional<Plan> plan(const media::PixelBuffer& buffer) const;
  // The "forget" of a plan went out.
  void forgotten(std::uint64_t id);
  // The picture went out: the peer remembers its id and holds one more reference.
  void sent(const media::PixelBufferPtr& buffer);
  // The peer gave one reference back; false when it held none (a protocol error). The pointer
  // behind that reference moves to `dropped`: letting go of a buffer can run code that takes
  // other locks, so the caller drops it only after leaving its own.
  bool release(std::uint64_t id, media::PixelBufferPtr& dropped);
  // References the peer holds, all pictures together.
  std::size_t held() const { return held_; }
  std::size_t remembered() const { return lru_.size(); }
  // The peer is gone: every reference comes back at once; the buffers are handed out to be let
  // go of outside the caller's lock.
  std::vector<media::PixelBufferPtr> clear();

 private:
  struct Entry {
    // One pointer per reference the peer holds: the same buffer can reach the peer twice
    // through different references (a writer's picture sent again before it came back).
    std::vector<media::PixelBufferPtr> references;
  };
  std::list<std::uint64_t> lru_;                      // remembered ids, least recently sent first
  std::unordered_map<std::uint64_t, Entry> entries_;  // pictures the peer holds
  std::size_t held_ = 0;
};

// Pictures this side has received: the mappings of the peer's buffers by the peer's ids.
class ReceivedPictures {
 public:
  // The mapped picture a message refers to, taking the message's descriptors; nothing when the
  // reference breaks the rules (the caller drops the peer).
  media::PixelBufferPtr resolve(const wire::PictureRef& ref, std::vector<UniqueFd>& fds);
  // The peer will not use the id again; false when it was not known.
  bool forget(std::uint64_t id);
  std::size_t size() const { return cache_.size(); }
  void clear() { cache_.clear(); }

 private:
  std::unordered_map<std::uint64_t, media::PixelBufferPtr> cache_;
};

// One reference to a received picture: the mapping stays alive as long as the reference, and
// `onRelease` runs (once, on whatever thread lets go last) when it goes.
media::PixelBufferPtr referenceTo(media::PixelBufferPtr mapped, std::function<void()> onRelease);

// The picture fields of a message for `buffer`.
wire::PictureRef pictureRef(const media::PixelBuffer& buffer, bool withDescriptor);

enum class PictureSendResult {
  sent,
  allHeld,       // every remembered id is still held by the peer: nothing went out
  noDescriptor,  // the read-only descriptor could not be made: the picture did not go out
  wouldBlock,    // the socket was full (for the "forget" or the picture)
  failed,        // the socket failed
};

// Sends `message` (a sinkBuffer or a frame) for the picture `buffer`, the one way both ends
// send pictures: "forget" first where a remembered id must make room, the descriptor (a fresh
// read-only open) the first time the peer sees the id, and `sent` updated for what went out.
// `transmit(message, descriptor)` sends one packet (descriptor -1: none) and returns a
// wire::SendResult. With the connection's lock held.
template <class Message, class Transmit>
PictureSendResult sendPicture(SentPictures& sent, const media::PixelBufferPtr& buffer,
                              Message message, Transmit&& transmit) {
  const auto result = [](wire::SendResult r) {
    return r == wire::SendResult::wouldBlock ? PictureSendResult::wouldBlock
                                             : PictureSendResult::failed;
  };
  const auto plan = sent.plan(*buffer);
  if (!plan) return PictureSendResult::allHeld;
  if (plan->forget) {
    const wire::SendResult r = transmit(wire::Message(wire::Forget{*plan->forget}), -1);
    if (r != wire::SendResult::sent) return result(r);
    sent.forgotten(*plan->forget);
  }
  UniqueFd readOnly;
  if (plan->sendDescriptor) {
    readOnly = wire::reopenReadOnly(buffer->fd());
    if (!readOnly) return PictureSendResult::noDescriptor;
  }
  message.picture = pictureRef(*buffer, plan->sendDescriptor);
  const wire::SendResult r = transmit(wire::Message(std::move(message)), readOnly.get());
  if (r != wire::SendResult::sent) return result(r);
  sent.sent(buffer);
  return PictureSendResult::sent;
}

// The sample a received picture message makes, the one way both ends take pictures in: it
// holds one reference to `mapped` (what ReceivedPictures::resolve gave), and `onRelease` runs
// once the sample and everything that took the picture from it have let go. Call it after
// leaving the connection's lock.
media::SampleBufferPtr receivedSample(media::PixelBufferPtr mapped, const wire::PictureRef& picture,
                                      media::MediaTime presentationTime, media::MediaTime duration,
                                      std::function<void()> onRelease);

}  // namespace orvanta::cmio
