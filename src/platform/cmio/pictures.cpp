/*
 * Carries out the picture book-keeping of one connection. SentPictures decides, for each picture
 * sent, whether the descriptor must go with it and which remembered id must be forgotten first to
 * make room, and it keeps one pointer for every reference the peer holds. ReceivedPictures maps a
 * peer's descriptor once and afterwards finds the mapping by the peer's id. referenceTo and
 * receivedSample wrap a mapping so that letting go of a sample runs a callback. sendPicture in the
 * header calls plan, then forgotten, then sent, in that order.
 */
#include "platform/cmio/pictures.h"

#include <algorithm>

namespace orvanta::cmio {

// An id already in lru_ returns the empty Plan: no descriptor and no forget, only the reference.
// Otherwise the descriptor goes along, and once kMaxKnownBuffers ids are remembered, the loop
// picks the least recently sent id that the peer no longer holds (absent from entries_). If the
// oldest id is still held, the next oldest unheld one is chosen; if every remembered id is held,
// there is no plan.
std::optional<SentPictures::Plan> SentPictures::plan(const media::PixelBuffer& buffer) const {
  Plan p;
  if (std::find(lru_.begin(), lru_.end(), buffer.id()) != lru_.end()) return p;
  p.sendDescriptor = true;
  if (lru_.size() < wire::kMaxKnownBuffers) return p;
  for (std::uint64_t id : lru_) {
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      p.forget = id;
      return p;
    }
  }
  return std::nullopt;
}

// Only lru_ changes: plan picks an id to forget only when it has no entry, so entries_ has nothing
// to drop.
void SentPictures::forgotten(std::uint64_t id) { lru_.remove(id); }

// Moving the id to the back keeps lru_ ordered by last send, which plan relies on. Each call adds
// a reference, so a buffer sent twice needs two releases before its id can be forgotten.
void SentPictures::sent(const media::PixelBufferPtr& buffer) {
  std::uint64_t id = buffer->id();
  lru_.remove(id);
  lru_.push_back(id);
  entries_[id].references.push_back(buffer);
  ++held_;
}

// Once the last reference is gone the entry is erased, which makes the id a candidate for plan's
// forget. held_ changes only when a reference was actually held.
bool SentPictures::release(std::uint64_t id, media::PixelBufferPtr& dropped) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  --held_;
  dropped = std::move(it->second.references.back());
  it->second.references.pop_back();
  if (it->second.references.empty()) entries_.erase(it);
  return true;
}

// The pointers are moved out, so the buffers are destroyed by the caller and not inside this
// object.
std::vector<media::PixelBufferPtr> SentPictures::clear() {
  std::vector<media::PixelBufferPtr> buffers;
  for (auto& [id, e] : entries_) {
    for (auto& b : e.references) buffers.push_back(std::move(b));
  }
  lru_.clear();
  entries_.clear();
  held_ = 0;
  return buffers;
}

// A reference without a descriptor must bring no descriptors and name a mapped id of the same
// geometry. A reference with one must bring exactly one, for an id not yet known, while the cache
// has room. Any other picture format is refused.
media::PixelBufferPtr ReceivedPictures::resolve(const wire::PictureRef& ref,
                                                std::vector<UniqueFd>& fds) {
  if (ref.pixelFormat != media::kPixelFormatBGRA) return nullptr;
  if (!ref.carriesDescriptor) {
    if (!fds.empty()) return nullptr;
    auto it = cache_.find(ref.bufferId);
    if (it == cache_.end()) return nullptr;
    const auto& b = *it->second;
    if (b.width() != ref.width || b.height() != ref.height ||
        b.bytesPerRow() != std::size_t(ref.bytesPerRow)) {
      return nullptr;
    }
    return it->second;
  }
  if (fds.size() != 1 || cache_.count(ref.bufferId) != 0 ||
      cache_.size() >= wire::kMaxKnownBuffers) {
    return nullptr;
  }
  auto mapped = media::PixelBuffer::adopt(fds.front().release(), ref.width, ref.height,
                                          ref.bytesPerRow, /*writable=*/false);
  // Emptied after the descriptor was handed on, so the caller's vector holds nothing whether or
  // not the mapping worked.
  fds.clear();
  if (!mapped) return nullptr;
  cache_[ref.bufferId] = mapped;
  return mapped;
}

bool ReceivedPictures::forget(std::uint64_t id) { return cache_.erase(id) == 1; }

// The returned pointer points at the mapping but never deletes it: its deleter owns a copy of
// `mapped`, so the mapping lives until that copy goes, and the deleter runs onRelease first.
media::PixelBufferPtr referenceTo(media::PixelBufferPtr mapped, std::function<void()> onRelease) {
  media::PixelBuffer* raw = mapped.get();
  return media::PixelBufferPtr(
      raw, [mapped = std::move(mapped), onRelease = std::move(onRelease)](media::PixelBuffer*) {
        if (onRelease) onRelease();
      });
}

wire::PictureRef pictureRef(const media::PixelBuffer& buffer, bool withDescriptor) {
  wire::PictureRef p;
  p.bufferId = buffer.id();
  p.carriesDescriptor = withDescriptor;
  p.width = buffer.width();
  p.height = buffer.height();
  // Narrowed to the 32 bits of the message field.
  p.bytesPerRow = std::uint32_t(buffer.bytesPerRow());
  p.pixelFormat = buffer.pixelFormat();
  return p;
}

media::SampleBufferPtr receivedSample(media::PixelBufferPtr mapped, const wire::PictureRef& picture,
                                      media::MediaTime presentationTime, media::MediaTime duration,
                                      std::function<void()> onRelease) {
  auto sample = std::make_shared<media::SampleBuffer>();
  // The format comes from the message's fields, not from the mapping.
  sample->format =
      media::VideoFormat::forPixels(picture.width, picture.height, picture.pixelFormat);
  sample->data = referenceTo(std::move(mapped), std::move(onRelease));
  sample->presentationTime = presentationTime;
  sample->duration = duration;
  return sample;
}

}  // namespace orvanta::cmio
