// The preview widget drawn offscreen: the picture scaled to fit on black (by the layer, to the
// widget's size), the status text, the recovery of a failed layer, and the drops while the layer
// is not ready.
#include "app/views/video_layer_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPaintEngine>
#include <QPixmap>
#include <QVBoxLayout>
#include <limits>
#include <string>
#include <vector>

#include "media/video/h264_annexb_parser.h"
#include "test_support/h264_fixture.h"
#include "test_support/h264_samples.h"
#include "test_support/manual_dispatcher.h"
#include "test_support/offscreen_gui.h"

namespace orvanta {
namespace {

// A paint device that keeps the size of every image and pixmap painted on it ("320x192") and
// draws nothing.
class PaintRecorder : public QPaintDevice {
 public:
  explicit PaintRecorder(QSize size) : size_(size) {}
  QPaintEngine* paintEngine() const override { return &engine_; }
  const std::vector<std::string>& pictures() const { return engine_.pictures; }

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth:
        return size_.width();
      case PdmHeight:
        return size_.height();
      case PdmWidthMM:
        return size_.width() * 254 / 960;
      case PdmHeightMM:
        return size_.height() * 254 / 960;
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY:
        return 96;
      case PdmDepth:
        return 32;
      case PdmNumColors:
        return std::numeric_limits<int>::max();
      case PdmDevicePixelRatio:
        return 1;
      case PdmDevicePixelRatioScaled:
        return int(devicePixelRatioFScale());
    }
    return 0;
  }

 private:
  struct Engine : QPaintEngine {
    Engine() : QPaintEngine(AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    Type type() const override { return User; }
    void drawRects(const QRectF*, int) override {}
    void drawRects(const QRect*, int) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPixmap(const QRectF&, const QPixmap& pixmap, const QRectF&) override {
      pictures.push_back(text(pixmap.size()));
    }
    void drawImage(const QRectF&, const QImage& image, const QRectF&,
                   Qt::ImageConversionFlags) override {
      pictures.push_back(text(image.size()));
    }
    static std::string text(QSize size) {
      return std::to_string(size.width()) + "x" + std::to_string(size.height());
    }
    std::vector<std::string> pictures;
  };
  QSize size_;
  mutable Engine engine_;
};

class VideoLayerViewTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    levels = {40, 70, 100, 130, 160, 190, 220, 235};
    // 100x60 pictures; key frames at 0 and 6.
    stream = new test::H264Stream(*test::encodeGreyFrames(100, 60, levels, 0, 6));
  }
  static void TearDownTestSuite() { delete stream; }
  static inline std::vector<std::uint8_t> levels;
  static inline test::H264Stream* stream = nullptr;

  void SetUp() override {
    samples = test::samplesOf(*stream, parser);
    view.resize(320, 240);
  }

  QImage grab() {
    QApplication::processEvents();
    return view.grab().toImage();
  }
  // The grey level the widget shows at its centre.
  int centreGrey() { return qRed(grab().pixel(view.width() / 2, view.height() / 2)); }
  int expectedGrey(std::size_t i) { return test::expectedGreyValue(levels[i]); }

  dispatch::ManualDispatcher dispatcher;
  VideoLayerView view{dispatcher};
  H264AnnexBParser parser;
  std::vector<media::SampleBufferPtr> samples;
};

TEST_F(VideoLayerViewTest, PaintsThePictureScaledToFitOnBlack) {
  struct Case {
    int width, height;
    std::vector<QPoint> picture;  // inside the fitted picture
    std::vector<QPoint> black;    // in the bars
  };
  const Case cases[] = {
      // 100x60 into 320x240: 320x192, bars of 24 rows above and below.
      {320, 240, {{160, 120}, {2, 26}, {317, 213}}, {{160, 10}, {160, 22}, {160, 230}, {0, 0}}},
      // into 400x120: 200x120, bars of 100 columns left and right.
      {400, 120, {{200, 60}, {102, 2}, {297, 117}}, {{50, 60}, {97, 60}, {303, 60}, {399, 119}}},
  };
  view.enqueue(samples[0]);
  dispatcher.runUntilIdle();
  const int grey = expectedGrey(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    view.resize(c.width, c.height);
    const QImage image = grab();
    ASSERT_EQ(image.width(), c.width);
    for (const QPoint& p : c.picture) {
      const QRgb px = image.pixel(p);
      EXPECT_NEAR(qRed(px), grey, 4) << p.x() << "," << p.y();
      EXPECT_NEAR(qGreen(px), grey, 4);
      EXPECT_NEAR(qBlue(px), grey, 4);
    }
    for (const QPoint& p : c.black)
      EXPECT_EQ(image.pixel(p) & 0xFFFFFF, 0u) << p.x() << "," << p.y();
  }
}

// The widget tells the layer its size, and the layer scales each picture to it off the GUI thread:
// the widget draws a picture of the size it shows, here and after a resize, pixel for pixel: never
// the decoder's whole picture scaled again on the GUI thread.
TEST_F(VideoLayerViewTest, TheLayerScalesPicturesToTheWidgetsSize) {
  struct Case {
    int width, height;
    QSize scaled;  // 100x60 fitted
  };
  const Case cases[] = {{320, 240, {320, 192}}, {400, 120, {200, 120}}, {50, 200, {50, 30}}};
  grab();  // the widget learns its size
  view.enqueue(samples[0]);
  dispatcher.runUntilIdle();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    view.resize(c.width, c.height);
    grab();
    dispatcher.runUntilIdle();
    const media::PixelBufferPtr shown = view.displayLayer()->displayImage();
    ASSERT_TRUE(shown);
    EXPECT_EQ(QSize(shown->width(), shown->height()), c.scaled);
    EXPECT_EQ(view.pictureRect().size().toSize(), c.scaled);
    EXPECT_NEAR(centreGrey(), expectedGrey(0), 4);
    PaintRecorder painted(view.size());
    view.render(&painted);
    EXPECT_EQ(painted.pictures(), std::vector<std::string>{std::to_string(c.scaled.width()) + "x" +
                                                           std::to_string(c.scaled.height())});
  }
  view.enqueue(samples[1]);  // the next picture comes at the size in force
  dispatcher.runUntilIdle();
  const media::PixelBufferPtr next = view.displayLayer()->displayImage();
  ASSERT_TRUE(next);
  EXPECT_EQ(QSize(next->width(), next->height()), cases[2].scaled);
  EXPECT_NEAR(centreGrey(), expectedGrey(1), 4);
}

TEST_F(VideoLayerViewTest, FlushLeavesOnlyBlack) {
  view.enqueue(samples[0]);
  dispatcher.runUntilIdle();
  EXPECT_NEAR(centreGrey(), expectedGrey(0), 4);
  view.flush();
  EXPECT_EQ(centreGrey(), 0);
  EXPECT_FALSE(view.displayLayer()->currentImage());
}

TEST_F(VideoLayerViewTest, StatusText) {
  EXPECT_EQ(view.statusText(), "预览图层=unknown 可收帧=true 积压丢=0");
  view.enqueue(samples[0]);
  EXPECT_EQ(view.statusText(), "预览图层=rendering 可收帧=true 积压丢=0");
  view.enqueue(samples[1]);
  view.enqueue(samples[2]);
  EXPECT_EQ(view.statusText(), "预览图层=rendering 可收帧=false 积压丢=0");
  dispatcher.runUntilIdle();
  EXPECT_EQ(view.statusText(), "预览图层=rendering 可收帧=true 积压丢=0");

  auto broken = std::make_shared<media::SampleBuffer>(*samples[3]);
  auto format = std::make_shared<media::VideoFormat>(*samples[3]->format);
  format->parameterSets.pop_back();
  broken->format = format;
  view.enqueue(broken);
  dispatcher.runUntilIdle();
  const std::string text = view.statusText();
  EXPECT_EQ(text.rfind("预览图层=failed ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("预览图层=failed  可收帧=true 积压丢=0").size())
      << "the error's description";
  EXPECT_EQ(text.substr(text.size() - std::string(" 可收帧=true 积压丢=0").size()),
            " 可收帧=true 积压丢=0");
}

TEST_F(VideoLayerViewTest, AFailedLayerIsResetAndShowsTheNextBuffer) {
  view.enqueue(samples[0]);
  dispatcher.runUntilIdle();
  auto broken = std::make_shared<media::SampleBuffer>(*samples[1]);
  auto format = std::make_shared<media::VideoFormat>(*samples[1]->format);
  format->parameterSets.pop_back();
  broken->format = format;
  view.enqueue(broken);
  dispatcher.runUntilIdle();
  ASSERT_EQ(view.displayLayer()->status(), SampleBufferDisplayLayer::Status::failed);

  view.enqueue(samples[6]);  // key frame
  dispatcher.runUntilIdle();
  EXPECT_EQ(view.displayLayer()->status(), SampleBufferDisplayLayer::Status::rendering);
  EXPECT_NEAR(centreGrey(), expectedGrey(6), 4);
}

TEST_F(VideoLayerViewTest, WhileNotReadySamplesAreDroppedAndDependentsWaitForAKeyFrame) {
  for (std::size_t i = 0; i < 3; ++i) view.enqueue(samples[i]);  // the layer's worker is behind
  ASSERT_FALSE(view.displayLayer()->isReadyForMoreMediaData());
  view.enqueue(samples[3]);  // dropped
  dispatcher.runUntilIdle();
  EXPECT_NEAR(centreGrey(), expectedGrey(2), 4);

  view.enqueue(samples[4]);  // depends on the dropped picture: held back
  view.enqueue(samples[5]);
  dispatcher.runUntilIdle();
  EXPECT_NEAR(centreGrey(), expectedGrey(2), 4) << "no picture decoded from missing references";

  auto demo = std::make_shared<media::SampleBuffer>();  // ready pictures are never held back
  auto picture = media::PixelBuffer::create(50, 30);
  std::fill(picture->mutableBaseAddress(), picture->mutableBaseAddress() + picture->dataSize(),
            0x33);
  demo->format = media::VideoFormat::forPixels(50, 30, media::kPixelFormatBGRA);
  demo->data = picture;
  view.enqueue(demo);
  dispatcher.runUntilIdle();
  EXPECT_NEAR(centreGrey(), 0x33, 1);

  EXPECT_EQ(view.statusText(), "预览图层=rendering 可收帧=true 积压丢=3");

  view.enqueue(samples[6]);  // key frame
  dispatcher.runUntilIdle();
  EXPECT_NEAR(centreGrey(), expectedGrey(6), 4);
  view.enqueue(samples[7]);
  dispatcher.runUntilIdle();
  EXPECT_NEAR(centreGrey(), expectedGrey(7), 4);
}

TEST_F(VideoLayerViewTest, MovingTheViewToAnotherLayoutKeepsItsLayerAndPicture) {
  view.enqueue(samples[0]);
  dispatcher.runUntilIdle();
  const auto layer = view.displayLayer();
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(&view);
  window.resize(320, 240);
  window.show();
  QApplication::processEvents();
  EXPECT_EQ(view.displayLayer(), layer);
  EXPECT_NEAR(centreGrey(), expectedGrey(0), 4);
  layout->removeWidget(&view);
  view.setParent(nullptr);
}

}  // namespace
}  // namespace orvanta

ORVANTA_OFFSCREEN_TEST_MAIN(QApplication)
