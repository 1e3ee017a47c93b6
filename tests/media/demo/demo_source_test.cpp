// The demo picture: sizes, what each region shows, the animations and the timer, read back from
// the delivered pixel buffers.
#include "media/demo/demo_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "test_support/manual_dispatcher.h"
#include "test_support/offscreen_gui.h"

using namespace orvanta;

namespace {

struct Rgb8 {
  int r = 0, g = 0, b = 0;
};

// Turns 0 to 1 fractions into 0 to 255 values by rounding, the way the source's colours are
// checked: 0.95 gives lround(242.25) = 242.
Rgb8 expected(double r, double g, double b) {
  return {int(std::lround(r * 255)), int(std::lround(g * 255)), int(std::lround(b * 255))};
}

// The pixel at (x, y) with y counted upwards from the bottom row, as the picture is drawn.
Rgb8 pixelAt(const media::PixelBuffer& picture, double x, double y) {
  // Clamping keeps a position that lands on the far edge, such as x == width, in the last column
  // instead of past the row.
  const int col = std::clamp(int(std::floor(x)), 0, picture.width() - 1);
  // Flips y so that 0 is the bottom row: on a 360 high picture, y = 108 (0.3 of the height) reads
  // row 359 - 108 = 251.
  const int row = std::clamp(picture.height() - 1 - int(std::floor(y)), 0, picture.height() - 1);
  // Rows are stepped by bytesPerRow, not width * 4, so any padding at a row's end is skipped; each
  // pixel is four bytes.
  const std::uint8_t* p =
      picture.baseAddress() + std::size_t(row) * picture.bytesPerRow() + std::size_t(col) * 4;
  // Bytes are stored blue, green, red, then alpha, matching the BGRA format the pool is checked
  // for, so they are reordered here.
  return {p[2], p[1], p[0]};
}

::testing::AssertionResult near(const Rgb8& actual, const Rgb8& want, int tolerance = 3) {
  // Each channel must be within the tolerance on its own; the default of 3 absorbs rounding
  // between the drawn colour and expected().
  if (std::abs(actual.r - want.r) <= tolerance && std::abs(actual.g - want.g) <= tolerance &&
      std::abs(actual.b - want.b) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "got (" << actual.r << ", " << actual.g << ", " << actual.b << ") want (" << want.r
         << ", " << want.g << ", " << want.b << ")";
}

// The bar colours from left to right, so index i is the bar whose centre lies at (i + 0.5) / 7 of
// the width.
const Rgb8 kBars[7] = {expected(0.95, 0.95, 0.95), expected(0.95, 0.90, 0.20),
                       expected(0.20, 0.85, 0.90), expected(0.25, 0.75, 0.35),
                       expected(0.85, 0.30, 0.75), expected(0.90, 0.25, 0.25),
                       expected(0.20, 0.35, 0.85)};
const Rgb8 kBackdrop = expected(0.1, 0.12, 0.22);
const Rgb8 kSkin = expected(0.98, 0.83, 0.69);
const Rgb8 kBanner = expected(0.06, 0.06, 0.1);
const Rgb8 kMarker = expected(0.98, 0.85, 0.24);
const Rgb8 kIconBlue = expected(0.23, 0.51, 0.96);
const Rgb8 kEye = expected(0.12, 0.12, 0.14);

// Time passes only when the test advances the manual dispatcher, so each tick and delivery happens
// at a known point; the callback counts deliveries and keeps only the newest sample.
class DemoSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = DemoSource::make(dispatcher_);
    source_->setOnSample([this](media::SampleBufferPtr sample) {
      ++delivered_;
      last_ = std::move(sample);  // keep one, so the pool never runs dry
    });
  }

  // Starts the source, when needed, and runs the clock until `count` more pictures arrived.
  media::PixelBufferPtr nextPicture() {
    const int before = delivered_;
    // Starting draws one picture without the clock moving: after runUntilIdle one picture has
    // already arrived, as the timer test shows.
    if (!source_->isRunning()) {
      source_->start();
      dispatcher_.runUntilIdle();
    }
    while (delivered_ == before) dispatcher_.advance(dispatch::seconds(1.0 / 15));
    return last_->imageBuffer();
  }

  // The picture of frame `index` (frames count from 0 and are never skipped here).
  media::PixelBufferPtr pictureOfFrame(std::int64_t index) {
    // frameIndex() is one past the last drawn frame, so looping until it exceeds `index` leaves
    // the picture of frame `index` last.
    media::PixelBufferPtr picture;
    while (source_->frameIndex() <= index) picture = nextPicture();
    return picture;
  }

  dispatch::ManualDispatcher dispatcher_;
  std::shared_ptr<DemoSource> source_;
  int delivered_ = 0;
  media::SampleBufferPtr last_;
};

// Frame 0 starts at 640x360. 16:9 at 1080 is capped to 1280x720, and 3:4 at 2160 keeps its short
// edge of 720, giving 720x960.
TEST(DemoSourceSize, FollowsAspectAndQualityWithTheShortEdgeCappedAt720) {
  struct Case {
    StreamAspect aspect;
    VideoQuality quality;
    FrameSize size;
  };
  const Case cases[] = {
      {StreamAspect::r16x9, VideoQuality::s1080, {1280, 720}},
      {StreamAspect::r9x16, VideoQuality::s360, {360, 640}},
      {StreamAspect::r4x3, VideoQuality::s540, {720, 540}},
      {StreamAspect::r3x4, VideoQuality::s2160, {720, 960}},
      {StreamAspect::r1x1, VideoQuality::s810, {720, 720}},
      {StreamAspect::r16x9, VideoQuality::s360, {640, 360}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DemoSource::frameSizeFor(c.aspect.rawValue(), c.quality.rawValue()), c.size)
        << int(c.aspect.rawValue()) << "/" << int(c.quality.rawValue());
  }
  // Bytes that name no case give the size a new source starts with.
  EXPECT_EQ(DemoSource::frameSizeFor(9, 200), (FrameSize{640, 360}));
}

// The same aspect and quality keep the pool object; a new size drops both pool and format until
// the next picture rebuilds them at 540x960.
TEST_F(DemoSourceTest, ANewSizeRebuildsThePoolAndTheSameSizeKeepsIt) {
  auto first = nextPicture();
  EXPECT_EQ(first->width(), 640);
  EXPECT_EQ(first->height(), 360);
  const auto pool = source_->pool();

  source_->configure(StreamAspect::r16x9, VideoQuality::s360);
  // Checks are made only after queued work has run, since configure's effect is read back through
  // the dispatcher here.
  dispatcher_.runUntilIdle();
  EXPECT_EQ(source_->pool(), pool);

  source_->configure(StreamAspect::r9x16, VideoQuality::s540);
  dispatcher_.runUntilIdle();
  EXPECT_EQ(source_->pool(), nullptr);
  EXPECT_EQ(source_->format(), nullptr);

  auto next = nextPicture();
  EXPECT_EQ(next->width(), 540);
  EXPECT_EQ(next->height(), 960);
  EXPECT_EQ(last_->format->width, 540);
  EXPECT_EQ(last_->format->height, 960);
  EXPECT_EQ(last_->format->pixelFormat, media::kPixelFormatBGRA);
}

TEST_F(DemoSourceTest, SamplesAreTimedOneFifteenthOfASecondOnTheHostClock) {
  const std::int64_t before = media::hostTimeNanos();
  nextPicture();
  ASSERT_TRUE(last_);
  EXPECT_EQ(last_->duration, media::MediaTime::make(1, 15));
  EXPECT_FALSE(last_->decodeTime.isValid());
  // Presentation time is compared in nanoseconds against host clock readings taken before and
  // after the picture, with 1 microsecond of slack for conversion.
  EXPECT_GE(last_->presentationTime.seconds() * 1e9, double(before) - 1e3);
  EXPECT_LE(last_->presentationTime.seconds() * 1e9, double(media::hostTimeNanos()) + 1e3);
}

TEST_F(DemoSourceTest, ShowsSevenBarsTheBannerAndTheBadge) {
  auto p = nextPicture();
  const double w = p->width(), h = p->height();
  for (int i = 0; i < 7; ++i) {
    EXPECT_TRUE(near(pixelAt(*p, (i + 0.5) * w / 7, 0.3 * h), kBars[i])) << "bar " << i;
  }
  // The banner is 0.14 of the height, 50.4 px at 360; points at 10% and 50% of it, 90% across,
  // stay clear of the frame 0 marker at the left.
  const double b = 0.14 * h;
  EXPECT_TRUE(near(pixelAt(*p, 0.9 * w, 0.1 * b), kBanner));
  EXPECT_TRUE(near(pixelAt(*p, 0.9 * w, 0.5 * b), kBanner));  // the marker is at the left

  // The icon's blue left of the camera body, in the top-left corner.
  const double plate = 0.13 * h, margin = 0.03 * h, icon = 0.68 * plate;
  // For a 360 high picture, plate = 46.8, margin = 10.8 and icon = 31.824, so the icon box starts
  // at x = 21.6, y = 309.888, centred in its plate.
  const double iconX = 2 * margin, iconY = h - margin - plate + (plate - icon) / 2;
  EXPECT_TRUE(near(pixelAt(*p, iconX + 0.08 * icon, iconY + 0.5 * icon), kIconBlue));
  // The camera body is white, the lens blue again.
  EXPECT_TRUE(near(pixelAt(*p, iconX + 0.25 * icon, iconY + 0.3 * icon), expected(1, 1, 1)));
  EXPECT_TRUE(near(pixelAt(*p, iconX + 0.5 * icon, iconY + 0.49 * icon), kIconBlue));

  // "Orvanta" is set in white after the icon.
  int whitish = 0;
  // Counts near-white pixels in a box three plates wide after the icon; more than 20 is taken as
  // the lettering being present.
  const double textX = iconX + icon + 0.28 * plate;
  for (double x = textX; x < textX + 3 * plate; x += 1) {
    for (double y = iconY; y < iconY + icon; y += 1) {
      const Rgb8 c = pixelAt(*p, x, y);
      if (c.r > 200 && c.g > 200 && c.b > 200) ++whitish;
    }
  }
  EXPECT_GT(whitish, 20);
}

TEST_F(DemoSourceTest, TheMarkerCrossesTheBannerOnceEvery60Frames) {
  for (std::int64_t frame : {0, 15, 30, 59, 60, 75}) {
    auto p = pictureOfFrame(frame);
    const double w = p->width(), h = p->height(), b = 0.14 * h;
    // The marker moves 1/60 of (w - 1.6b) each frame and starts over at frame 60. At 640x360, b =
    // 50.4, so frame 15 puts its left end at 139.84.
    const double x = (w - 1.6 * b) * (double(frame % 60) / 60.0);
    EXPECT_TRUE(near(pixelAt(*p, x + 0.8 * b, 0.5 * b), kMarker)) << "frame " << frame;
    EXPECT_TRUE(near(pixelAt(*p, x + 0.8 * b, 0.1 * b), kBanner)) << "frame " << frame;
    // Just past its right end the banner shows again (unless it wraps off the picture).
    if (x + 1.7 * b < w) {
      EXPECT_TRUE(near(pixelAt(*p, x + 1.7 * b, 0.5 * b), kBanner)) << "frame " << frame;
    }
  }
}

// The face box's lower-left corner is (0.3w, 0.42h); it is 0.4w wide with cells 0.4h / (0.8 *
// columns) high, and each strength sets its grid, from 9x7 for light down to 4x3 for strong.
TEST_F(DemoSourceTest, TheMosaicHasTheCellsOfEachStrengthShadedInTurn) {
  struct Case {
    BlurStrength strength;
    int columns;
    int rows;
  };
  const Case cases[] = {
      {BlurStrength::light, 9, 7}, {BlurStrength::medium, 6, 4}, {BlurStrength::strong, 4, 3}};
  source_->setFaceBlurOn(true);
  for (const Case& c : cases) {
    source_->setBlurStrength(c.strength);
    for (bool avatar : {false, true}) {
      source_->setAvatarOn(avatar);
      auto p = nextPicture();
      // frameIndex() has already moved past the delivered picture, so the frame it shows is one
      // less.
      const std::int64_t frame = source_->frameIndex() - 1;
      const double w = p->width(), h = p->height();
      const double x0 = 0.3 * w, y0 = 0.42 * h;
      const double cellW = 0.4 * w / c.columns, cellH = 0.4 * h / (0.8 * c.columns);
      for (int r = 0; r < c.rows; ++r) {
        for (int col = 0; col < c.columns; ++col) {
          const double cx = x0 + (col + 0.5) * cellW, cy = y0 + (r + 0.5) * cellH;
          Rgb8 base;
          if (avatar) {
            // With the avatar on, the expected base is the backdrop left of centre and skin from
            // the centre rightwards.
            base = cx < w / 2 ? kBackdrop : kSkin;
          } else {
            base = kBars[std::clamp(int(cx / (w / 7)), 0, 6)];
          }
          // Each cell's shade cycles with row, column and frame / 5: row 1, column 2, frame 7
          // gives 13 + 14 + 1 = 28, remainder 1, so factor 1.0.
          const double shade = (std::int64_t(r) * 13 + col * 7 + frame / 5) % 3 == 0   ? 0.75
                               : (std::int64_t(r) * 13 + col * 7 + frame / 5) % 3 == 1 ? 1.0
                                                                                       : 1.25;
          // A 1.25 shade can exceed 255 and is capped, as in the drawn picture.
          const Rgb8 want{std::min(255, int(std::lround(base.r * shade))),
                          std::min(255, int(std::lround(base.g * shade))),
                          std::min(255, int(std::lround(base.b * shade)))};
          EXPECT_TRUE(near(pixelAt(*p, cx, cy), want, 4))
              << "strength " << c.strength.rawValue() << " avatar " << avatar << " cell " << r
              << "," << col;
        }
      }
      // Below the face rectangle nothing is shaded.
      if (!avatar) {
        // Four pixels below the box's lower edge, the first cell's column shows its plain bar
        // colour.
        EXPECT_TRUE(near(pixelAt(*p, x0 + cellW / 2, y0 - 4),
                         kBars[std::clamp(int((x0 + cellW / 2) / (w / 7)), 0, 6)]));
      }
    }
  }
}

TEST_F(DemoSourceTest, TheAvatarShowsTheFaceOfEachCharacterOnTheBackdrop) {
  source_->setAvatarOn(true);
  for (AvatarCharacter character : AvatarCharacter::allCases()) {
    source_->setAvatarCharacter(character);
    auto p = nextPicture();
    const double w = p->width(), h = p->height();
    // The face is centred at (0.5w, 0.6h) with radius 0.17 of the shorter side; above it the hair
    // colour differs per character, and beside it only the female character has hair.
    const double cx = 0.5 * w, cy = 0.6 * h, r = 0.17 * std::min(w, h);
    const bool female = character == AvatarCharacter::female;
    SCOPED_TRACE(std::string(character.rawValue()));
    EXPECT_TRUE(near(pixelAt(*p, 0.95 * w, 0.5 * h), kBackdrop));
    EXPECT_TRUE(near(pixelAt(*p, cx, cy - 0.2 * r), kSkin));
    EXPECT_TRUE(near(pixelAt(*p, cx, cy + 0.95 * r),
                     female ? expected(0.42, 0.25, 0.17) : expected(0.16, 0.12, 0.10)));
    EXPECT_TRUE(near(pixelAt(*p, cx - 1.2 * r, cy + 0.1 * r),
                     female ? expected(0.32, 0.18, 0.12) : kBackdrop));
    // The smile runs through the bottom of its circle, not the top.
    EXPECT_TRUE(near(pixelAt(*p, cx, cy - 0.87 * r), expected(0.55, 0.25, 0.22), 6));
    // The mouth tested above sits below the centre because y counts upwards; just above the centre
    // is plain skin.
    EXPECT_TRUE(near(pixelAt(*p, cx, cy + 0.03 * r), kSkin));
    // No bars behind the face.
    EXPECT_FALSE(near(pixelAt(*p, 0.5 / 7 * w, 0.3 * h), kBars[0], 20));
  }
}

TEST_F(DemoSourceTest, EyesCloseOnTheFirstTwoFramesOfEvery90) {
  source_->setAvatarOn(true);
  // Square 360 makes r = 61.2 whatever the default aspect.
  source_->configure(StreamAspect::r1x1, VideoQuality::s360);
  for (std::int64_t frame : {0, 1, 2, 89, 90, 91, 92}) {
    auto p = pictureOfFrame(frame);
    const double w = p->width(), h = p->height();
    const double cx = 0.5 * w, cy = 0.6 * h, r = 0.17 * std::min(w, h);
    // Eyes are closed when frame % 90 is 0 or 1, so frames 0, 1, 90 and 91 are closed and 2, 89
    // and 92 open.
    const bool closed = frame % 90 < 2;
    for (double dx : {-0.42 * r, 0.42 * r}) {
      // Within an open eye's height, outside a closed one's.
      const Rgb8 above = pixelAt(*p, cx + dx, cy + 0.15 * r + 0.05 * r);
      EXPECT_TRUE(near(above, closed ? kSkin : kEye)) << "frame " << frame;
      // At the eye's centre the eye colour shows whether open or closed, with a wide tolerance for
      // the edge of a closed eye.
      EXPECT_TRUE(near(pixelAt(*p, cx + dx, cy + 0.15 * r), kEye, 40)) << "frame " << frame;
    }
  }
}

TEST(DemoSourceMirror, MirrorFlipsTheWholePictureBadgeTextIncluded) {
  // Frame 0 of two sources, one mirrored: the mirrored picture is the other read right to left.
  std::vector<media::PixelBufferPtr> pictures;
  for (bool mirrored : {false, true}) {
    // Each source gets its own dispatcher; start plus runUntilIdle yields exactly frame 0, so both
    // pictures show the same moment.
    dispatch::ManualDispatcher dispatcher;
    auto source = DemoSource::make(dispatcher);
    media::SampleBufferPtr sample;
    source->setOnSample([&](media::SampleBufferPtr s) { sample = std::move(s); });
    source->setMirrorOn(mirrored);
    source->setFaceBlurOn(true);
    source->start();
    dispatcher.runUntilIdle();
    ASSERT_TRUE(sample);
    pictures.push_back(sample->imageBuffer());
  }
  const auto& plain = *pictures[0];
  const auto& mirrored = *pictures[1];
  const int w = plain.width(), h = plain.height();
  int differing = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb8 a = pixelAt(plain, x, y);
      // Pixel x of the plain picture is compared with column w - 1 - x of the mirrored one; under
      // 0.1% may differ by more than 24 in a channel, 230 pixels at 640x360.
      const Rgb8 b = pixelAt(mirrored, w - 1 - x, y);
      if (std::abs(a.r - b.r) > 24 || std::abs(a.g - b.g) > 24 || std::abs(a.b - b.b) > 24) {
        ++differing;
      }
    }
  }
  EXPECT_LT(differing, w * h / 1000);

  // The badge sits at the top-right; the top-left corner shows the first bar's mirror image.
  const double plateH = 0.13 * h, margin = 0.03 * h, icon = 0.68 * plateH;
  const double iconY = h - margin - plateH + (plateH - icon) / 2;
  // The icon's blue appears at the mirrored x position, measured in from the right edge.
  EXPECT_TRUE(
      near(pixelAt(mirrored, w - (2 * margin + 0.08 * icon), iconY + 0.5 * icon), kIconBlue));
  // The top-left corner now shows the rightmost bar's colour.
  EXPECT_TRUE(near(pixelAt(mirrored, 2 * margin + 0.08 * icon, iconY + 0.5 * icon), kBars[6]));
}

TEST_F(DemoSourceTest, StartingTwiceKeepsOneTimerAndStoppingKeepsTheFrameCount) {
  source_->start();
  // A second start adds no second timer: one picture arrives at once, and ticks at 1/15 through
  // 7/15 s add seven more, giving 8.
  source_->start();
  dispatcher_.runUntilIdle();
  EXPECT_EQ(delivered_, 1);
  dispatcher_.advance(dispatch::seconds(0.5));  // ticks at 1/15 s steps up to 7/15 s
  EXPECT_EQ(delivered_, 8);

  source_->stop();
  dispatcher_.advance(dispatch::seconds(1));
  EXPECT_EQ(delivered_, 8);
  EXPECT_FALSE(source_->isRunning());
  // Stopping leaves the frame count where it was, so the next start draws frame 8, making 9
  // deliveries.
  EXPECT_EQ(source_->frameIndex(), 8);

  source_->start();
  dispatcher_.runUntilIdle();
  EXPECT_EQ(delivered_, 9);
  EXPECT_EQ(source_->frameIndex(), 9);
}

// The callback keeps every sample, so no buffer goes back to the pool; after a second only
// kPoolBuffers pictures arrive and frameIndex stops there, so a tick without a buffer draws no
// frame.
TEST_F(DemoSourceTest, APoolHeldDownstreamSkipsTicksUntilAPictureComesBack) {
  std::vector<media::SampleBufferPtr> held;
  source_->setOnSample([&](media::SampleBufferPtr sample) { held.push_back(std::move(sample)); });
  source_->start();
  dispatcher_.runUntilIdle();
  dispatcher_.advance(dispatch::seconds(1));
  EXPECT_EQ(held.size(), DemoSource::kPoolBuffers);
  EXPECT_EQ(source_->frameIndex(), std::int64_t(DemoSource::kPoolBuffers));

  // Releasing one sample returns its buffer, and the next tick draws and delivers one more frame.
  held.erase(held.begin());
  dispatcher_.advance(dispatch::seconds(1.0 / 15));
  EXPECT_EQ(held.size(), DemoSource::kPoolBuffers);
  EXPECT_EQ(source_->frameIndex(), std::int64_t(DemoSource::kPoolBuffers) + 1);
}

TEST_F(DemoSourceTest, NothingRunsOrArrivesOnceTheSourceIsGone) {
  nextPicture();
  const int before = delivered_;
  // Drawing directly leaves a delivery queued on the main queue; destroying the source must drop
  // that delivery and the timer together.
  source_->renderFrame();  // its picture is on the way to the main queue
  source_.reset();
  dispatcher_.advance(dispatch::seconds(1));
  EXPECT_EQ(delivered_, before);
  EXPECT_EQ(dispatcher_.pending(), 0u);  // the timer went with the source
}

}  // namespace

ORVANTA_OFFSCREEN_GUI_TEST_MAIN()
