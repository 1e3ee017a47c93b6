// Scaling BGRA pictures (libyuv).
#pragma once

#include "platform/media/core_media.h"

namespace orvanta::media {

// The size of a w x h picture scaled to fit inside a boxWidth x boxHeight box, aspect kept,
// rounded to whole pixels (at least 1 each way); 0 x 0 when either size is empty.
struct PictureSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};
PictureSize fittedSize(int width, int height, int boxWidth, int boxHeight);

// Writes `src` scaled to the whole of `dst` (any sizes; dst writable). False when dst is not
// writable.
bool scalePicture(const PixelBuffer& src, PixelBuffer& dst);

}  // namespace orvanta::media
