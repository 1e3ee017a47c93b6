// The phone peer's synthetic camera picture: a moving gradient and a bouncing square, tinted
// by the camera in use, with the effects drawn plainly (a mosaic square for the face blur, a
// round face for the avatar) and mirrored on request; the frame stamp sits on top, unmirrored.
#pragma once

#include <cstdint>

#include "phone/frame_stamp.h"

namespace orvanta::phone {

struct PictureStyle {
  bool frontCamera = false;
  bool mirrored = false;
  bool faceBlur = false;
  int blurStrength = 1;  // 0 light, 1 medium, 2 strong
  bool avatar = false;
};

// Planes of a 4:2:0 picture (chroma at half width and height, rounded up).
struct PicturePlanes {
  std::uint8_t* y = nullptr;
  std::uint8_t* cb = nullptr;
  std::uint8_t* cr = nullptr;
  int yStride = 0;
  int chromaStride = 0;
  int width = 0;
  int height = 0;
};

void drawPicture(const PicturePlanes& planes, const FrameStamp& stamp, const PictureStyle& style);

}  // namespace orvanta::phone
