// Letterbox scaling: the whole picture, scaled without distortion to fit inside the frame,
// centred, on opaque black bars.
#pragma once

#include "platform/media/core_media.h"

namespace orvanta {

// Where the picture lands in the frame, in whole pixels. The scale is the smaller of the two
// edge ratios; the drawn size is the source size times it, rounded to the nearest pixel (halves
// away from zero) and kept within 1 and the frame's size; the offset is half the spare room,
// rounded down, so an odd spare row or column goes to the bottom or right bar.
struct FitRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const FitRect&, const FitRect&) = default;
};
FitRect letterboxRect(int sourceWidth, int sourceHeight, int frameWidth, int frameHeight);

// Writes every pixel of `frame`: bars opaque black (0, 0, 0, 255), the picture scaled
// bilinearly (libyuv) with its alpha made opaque. The source is read as 4-byte pixels in blue,
// green, red, ignored order. False when either buffer has no memory or a size of 0, or the
// frame is not writable.
bool letterboxInto(const media::PixelBuffer& source, media::PixelBuffer& frame);
// The same into plain memory of frameWidth x frameHeight 4-byte pixels, `stride` bytes a row.
bool letterboxInto(const media::PixelBuffer& source, std::uint8_t* frame, int stride,
                   int frameWidth, int frameHeight);

// Every pixel of `frame` opaque black (0, 0, 0, 255). Programs that read the camera in BGRA and
// honour its alpha would show all-zero pixels as transparent. False when the frame has no
// memory or is not writable.
bool fillOpaqueBlack(media::PixelBuffer& frame);
// Whether every pixel's fourth byte is 255, so the picture can go to the camera's readers as it
// is. False for a picture without memory.
bool isOpaque(const media::PixelBuffer& picture);

}  // namespace orvanta
