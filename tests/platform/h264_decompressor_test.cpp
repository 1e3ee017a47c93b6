// Decoding real H.264 into BGRA pictures: no frame of delay, the colour matrix and range of the
// stream, the picture pool's cap, and the conversion backends.
#include "platform/h264/h264_decompressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/h264/h264_parameter_sets.h"
#include "platform/h264/yuv_to_bgra.h"
#include "test_support/h264_fixture.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace orvanta::media {
namespace {

// Ints, not bytes, so that values clamped to 0..255 can be compared with a tolerance; alpha is
// checked separately.
struct Bgra {
  int b = 0, g = 0, r = 0;
};

// The textbook conversion of one YCbCr value.
Bgra reference(test::FlatPicture p, YuvMatrix matrix, bool fullRange) {
  // kr and kb are the red and blue luma weights; any matrix other than BT.709 or BT.2020 gets the
  // BT.601 ones. Worked example, BT.601 limited range with y 100, u 90, v 200: y = 84/219 = 0.384,
  // cb = -38/224 = -0.170, cr = 72/224 = 0.321, giving r = 0.834, b = 0.083 and g = 0.212, that is
  // B 21, G 54, R 213.
  const double kr = matrix == YuvMatrix::bt709    ? 0.2126
                    : matrix == YuvMatrix::bt2020 ? 0.2627
                                                  : 0.299;
  const double kb = matrix == YuvMatrix::bt709    ? 0.0722
                    : matrix == YuvMatrix::bt2020 ? 0.0593
                                                  : 0.114;
  // Limited range puts luma on 16..235 (219 steps) and chroma on 224 steps around 128; full range
  // uses all 255 steps.
  const double y = fullRange ? p.y / 255.0 : (p.y - 16) / 219.0;
  const double cb = fullRange ? (p.u - 128) / 255.0 : (p.u - 128) / 224.0;
  const double cr = fullRange ? (p.v - 128) / 255.0 : (p.v - 128) / 224.0;
  const double r = y + 2 * (1 - kr) * cr;
  const double b = y + 2 * (1 - kb) * cb;
  // Green comes from solving Y = kr·R + kg·G + kb·B, with kg = 1 - kr - kb.
  const double g = (y - kr * r - kb * b) / (1 - kr - kb);
  auto to8 = [](double v) { return std::clamp(int(std::lround(v * 255)), 0, 255); };
  return {to8(b), to8(g), to8(r)};
}

void expectNear(Bgra actual, Bgra expected, int tolerance) {
  EXPECT_NEAR(actual.b, expected.b, tolerance);
  EXPECT_NEAR(actual.g, expected.g, tolerance);
  EXPECT_NEAR(actual.r, expected.r, tolerance);
}

// Rows are bytesPerRow apart, which may be more than width times 4; the first three bytes of a
// pixel are blue, green and red.
Bgra pixelAt(const PixelBuffer& image, int x, int y) {
  const std::uint8_t* p =
      image.baseAddress() + std::size_t(y) * image.bytesPerRow() + std::size_t(x) * 4;
  return {p[0], p[1], p[2]};
}

// The presentation time counts nanoseconds on a 1e9 timescale and each sample lasts 1/30 s; only
// key frames are marked as depending on no other sample.
SampleBuffer sampleFor(const VideoFormatPtr& format, const test::H264AccessUnit& unit,
                       std::int64_t time) {
  SampleBuffer sample;
  sample.format = format;
  sample.data = test::lengthPrefixed(unit.annexB);
  sample.presentationTime = MediaTime::make(time, 1'000'000'000);
  sample.duration = MediaTime::make(1, 30);
  sample.dependsOnOthers = !unit.keyFrame;
  return sample;
}

struct Output {
  int status = 0;
  std::uint32_t flags = 0;
  PixelBufferPtr image;
  MediaTime time;
};

// Decodes one sample and gives what the handler saw before decode returned.
std::vector<Output> decodeOne(VideoDecompressor& decompressor, const SampleBuffer& sample,
                              int* status = nullptr) {
  std::vector<Output> outputs;
  // The nonzero start value means the check below shows that decode itself set the flags to 0.
  std::uint32_t flags = 0xFFFF;
  // Outputs are collected only from handler calls made before decode returns, so a picture held
  // back for a later call would show up as a missing output.
  int result = decompressor.decode(sample, flags,
                                   [&](int s, std::uint32_t f, PixelBufferPtr image, MediaTime t) {
                                     outputs.push_back({s, f, std::move(image), t});
                                   });
  EXPECT_EQ(flags, 0u) << "dropped frames are reported through the handler only";
  if (status) *status = result;
  return outputs;
}

TEST(H264Decompressor, EachAccessUnitsPictureComesOutBeforeDecodeReturns) {
  const std::vector<std::uint8_t> levels = {30, 90, 150, 210, 60, 120, 180, 235};
  // Each stream is encoded twice, with the encoder's default settings and with four slices per
  // picture, and decoded with four threads, which still must not delay any picture.
  for (const char* params : {"", "slices=4"}) {
    SCOPED_TRACE(params);
    test::H264FixtureOptions options;
    options.width = 100;
    options.height = 60;
    options.keyFrameInterval = 4;
    options.x264Params = params;
    for (auto level : levels) options.frames.push_back({level});
    auto stream = test::encodeH264(options);
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->accessUnits.size(), levels.size());
    auto format = makeH264VideoFormat(stream->parameterSets);
    ASSERT_TRUE(format);
    H264Decompressor::Options decoderOptions;
    decoderOptions.threads = 4;
    auto decompressor = H264Decompressor::create(*format, decoderOptions);
    ASSERT_TRUE(decompressor);
    for (std::size_t i = 0; i < levels.size(); ++i) {
      SCOPED_TRACE(i);
      // Times step by 33 ns from 1000; for example, unit 2 carries 1066 ns, and its picture must
      // carry the same time.
      const std::int64_t time = 1'000 + std::int64_t(i) * 33;
      int status = -1;
      auto outputs =
          decodeOne(*decompressor, sampleFor(format, stream->accessUnits[i], time), &status);
      EXPECT_EQ(status, 0);
      ASSERT_EQ(outputs.size(), 1u);
      EXPECT_EQ(outputs[0].status, 0);
      EXPECT_EQ(outputs[0].flags, 0u);
      ASSERT_TRUE(outputs[0].image);
      EXPECT_EQ(outputs[0].time, MediaTime::make(time, 1'000'000'000));
      const PixelBuffer& image = *outputs[0].image;
      EXPECT_EQ(image.width(), 100);
      EXPECT_EQ(image.height(), 60);
      const int grey = test::expectedGreyValue(levels[i]);
      // Two corners and the centre must be the frame's grey, and the fourth byte, alpha, must be
      // opaque.
      for (auto [x, y] : {std::pair{0, 0}, {99, 59}, {50, 30}}) {
        expectNear(pixelAt(image, x, y), {grey, grey, grey}, 3);
        EXPECT_EQ(
            image.baseAddress()[std::size_t(y) * image.bytesPerRow() + std::size_t(x) * 4 + 3],
            255);
      }
    }
  }
}

TEST(H264Decompressor, SamplesBeforeTheFirstKeyFrameAreDroppedNotGuessed) {
  auto stream = test::encodeGreyFrames(64, 48, {40, 80, 120, 160, 200}, 0, 3);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->accessUnits[3].keyFrame);
  auto format = makeH264VideoFormat(stream->parameterSets);
  auto decompressor = H264Decompressor::create(*format);
  ASSERT_TRUE(decompressor);
  // Feeding starts at unit 1: units 1 and 2 come before the key frame at unit 3 and have no
  // picture to build on, while units 3 and 4 must decode to greys 160 and 200.
  for (std::size_t i = 1; i < 5; ++i) {
    SCOPED_TRACE(i);
    int status = -1;
    auto outputs = decodeOne(*decompressor,
                             sampleFor(format, stream->accessUnits[i], std::int64_t(i)), &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(outputs.size(), 1u);
    if (i < 3) {
      // A dropped sample still yields status 0 and one handler call, carrying only the dropped
      // flag and no image.
      EXPECT_EQ(outputs[0].flags, VideoDecompressor::kInfoFrameDropped);
      EXPECT_FALSE(outputs[0].image);
    } else {
      EXPECT_EQ(outputs[0].flags, 0u);
      ASSERT_TRUE(outputs[0].image);
      const int grey = test::expectedGreyValue(i == 3 ? 160 : 200);
      expectNear(pixelAt(*outputs[0].image, 10, 10), {grey, grey, grey}, 3);
    }
  }
}

TEST(H264Decompressor, HonoursTheStreamsColourMatrixAndRange) {
  const test::FlatPicture colour{100, 90, 200};
  struct Case {
    AVColorSpace space;
    bool fullRange;
    YuvMatrix matrix;
  };
  // An unspecified colour space is expected to decode with the BT.601 matrix; both limited and
  // full range are covered.
  const Case cases[] = {
      {AVCOL_SPC_UNSPECIFIED, false, YuvMatrix::bt601},
      {AVCOL_SPC_SMPTE170M, false, YuvMatrix::bt601},
      {AVCOL_SPC_BT709, false, YuvMatrix::bt709},
      {AVCOL_SPC_BT470BG, true, YuvMatrix::bt601},
      {AVCOL_SPC_BT709, true, YuvMatrix::bt709},
      {AVCOL_SPC_BT2020_NCL, false, YuvMatrix::bt2020},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "space " << c.space << " full " << c.fullRange);
    test::H264FixtureOptions options;
    options.frames = {colour};
    options.colorSpace = c.space;
    options.fullRange = c.fullRange;
    auto stream = test::encodeH264(options);
    ASSERT_TRUE(stream);
    auto format = makeH264VideoFormat(stream->parameterSets);
    auto decompressor = H264Decompressor::create(*format);
    ASSERT_TRUE(decompressor);
    auto outputs = decodeOne(*decompressor, sampleFor(format, stream->accessUnits[0], 0));
    ASSERT_EQ(outputs.size(), 1u);
    ASSERT_TRUE(outputs[0].image);
    expectNear(pixelAt(*outputs[0].image, 32, 24), reference(colour, c.matrix, c.fullRange), 5);
  }
}

// With maxBuffers at 2 and both decoded pictures kept in held, the pool is full. The third sample
// must fail with the allocation status, both as the return value and in the handler; once held is
// cleared, the fourth decodes normally.
TEST(H264Decompressor, APoolAtItsCapFailsTheSampleUntilAPictureComesBack) {
  auto stream = test::encodeGreyFrames(64, 48, {40, 80, 120, 160});
  ASSERT_TRUE(stream);
  auto format = makeH264VideoFormat(stream->parameterSets);
  H264Decompressor::Options options;
  options.maxBuffers = 2;
  auto decompressor = H264Decompressor::create(*format, options);
  ASSERT_TRUE(decompressor);
  std::vector<PixelBufferPtr> held;
  for (std::size_t i = 0; i < 2; ++i) {
    auto outputs = decodeOne(*decompressor, sampleFor(format, stream->accessUnits[i], 0));
    ASSERT_EQ(outputs.size(), 1u);
    held.push_back(outputs[0].image);
  }
  int status = 0;
  auto refused = decodeOne(*decompressor, sampleFor(format, stream->accessUnits[2], 0), &status);
  EXPECT_EQ(status, VideoDecompressor::kStatusAllocationFailed);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, VideoDecompressor::kStatusAllocationFailed);
  EXPECT_FALSE(refused[0].image);

  held.clear();
  auto outputs = decodeOne(*decompressor, sampleFor(format, stream->accessUnits[3], 0), &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_TRUE(outputs[0].image);
  const int grey = test::expectedGreyValue(160);
  expectNear(pixelAt(*outputs[0].image, 5, 5), {grey, grey, grey}, 3);
}

TEST(H264Decompressor, RefusesWhatItCannotDecode) {
  auto stream = test::encodeGreyFrames(64, 48, {40});
  ASSERT_TRUE(stream);
  auto format = makeH264VideoFormat(stream->parameterSets);

  // A format of BGRA pixels is not H.264, so both the direct constructor and the generic factory
  // refuse it.
  EXPECT_FALSE(H264Decompressor::create(*VideoFormat::forPixels(64, 48, kPixelFormatBGRA)));
  EXPECT_FALSE(makeVideoDecompressor(*VideoFormat::forPixels(64, 48, kPixelFormatBGRA)));
  VideoFormat withoutPictureSet = *format;
  // Dropping the last parameter set must make creation fail.
  withoutPictureSet.parameterSets.pop_back();
  EXPECT_FALSE(H264Decompressor::create(withoutPictureSet));

  auto decompressor = makeVideoDecompressor(*format);
  ASSERT_TRUE(decompressor);
  SampleBuffer picture;
  picture.format = format;
  // The sample's data is a picture rather than bytes, which the decoder reports as unsupported
  // data, both returned and through the handler.
  picture.data = PixelBuffer::create(64, 48);
  int status = 0;
  auto outputs = decodeOne(*decompressor, picture, &status);
  EXPECT_EQ(status, VideoDecompressor::kStatusUnsupportedData);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].status, VideoDecompressor::kStatusUnsupportedData);
}

// A flat frame of one pixel layout, filled with one YCbCr value.
struct FrameDeleter {
  // av_frame_free takes the pointer's address, freeing the frame along with its buffers.
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
// Builds a flat frame to test the converter without a decoder; on a 48×32 frame the chroma planes
// are 24×16 for 4:2:0, 24×32 for 4:2:2 and 48×32 for 4:4:4, and NV12 interleaves u and v in one
// half-size plane.
std::unique_ptr<AVFrame, FrameDeleter> flatFrame(AVPixelFormat format, int width, int height,
                                                 test::FlatPicture p, AVColorSpace space,
                                                 bool full) {
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  frame->format = format;
  frame->width = width;
  frame->height = height;
  frame->colorspace = space;
  frame->color_range = full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  // Align 0 lets libavutil pick its alignment, so linesize may be wider than the picture, and
  // every row is filled on its own. The function returns null if allocation fails.
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  if (format == AV_PIX_FMT_NV12) {
    for (int y = 0; y < height; ++y)
      std::memset(frame->data[0] + y * frame->linesize[0], p.y, std::size_t(width));
    for (int y = 0; y < height / 2; ++y) {
      for (int x = 0; x < width / 2; ++x) {
        frame->data[1][y * frame->linesize[1] + 2 * x] = p.u;
        frame->data[1][y * frame->linesize[1] + 2 * x + 1] = p.v;
      }
    }
    return frame;
  }
  const int chromaWidth = format == AV_PIX_FMT_YUV444P ? width : width / 2;
  const int chromaHeight =
      format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P ? height / 2 : height;
  for (int y = 0; y < height; ++y)
    std::memset(frame->data[0] + y * frame->linesize[0], p.y, std::size_t(width));
  for (int y = 0; y < chromaHeight; ++y) {
    std::memset(frame->data[1] + y * frame->linesize[1], p.u, std::size_t(chromaWidth));
    std::memset(frame->data[2] + y * frame->linesize[2], p.v, std::size_t(chromaWidth));
  }
  return frame;
}

// Every case must match the reference colour through the automatic and swscale backends; libyuv
// must refuse layouts it does not cover (NV12 here), and its colours are checked only where
// libyuvExact is set.
TEST(YuvToBgra, EveryLayoutAndBackendGivesTheSameColour) {
  const test::FlatPicture colour{150, 60, 170};
  struct Case {
    AVPixelFormat format;
    AVColorSpace space;
    bool full;
    bool libyuvCovers;
    bool libyuvExact;  // libyuv's limited-range BT.709 and BT.2020 tables are off in blue
  };
  const Case cases[] = {
      {AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, false, true, false},
      {AV_PIX_FMT_YUV420P, AVCOL_SPC_SMPTE170M, false, true, true},
      {AV_PIX_FMT_YUV420P, AVCOL_SPC_SMPTE170M, true, true, true},
      {AV_PIX_FMT_YUVJ420P, AVCOL_SPC_BT709, true, true, true},
      {AV_PIX_FMT_YUV422P, AVCOL_SPC_BT709, false, true, false},
      {AV_PIX_FMT_YUV422P, AVCOL_SPC_UNSPECIFIED, false, true, true},
      {AV_PIX_FMT_YUV444P, AVCOL_SPC_BT2020_NCL, false, true, false},
      {AV_PIX_FMT_YUV444P, AVCOL_SPC_BT2020_NCL, true, true, true},
      {AV_PIX_FMT_NV12, AVCOL_SPC_BT709, false, false, false},
  };
  YuvToBgra converter;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << av_get_pix_fmt_name(c.format) << " space " << c.space << " full " << c.full);
    auto frame = flatFrame(c.format, 48, 32, colour, c.space, c.full);
    ASSERT_TRUE(frame);
    const Bgra expected = reference(colour, yuvMatrixForColorSpace(c.space), c.full);
    for (auto backend :
         {YuvToBgra::Backend::automatic, YuvToBgra::Backend::libyuv, YuvToBgra::Backend::swscale}) {
      SCOPED_TRACE(int(backend));
      auto picture = PixelBuffer::create(48, 32);
      const bool converted =
          converter.convert(*frame, picture->mutableBaseAddress(), picture->bytesPerRow(), backend);
      if (backend == YuvToBgra::Backend::libyuv && !c.libyuvCovers) {
        EXPECT_FALSE(converted);
        continue;
      }
      if (backend == YuvToBgra::Backend::libyuv && !c.libyuvExact) continue;
      ASSERT_TRUE(converted);
      expectNear(pixelAt(*picture, 0, 0), expected, 5);
      expectNear(pixelAt(*picture, 47, 31), expected, 5);
      // The first byte at index 3 is the alpha of the top-left pixel.
      EXPECT_EQ(picture->baseAddress()[3], 255);
    }
  }
}

// One converter, as a decoder keeps it, given runs of pictures that switch layout and colour
// details: every picture comes out in its own colours, and a context is built per run, not per
// picture (libswscale keeps other flags than it was asked for with 4:4:4 input, so its own
// cache rebuilt the context for every such picture, with default colour details whenever the
// new context landed at the old one's address).
TEST(YuvToBgra, SwscaleKeepsEachRunsColourDetailsAndBuildsOneContextPerRun) {
  const test::FlatPicture colour{150, 60, 170};
  struct Run {
    AVPixelFormat format;
    AVColorSpace space;
    bool full;
    int pictures;
  };
  const Run runs[] = {
      {AV_PIX_FMT_YUV444P, AVCOL_SPC_BT2020_NCL, false, 4},
      {AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, false, 2},
      {AV_PIX_FMT_YUV444P, AVCOL_SPC_BT2020_NCL, false, 3},
      {AV_PIX_FMT_YUV444P, AVCOL_SPC_BT2020_NCL, true, 2},
      {AV_PIX_FMT_YUV444P, AVCOL_SPC_BT709, false, 2},
      {AV_PIX_FMT_YUV422P, AVCOL_SPC_BT709, false, 2},
      {AV_PIX_FMT_YUV444P, AVCOL_SPC_BT2020_NCL, false, 3},
  };
  // Adjacent runs always differ in layout, colour space or range, so each run needs its own
  // swscale context: seven runs, seven contexts. Runs 0, 2 and 6 share details but are not
  // adjacent, so the converter must rebuild each time the details change back.
  YuvToBgra converter;
  auto picture = PixelBuffer::create(48, 32);
  for (std::size_t r = 0; r < std::size(runs); ++r) {
    const Run& run = runs[r];
    SCOPED_TRACE(testing::Message() << "run " << r << " " << av_get_pix_fmt_name(run.format)
                                    << " space " << run.space << " full " << run.full);
    auto frame = flatFrame(run.format, 48, 32, colour, run.space, run.full);
    ASSERT_TRUE(frame);
    const Bgra expected = reference(colour, yuvMatrixForColorSpace(run.space), run.full);
    for (int i = 0; i < run.pictures; ++i) {
      SCOPED_TRACE(i);
      // Zeroing before each conversion keeps a previous result from passing for this one.
      std::memset(picture->mutableBaseAddress(), 0, picture->dataSize());
      ASSERT_TRUE(converter.convert(*frame, picture->mutableBaseAddress(), picture->bytesPerRow(),
                                    YuvToBgra::Backend::swscale));
      expectNear(pixelAt(*picture, 0, 0), expected, 5);
      expectNear(pixelAt(*picture, 47, 31), expected, 5);
    }
  }
  // The count equals the number of runs, showing that repeated pictures within a run reuse the
  // context.
  EXPECT_EQ(converter.swscaleContextsBuilt(), std::size(runs));
}

// A 48-pixel row needs 192 bytes, so a stride of 188 (47 × 4) must be refused, a null destination
// too, while exactly 192 bytes is accepted.
TEST(YuvToBgra, RefusesADestinationTooNarrow) {
  auto frame = flatFrame(AV_PIX_FMT_YUV420P, 48, 32, {}, AVCOL_SPC_BT709, false);
  std::vector<std::uint8_t> dst(48 * 4 * 32);
  YuvToBgra converter;
  EXPECT_FALSE(converter.convert(*frame, dst.data(), 47 * 4));
  EXPECT_FALSE(converter.convert(*frame, nullptr, 48 * 4));
  EXPECT_TRUE(converter.convert(*frame, dst.data(), 48 * 4));
}

}  // namespace
}  // namespace orvanta::media
