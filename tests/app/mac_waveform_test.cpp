// The level waveform: how levels become samples, which bars a history gives (the worked numbers
// of a 56-point view), and the widget that samples 60 times a second while shown and paints the
// bars, on the virtual clock.
#include "app/views/mac_waveform.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/views/mac_waveform_bars.h"
#include "app/views/style.h"
#include "test_support/manual_dispatcher.h"

namespace orvanta {
namespace {

// Samples the waveform at 60 a second for `seconds` from `start`; the time of the last tick.
double tick(MacWaveform& w, double start, double seconds) {
  const int n = static_cast<int>(std::lround(seconds * 60));
  double t = start;
  for (int i = 1; i <= n; ++i) {
    t = start + i / 60.0;
    w.appendSample(t);
  }
  return t;
}

TEST(MacWaveform, LevelsAreShapedIntoSamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float level;
    bool muted;
    float v;
  };
  const Case cases[] = {
      {0.21f, false, 0.574349f},  // 0.5 to the power 0.8
      {0.42f, false, 1.0f},       // full height from 0.42 on
      {1.0f, false, 1.0f},       {7.5f, false, 1.0f}, {inf, false, 1.0f},  {0.0f, false, 0.0f},
      {-0.3f, false, 0.0f},      {nan, false, 0.0f},  {0.21f, true, 0.0f}, {1.0f, true, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << (c.muted ? " muted" : ""));
    MacWaveform w;
    w.level = c.level;
    w.muted = c.muted;
    w.appendSample(10.0);
    ASSERT_EQ(w.samples().size(), 1u);
    EXPECT_NEAR(w.samples()[0].v, c.v, 1e-5);
    EXPECT_DOUBLE_EQ(w.samples()[0].t, 10.0);
  }
}

TEST(MacWaveform, BarHeightsInA56PointView) {
  struct Case {
    float level;
    bool muted;
    double height;
  };
  const Case cases[] = {
      {0.21f, false, 2 * 0.574349 * 26},  // about 29.9
      {1.0f, false, 52.0},                // 2 x (h / 2 - 2)
      {3.0f, false, 52.0},
      {0.0f, false, 2.5},  // silence keeps the 2.5-point minimum
      {1.0f, true, 2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << (c.muted ? " muted" : ""));
    MacWaveform w;
    w.level = c.level;
    w.muted = c.muted;
    const double now = tick(w, 1000.0, 1.0);
    const auto bars = w.draw(300, 56, now);
    ASSERT_GE(bars.size(), 30u);
    for (const auto& bar : bars) {
      EXPECT_NEAR(bar.height, c.height, 1e-4);
      EXPECT_NEAR(bar.y + bar.height / 2, 28.0, 1e-9) << "symmetric about the centre line";
      EXPECT_DOUBLE_EQ(bar.width, 1.5);
      EXPECT_DOUBLE_EQ(bar.cornerRadius, 0.75);
    }
  }
}

TEST(MacWaveform, EachSlotShowsThePeakOfItsSamples) {
  // 350 points across 2.5 s: 140 points a second, a slot of 3.5 points is 25 ms.
  MacWaveform w;
  w.level = 0.42f;
  w.appendSample(100.0010);
  w.level = 0.21f;
  w.appendSample(100.0020);  // same slot, lower
  const auto bars = w.draw(350, 56, 100.0100);
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_NEAR(bars[0].height, 52.0, 1e-9);
  // The slot ends at 100.025 s, 15 ms in the future: its bar stands 2.1 points right of the
  // view's right edge minus its width.
  EXPECT_NEAR(bars[0].x, 350 - (100.0100 - 100.025) * 140 - 1.5, 1e-6);
}

TEST(MacWaveform, BarsMoveLeftWithTheClockAndOnlyWhereSamplesExist) {
  MacWaveform w;
  w.level = 0.3f;
  const double now = tick(w, 500.0, 0.5);  // half a second of history in a 350-point view
  const auto bars = w.draw(350, 56, now);
  ASSERT_FALSE(bars.empty());
  for (std::size_t i = 1; i < bars.size(); ++i) {
    EXPECT_NEAR(bars[i - 1].x - bars[i].x, 3.5, 1e-6) << "newest first, one slot apart";
  }
  EXPECT_NEAR(bars.back().x, 350 - 0.5 * 140, 3.5 + 1e-6) << "nothing left of the oldest sample";

  const auto later = w.draw(350, 56, now + 0.1);
  ASSERT_EQ(later.size(), bars.size());
  EXPECT_NEAR(bars.front().x - later.front().x, 14.0, 1e-6) << "0.1 s later, 14 points left";
}

TEST(MacWaveform, LoudSamplesScrollOutWhileMuted) {
  MacWaveform w;
  w.level = 1.0f;
  double now = tick(w, 2000.0, 1.0);
  w.muted = true;
  now = tick(w, now, 2.5 + 0.05);
  const auto bars = w.draw(300, 56, now);
  ASSERT_FALSE(bars.empty());
  for (const auto& bar : bars) {
    if (bar.x + bar.width <= 0) continue;  // left of the view
    EXPECT_NEAR(bar.height, 2.5, 1e-9) << "at x " << bar.x;
  }
  EXPECT_EQ(w.tone(), MacWaveform::Tone::muted);
}

TEST(MacWaveform, NothingIsDrawnTooSmallOrWithoutTwoSamples) {
  MacWaveform w;
  w.level = 0.3f;
  w.appendSample(10.0);
  EXPECT_TRUE(w.draw(300, 56, 10.0).empty()) << "one sample";
  w.appendSample(10.0 + 1 / 60.0);
  EXPECT_FALSE(w.draw(300, 56, 10.05).empty());
  EXPECT_TRUE(w.draw(2, 56, 10.05).empty());
  EXPECT_TRUE(w.draw(300, 2, 10.05).empty());
  EXPECT_TRUE(w.draw(std::numeric_limits<double>::quiet_NaN(), 56, 10.05).empty());
}

TEST(MacWaveform, TheHistoryKeepsTheWindowAndASecond) {
  MacWaveform w;
  w.level = 0.3f;
  const double now = tick(w, 50.0, 10.0);
  ASSERT_FALSE(w.samples().empty());
  EXPECT_GT(w.samples().front().t, now - 3.5);
  EXPECT_LE(w.samples().front().t, now - 3.5 + 1 / 60.0 + 1e-9);
  EXPECT_NEAR(static_cast<double>(w.samples().size()), 3.5 * 60, 1.0);
}

TEST(MacWaveform, Tones) {
  MacWaveform w;
  EXPECT_EQ(w.tone(), MacWaveform::Tone::idle);
  w.recording = true;
  EXPECT_EQ(w.tone(), MacWaveform::Tone::recording);
  w.muted = true;
  EXPECT_EQ(w.tone(), MacWaveform::Tone::muted) << "muted wins over recording";
}

// ---- the widget -------------------------------------------------------------------------------

class MacWaveformViewTest : public testing::Test {
 protected:
  void SetUp() override {
    QPalette palette = view.palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::WindowText, Qt::black);
    view.setPalette(palette);
    view.setAutoFillBackground(true);
    view.resize(300, 56);
  }

  // Rows and the strongest colour of what the bars painted.
  struct Painted {
    int rows = 0;
    int columns = 0;
    QRgb darkest = qRgb(255, 255, 255);
  };
  Painted painted() {
    const QImage image = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    Painted p;
    std::vector<bool> rowHit(image.height()), columnHit(image.width());
    int least = 255 * 3;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QRgb px = image.pixel(x, y);
        const int sum = qRed(px) + qGreen(px) + qBlue(px);
        if (sum >= 255 * 3 - 6) continue;  // background
        rowHit[y] = true;
        columnHit[x] = true;
        if (sum < least) {
          least = sum;
          p.darkest = px;
        }
      }
    }
    for (bool hit : rowHit) p.rows += hit;
    for (bool hit : columnHit) p.columns += hit;
    return p;
  }

  dispatch::ManualDispatcher dispatcher;
  MacWaveformView view{dispatcher.mainQueue(), dispatcher.clock()};
};

TEST_F(MacWaveformViewTest, SamplesSixtyTimesASecondWhileShown) {
  view.setLevel(0.21f);
  dispatcher.advance(dispatch::seconds(1.0));
  EXPECT_TRUE(view.waveform().samples().empty()) << "a view not yet shown collects nothing";

  view.show();
  dispatcher.advance(dispatch::seconds(1.0));
  EXPECT_EQ(view.waveform().samples().size(), 60u);

  view.hide();
  dispatcher.advance(dispatch::seconds(1.0));
  EXPECT_EQ(view.waveform().samples().size(), 60u) << "no ticks while hidden";

  view.setMuted(true);
  view.show();
  dispatcher.advance(dispatch::seconds(0.5));
  EXPECT_EQ(view.waveform().samples().size(), 90u) << "the history is kept; muting clears nothing";
  EXPECT_EQ(view.waveform().samples().back().v, 0.0f);
}

TEST_F(MacWaveformViewTest, PaintsTheBarsOfTheWorkedNumbersInTheirColours) {
  view.setLevel(0.21f);
  view.setRecording(true);
  view.show();
  dispatcher.advance(dispatch::seconds(1.0));
  Painted recording = painted();
  // Bars 29.9 points high about the centre: rows 13 to 42 are touched.
  EXPECT_NEAR(recording.rows, 30, 1);
  // One second of 2.5 across 300 points, in bars 1.5 wide every 3.5.
  EXPECT_NEAR(recording.columns, 120 * 2 / 3.5 + 2, 6);
  EXPECT_GT(qRed(recording.darkest), qGreen(recording.darkest) + 100) << "red while recording";

  view.setRecording(false);
  const Painted idle = painted();
  EXPECT_LT(std::abs(qRed(idle.darkest) - qGreen(idle.darkest)), 8) << "grey when idle";

  view.setMuted(true);
  dispatcher.advance(dispatch::seconds(2.6));
  const Painted muted = painted();
  EXPECT_LE(muted.rows, 4) << "the 2.5-point minimum";
  EXPECT_GT(qGreen(muted.darkest), qGreen(idle.darkest) + 30) << "dimmer than idle";
}

// How far a picture of bars is from the raster engine's own fill of them: the most any channel
// of a pixel differs, and how many pixels differ at all.
struct Difference {
  int most = 0;
  int pixels = 0;
};
Difference difference(const QImage& a, const QImage& b) {
  Difference d;
  const QImage x = a.convertToFormat(QImage::Format_ARGB32);
  const QImage y = b.convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(x.size(), y.size());
  for (int row = 0; row < std::min(x.height(), y.height()); ++row) {
    for (int column = 0; column < std::min(x.width(), y.width()); ++column) {
      const QRgb p = x.pixel(column, row), q = y.pixel(column, row);
      const int most = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                 std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
      d.most = std::max(d.most, most);
      d.pixels += most > 0;
    }
  }
  return d;
}

// The engine's picture of `bars` in `fill` over `background`, one antialiased fill per bar.
QImage engineFill(QImage background, const std::vector<MacWaveform::Bar>& bars,
                  const QColor& fill) {
  QPainter painter(&background);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  for (const MacWaveform::Bar& bar : bars) {
    painter.drawRoundedRect(QRectF(bar.x, bar.y, bar.width, bar.height), bar.cornerRadius,
                            bar.cornerRadius);
  }
  painter.end();
  return background;
}

// The bars are copied from pieces worked out once per position within a pixel; the picture is
// the engine's but for up to four levels where a round end's point rounds the other way. Loud,
// quiet, silent and mixed bars, at every place within a pixel, at one, one and a half and two
// device pixels a point.
TEST(MacWaveformBars, PaintWhatTheEngineFills) {
  struct Case {
    const char* name;
    double ratio;
    std::vector<double> amplitudes;  // half-heights, over and over
  };
  const Case cases[] = {
      {"loud", 1.0, {26.0}},
      {"silent", 1.0, {1.25}},
      {"quiet", 1.0, {1.25, 1.4, 1.7, 2.1, 2.6, 3.3}},
      {"mixed", 1.0, {26.0, 1.25, 13.7, 4.2, 20.01, 1.9, 7.77}},
      {"mixed at 1.5", 1.5, {26.0, 1.25, 13.7, 4.2, 20.01, 1.9, 7.77}},
      {"mixed at 2", 2.0, {26.0, 1.25, 13.7, 4.2, 20.01, 1.9, 7.77}},
  };
  const QColor fills[] = {QColor(255, 59, 48, 230), QColor(60, 60, 67, 140), QColor(10, 200, 90)};
  const double width = 300, height = 56;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MacWaveformBars painter;
    for (const QColor& fill : fills) {
      // Three frames, the bars moved by a fraction of a pixel each time.
      for (const double shift : {0.0, 0.37, 2.4321}) {
        std::vector<MacWaveform::Bar> bars;
        std::size_t n = 0;
        for (double x = width - 1.5 - shift; x > -3.5; x -= 3.5 + 0.0131 * (n % 5)) {
          const double amplitude = c.amplitudes[n % c.amplitudes.size()] + 0.0137 * double(n % 7);
          ++n;
          bars.push_back({x, height / 2 - amplitude, 1.5, 2 * amplitude, 0.75});
        }
        QImage background(int(width * c.ratio), int(height * c.ratio), QImage::Format_RGB32);
        background.setDevicePixelRatio(c.ratio);
        background.fill(QColor(236, 236, 236));
        QImage picture(background.size(), QImage::Format_ARGB32_Premultiplied);
        picture.setDevicePixelRatio(c.ratio);
        picture.fill(Qt::transparent);
        ASSERT_TRUE(painter.paint(picture, bars, fill, c.ratio));
        QImage drawn = background;
        QPainter over(&drawn);
        over.drawImage(QPointF(0, 0), picture);
        over.end();

        const QImage expected = engineFill(background, bars, fill);
        const Difference d = difference(drawn, expected);
        EXPECT_LE(d.most, 4) << fill.name().toStdString() << " shifted " << shift;
        EXPECT_LT(d.pixels, 0.05 * double(expected.width() * expected.height()))
            << fill.name().toStdString() << " shifted " << shift;
      }
    }
  }
}

TEST(MacWaveformBars, BarsTooWideForThePiecesAreLeftToTheEngine) {
  MacWaveformBars painter;
  QImage picture(100, 56, QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  const QImage before = picture;
  EXPECT_FALSE(painter.paint(picture, {{10, 2, 1.5, 40, 0.75}, {20, 2, 9, 40, 4.5}}, Qt::red, 1));
  EXPECT_EQ(picture, before) << "nothing painted";
}

// The view paints through the pieces: its picture at loud, quiet and silent levels, recording,
// idle and muted, is the engine's.
TEST_F(MacWaveformViewTest, PaintsWhatTheEngineFills) {
  view.setRecording(true);
  view.show();
  for (const float level : {1.0f, 0.02f, 0.3f, 0.6f, 1.0f}) {
    view.setLevel(level);
    dispatcher.advance(dispatch::seconds(0.5));
  }
  const auto check = [this](style::Colour colour, double opacity) {
    const QImage drawn = view.grab().toImage();
    const auto bars =
        view.waveform().draw(view.width(), view.height(), dispatcher.clock().nowSeconds());
    ASSERT_FALSE(bars.empty());
    QImage background(drawn.size(), drawn.format());
    background.setDevicePixelRatio(drawn.devicePixelRatio());
    background.fill(view.palette().color(QPalette::Window));
    const QImage expected =
        engineFill(background, bars, style::colour(colour, view.palette(), opacity));
    const Difference d = difference(drawn, expected);
    EXPECT_LE(d.most, 4);
    EXPECT_LT(d.pixels, 0.05 * double(drawn.width() * drawn.height()));
  };
  check(style::Colour::red, 0.9);
  view.setRecording(false);
  check(style::Colour::secondary, 0.55);
  view.setMuted(true);
  dispatcher.advance(dispatch::seconds(1.0));
  check(style::Colour::secondary, 0.3);
}

// Records the rectangles of the paint events a widget gets.
class PaintedRects : public QObject {
 public:
  std::vector<QRect> rects;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) rects.push_back(static_cast<QPaintEvent*>(event)->rect());
    return false;
  }
};

// Each tick redraws the rows between the highest and the lowest bar, of now and of the tick
// before: a silent waveform's row of dots is a few rows high, and loud bars that scroll out
// leave nothing behind them on the screen.
TEST_F(MacWaveformViewTest, EachTickRedrawsTheRowsOfItsBarsAndLeavesNothingBehind) {
  PaintedRects repaints;
  view.installEventFilter(&repaints);
  const auto tickFor = [this](double seconds) {
    for (int i = 0; i < int(std::lround(seconds * 60)); ++i) {
      dispatcher.advance(dispatch::seconds(MacWaveform::tickSeconds));
      QCoreApplication::processEvents();
    }
  };
  view.setLevel(1.0f);
  view.show();
  tickFor(1.0);
  ASSERT_FALSE(repaints.rects.empty());
  EXPECT_GE(repaints.rects.back().height(), 52) << "loud bars: nearly the whole height";
  view.setLevel(0.0f);
  tickFor(3.0);  // the loud bars scroll out after 2.5 s

  repaints.rects.clear();
  tickFor(0.5);
  ASSERT_GE(repaints.rects.size(), 15u) << "the dots move on with the clock";
  for (const QRect& rect : repaints.rects) {
    EXPECT_EQ(rect.width(), view.width());
    // The 2.5-point dots about the centre line, and a row each side for their edges.
    EXPECT_LE(rect.height(), 6) << "rows " << rect.top() << " to " << rect.bottom();
  }
  const QImage onScreen =
      view.screen()->grabWindow(view.winId()).toImage().convertToFormat(QImage::Format_ARGB32);
  const QImage whole = view.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(onScreen.size(), whole.size());
  EXPECT_TRUE(onScreen == whole) << "the screen shows the waveform as drawn whole";
  EXPECT_EQ(painted().rows, 4) << "a row of dots, nothing left of the loud bars";
}

TEST_F(MacWaveformViewTest, AFreshViewPaintsNothing) {
  view.setLevel(1.0f);
  view.show();
  const Painted p = painted();
  EXPECT_EQ(p.rows, 0);
}

}  // namespace
}  // namespace orvanta
