// Letterbox fit: geometry for every output format, bars exactly opaque black, the picture
// centred and the right way up, flat colours kept.
#include "extension/fit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "extension/formats.h"

using namespace orvanta;

namespace {

struct Colour {
  std::uint8_t b, g, r;
};

// A picture whose quadrants have four colours; its fourth bytes are 0 (not alpha).
media::PixelBufferPtr quadrants(int w, int h, Colour tl, Colour tr, Colour bl, Colour br) {
  auto p = media::PixelBuffer::create(w, h);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = p->mutableBaseAddress() + std::size_t(y) * p->bytesPerRow();
    for (int x = 0; x < w; ++x) {
      const Colour& c = y < h / 2 ? (x < w / 2 ? tl : tr) : (x < w / 2 ? bl : br);
      row[x * 4 + 0] = c.b;
      row[x * 4 + 1] = c.g;
      row[x * 4 + 2] = c.r;
      row[x * 4 + 3] = 0;
    }
  }
  return p;
}

const std::uint8_t* pixel(const media::PixelBuffer& p, int x, int y) {
  return p.baseAddress() + std::size_t(y) * p.bytesPerRow() + std::size_t(x) * 4;
}

bool near(const std::uint8_t* px, Colour c, int tolerance) {
  return std::abs(px[0] - c.b) <= tolerance && std::abs(px[1] - c.g) <= tolerance &&
         std::abs(px[2] - c.r) <= tolerance && px[3] == 255;
}

TEST(LetterboxRect, WorkedSizes) {
  struct Case {
    int sw, sh, fw, fh;
    FitRect expected;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 720, {0, 0, 1280, 720}},  // fills the frame
      {1280, 720, 720, 1280, {0, 437, 720, 405}},  // bars of 437.5: 437 above, 438 below
      {1280, 720, 720, 720, {0, 157, 720, 405}},   // bars of 157.5
      {720, 1280, 1280, 720, {437, 0, 405, 720}},  // bars left and right
      {640, 480, 960, 720, {0, 0, 960, 720}},      // enlarged to fill
      {480, 640, 960, 720, {210, 0, 540, 720}},   {1, 1, 720, 960, {0, 120, 720, 720}},
      {4096, 1, 720, 720, {0, 359, 720, 1}},  // never thinner than a pixel
  };
  for (const auto& c : cases) {
    EXPECT_EQ(letterboxRect(c.sw, c.sh, c.fw, c.fh), c.expected)
        << c.sw << "x" << c.sh << " into " << c.fw << "x" << c.fh;
  }
  EXPECT_EQ(letterboxRect(0, 720, 1280, 720), FitRect{});
  EXPECT_EQ(letterboxRect(1280, 0, 1280, 720), FitRect{});
}

// Every phone picture size into every output format.
TEST(LetterboxFit, EveryFormatKeepsThePictureWholeCentredAndOnBlack) {
  const std::pair<int, int> sources[] = {{1920, 1080}, {1280, 720},  {640, 360},  {960, 540},
                                         {720, 1280},  {1080, 1920}, {480, 640},  {640, 480},
                                         {720, 720},   {1440, 1080}, {3840, 2160}};
  const Colour tl{200, 30, 10}, tr{20, 220, 40}, bl{60, 50, 240}, br{250, 250, 250};
  const Colour black{0, 0, 0};
  for (const auto& [sw, sh] : sources) {
    auto source = quadrants(sw, sh, tl, tr, bl, br);
    for (const auto& format : camOutputFormats) {
      SCOPED_TRACE(testing::Message()
                   << sw << "x" << sh << " into " << format.width << "x" << format.height);
      auto frame = media::PixelBuffer::create(format.width, format.height);
      std::memset(frame->mutableBaseAddress(), 0x55, frame->dataSize());  // old contents
      ASSERT_TRUE(letterboxInto(*source, *frame));
      const FitRect r = letterboxRect(sw, sh, format.width, format.height);

      // The whole picture fits, one edge fills the frame, the aspect is kept to a pixel.
      EXPECT_TRUE(r.width == format.width || r.height == format.height);
      EXPECT_LE(std::abs(std::int64_t(r.width) * sh - std::int64_t(r.height) * sw),
                std::int64_t(std::max(sw, sh)));
      // Centred: opposite bars differ by at most one pixel.
      EXPECT_LE(std::abs((format.width - r.x - r.width) - r.x), 1);
      EXPECT_LE(std::abs((format.height - r.y - r.height) - r.y), 1);

      // Every pixel outside is opaque black; every pixel inside is opaque.
      std::size_t wrongBars = 0, transparent = 0;
      for (int y = 0; y < format.height; ++y) {
        for (int x = 0; x < format.width; ++x) {
          const std::uint8_t* px = pixel(*frame, x, y);
          bool inside = x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
          if (!inside && !near(px, black, 0)) ++wrongBars;
          if (inside && px[3] != 255) ++transparent;
        }
      }
      EXPECT_EQ(wrongBars, 0u);
      EXPECT_EQ(transparent, 0u);

      // The quadrants land where they belong (right way up, not mirrored), colours kept.
      const int qx = r.width / 4, qy = r.height / 4;
      EXPECT_TRUE(near(pixel(*frame, r.x + qx, r.y + qy), tl, 2));
      EXPECT_TRUE(near(pixel(*frame, r.x + 3 * qx, r.y + qy), tr, 2));
      EXPECT_TRUE(near(pixel(*frame, r.x + qx, r.y + 3 * qy), bl, 2));
      EXPECT_TRUE(near(pixel(*frame, r.x + 3 * qx, r.y + 3 * qy), br, 2));
      // The picture reaches its rectangle's edges: corners carry the corner colours.
      EXPECT_TRUE(near(pixel(*frame, r.x, r.y), tl, 2));
      EXPECT_TRUE(near(pixel(*frame, r.x + r.width - 1, r.y + r.height - 1), br, 2));
    }
  }
}

TEST(LetterboxFit, RefusesWhatItCannotWriteInto) {
  auto source = media::PixelBuffer::create(64, 64);
  auto frame = media::PixelBuffer::create(32, 32);
  auto readOnly = media::PixelBuffer::adopt(dup(frame->fd()), 32, 32, frame->bytesPerRow(), false);
  ASSERT_TRUE(readOnly);
  EXPECT_FALSE(letterboxInto(*source, *readOnly));
  EXPECT_TRUE(letterboxInto(*source, *frame));
}

// Whether a picture may go to readers as it is: every pixel's alpha is 255; the bytes that pad a
// row (a 30-pixel row is 120 bytes in 128) do not count.
TEST(LetterboxFit, OpaqueMeansEveryPixelsAlpha) {
  struct Case {
    const char* what;
    int x, y;            // the one pixel that is changed; -1: none
    std::uint8_t alpha;  // its alpha
    bool opaque;
  };
  const Case cases[] = {
      {"every alpha 255", -1, -1, 0, true},
      {"the last pixel's alpha 254", 29, 19, 254, false},
      {"the first pixel's alpha 0", 0, 0, 0, false},
      {"a pixel in the middle half transparent", 15, 10, 128, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = media::PixelBuffer::create(30, 20);
    ASSERT_GT(p->bytesPerRow(), 4u * 30u) << "the rows are padded, with zeros";
    ASSERT_TRUE(fillOpaqueBlack(*p));
    if (c.x >= 0)
      p->mutableBaseAddress()[std::size_t(c.y) * p->bytesPerRow() + 4 * c.x + 3] = c.alpha;
    EXPECT_EQ(isOpaque(*p), c.opaque);
  }
  auto p = media::PixelBuffer::create(30, 20);
  EXPECT_FALSE(isOpaque(*p)) << "a new picture is all zero";
  ASSERT_TRUE(fillOpaqueBlack(*p));
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 30; ++x) {
      const std::uint8_t* px = pixel(*p, x, y);
      ASSERT_TRUE(px[0] == 0 && px[1] == 0 && px[2] == 0 && px[3] == 255) << x << "," << y;
    }
  }
}

}  // namespace
