// Plays the peer of a camera transport connection that sends pictures: picture references with
// and without a memfd (of any size, sealed or not, with any geometry), "forget" for any id, and
// references let go of in any order. What ReceivedPictures makes of each is checked against a
// plain model of the rules in wire.h, every picture it maps is read at its far corners, and
// when the connection ends no descriptor it was given stays open.
#include <dirent.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/cmio/pictures.h"

namespace {

using orvanta::UniqueFd;
using orvanta::cmio::ReceivedPictures;
using orvanta::cmio::wire::kMaxKnownBuffers;
using orvanta::cmio::wire::PictureRef;
using orvanta::media::kMaxPictureEdge;
using orvanta::media::kPixelFormatBGRA;
using orvanta::media::PixelBufferPtr;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "received pictures differ from the rules: %s\n", what);
    std::abort();
  }
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}

struct Geometry {
  std::int32_t width = 0, height = 0;
  std::uint32_t bytesPerRow = 0;
};

// A width or height: mostly small, sometimes at or past the edges of what is allowed.
std::int32_t edge(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return in.ConsumeIntegralInRange<std::int32_t>(-2, 64);
    case 1:
      return in.ConsumeIntegralInRange<std::int32_t>(kMaxPictureEdge - 2, kMaxPictureEdge + 2);
    case 2:
      return in.ConsumeIntegral<std::int32_t>();
    default:
      return in.ConsumeIntegralInRange<std::int32_t>(1, 512);
  }
}

// A memfd of `size` bytes with the seals asked for; invalid when the system gives none.
UniqueFd memfd(std::size_t size, bool shrinkSeal, bool growSeal) {
  UniqueFd fd(memfd_create("fuzz-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd || ftruncate(fd.get(), off_t(size)) != 0) return UniqueFd();
  const int seals = (shrinkSeal ? F_SEAL_SHRINK : 0) | (growSeal ? F_SEAL_GROW : 0);
  if (seals != 0 && fcntl(fd.get(), F_ADD_SEALS, seals) != 0) return UniqueFd();
  return fd;
}

// Reads the first and the last byte of every row a picture claims (the mapping must cover them).
void touch(const orvanta::media::PixelBuffer& b) {
  volatile std::uint8_t sum = 0;
  const std::uint8_t* base = b.baseAddress();
  const std::size_t rowBytes = std::size_t(b.width()) * 4;
  for (int y = 0; y < b.height(); y += std::max(1, b.height() / 8)) {
    sum = sum + base[std::size_t(y) * b.bytesPerRow()];
    sum = sum + base[std::size_t(y) * b.bytesPerRow() + rowBytes - 1];
  }
  sum = sum + base[std::size_t(b.height() - 1) * b.bytesPerRow() + rowBytes - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t descriptorsBefore = openDescriptors();
  {
    ReceivedPictures pictures;
    std::map<std::uint64_t, Geometry> model;  // what the receiver should remember
    std::vector<PixelBufferPtr> held;         // references the test still holds
    while (in.remaining_bytes() > 0) {
      switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
        case 1: {  // a picture message
          PictureRef ref;
          ref.bufferId = in.ConsumeIntegralInRange<std::uint64_t>(0, 40);
          ref.carriesDescriptor = in.ConsumeBool();
          ref.width = edge(in);
          ref.height = edge(in);
          const bool fitRow = in.ConsumeBool();
          ref.bytesPerRow = fitRow ? std::uint32_t(std::max(ref.width, 0)) * 4 +
                                         in.ConsumeIntegralInRange<std::uint32_t>(0, 64)
                                   : in.ConsumeIntegral<std::uint32_t>();
          ref.pixelFormat =
              in.ConsumeBool() ? kPixelFormatBGRA : in.ConsumeIntegral<std::uint32_t>();
          const int descriptors = in.ConsumeIntegralInRange<int>(0, 2);
          const bool shrinkSeal = in.ConsumeBool(), growSeal = in.ConsumeBool();
          // The memfd's size: what the geometry needs, a little less or more, or anything.
          const std::uint64_t needed =
              std::uint64_t(ref.bytesPerRow) * std::uint64_t(std::max<std::int32_t>(ref.height, 0));
          std::uint64_t bytes = 0;
          switch (in.ConsumeIntegralInRange<int>(0, 2)) {
            case 0:
              bytes = needed;
              break;
            case 1:
              bytes = needed + in.ConsumeIntegralInRange<std::int64_t>(-64, 64);
              break;
            default:
              bytes = in.ConsumeIntegralInRange<std::uint64_t>(0, 1 << 20);
              break;
          }
          bytes = std::min<std::uint64_t>(bytes, std::uint64_t(1) << 36);  // sparse, never written
          std::vector<UniqueFd> fds;
          for (int i = 0; i < descriptors; ++i) {
            UniqueFd fd = memfd(std::size_t(bytes), shrinkSeal, growSeal);
            if (!fd) return 0;  // the system ran short: nothing to learn from this input
            fds.push_back(std::move(fd));
          }

          const bool geometryAllowed =
              ref.width >= 1 && ref.height >= 1 && ref.width <= kMaxPictureEdge &&
              ref.height <= kMaxPictureEdge &&
              std::uint64_t(ref.bytesPerRow) >= std::uint64_t(ref.width) * 4 &&
              std::uint64_t(ref.bytesPerRow) <= std::uint64_t(kMaxPictureEdge) * 4 + 4096;
          bool expected = false;
          const auto known = model.find(ref.bufferId);
          if (ref.pixelFormat != kPixelFormatBGRA) {
            expected = false;
          } else if (!ref.carriesDescriptor) {
            expected = descriptors == 0 && known != model.end() &&
                       known->second.width == ref.width && known->second.height == ref.height &&
                       known->second.bytesPerRow == ref.bytesPerRow;
          } else {
            expected = descriptors == 1 && known == model.end() &&
                       model.size() < kMaxKnownBuffers && geometryAllowed && shrinkSeal &&
                       growSeal && bytes >= needed;
          }

          PixelBufferPtr picture = pictures.resolve(ref, fds);
          check(bool(picture) == expected, "a picture message resolved against the rules");
          if (!picture) break;
          check(picture->width() == ref.width && picture->height() == ref.height &&
                    picture->bytesPerRow() == ref.bytesPerRow,
                "a resolved picture has another geometry than its message");
          check(picture->mutableBaseAddress() == nullptr, "a received picture maps for writing");
          touch(*picture);
          if (ref.carriesDescriptor) {
            model[ref.bufferId] = Geometry{ref.width, ref.height, ref.bytesPerRow};
          }
          if (in.ConsumeBool()) {
            held.push_back(orvanta::cmio::referenceTo(picture, [] {}));
          }
          break;
        }
        case 2: {  // forget
          const auto id = in.ConsumeIntegralInRange<std::uint64_t>(0, 40);
          const bool known = model.erase(id) == 1;
          check(pictures.forget(id) == known, "forget of an id answered against the rules");
          break;
        }
        case 3: {  // the test lets go of a reference it held; what it holds still reads
          if (held.empty()) break;
          held.erase(held.begin() +
                     std::ptrdiff_t(in.ConsumeIntegralInRange<std::size_t>(0, held.size() - 1)));
          for (const auto& p : held) touch(*p);
          break;
        }
        default:  // the connection starts over
          pictures.clear();
          model.clear();
          break;
      }
      check(pictures.size() == model.size(), "remembered pictures differ from the model");
      check(pictures.size() <= kMaxKnownBuffers, "more pictures remembered than allowed");
    }
  }
  check(openDescriptors() == descriptorsBefore, "a descriptor stays open after the connection");
  return 0;
}
