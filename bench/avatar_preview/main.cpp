// The avatar preview on the software renderer (Mesa's llvmpipe through OpenGL, on a private
// Xvfb), at its size in the effect sheet (324 x 176) and at 300 x 300:
//  - the first frame: from making the widget to the first picture read back (the shaders are
//    generated then);
//  - a frame: one tick of the idle animation, drawn and read back (grabFramebuffer), as p50 and
//    p90 against the goal of 20 ms at the sheet's size, and the tick alone (the rig's pose and
//    the 3D nodes moved, nothing drawn);
//  - the sheet left open for a few seconds, ticking on the app's main queue (the Qt event loop):
//    the process's CPU time per second (all threads, Mesa's included) and the frames drawn per
//    second, against the same seconds with the preview hidden.
//
// `--frames N` only draws N frames at the sheet's size (for perf or callgrind);
// `--pictures DIR` instead saves the pictures of a few looks in fixed poses as PNG files, and
// `--compare DIR_A DIR_B` compares two such sets (largest and mean difference per channel, share
// of pixels off by more than 4 levels), so a change to the drawing can show it keeps the picture.
#include <fmt/format.h>
#include <sys/resource.h>
#include <time.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/avatar_preview/avatar_rig_preview.h"
#include "platform/qt/qt_dispatcher.h"
#include "test_support/manual_dispatcher.h"
#include "test_support/private_xvfb.h"

using namespace orvanta;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Finer than getrusage: for one frame's CPU time.
double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

void waitExposed(QWidget& widget) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline &&
         (widget.windowHandle() == nullptr || !widget.windowHandle()->isExposed())) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
}

constexpr int kFrames = 200;
// The most one frame may take at the sheet's size on the software renderer.
constexpr double kGoalMs = 20;

struct Figures {
  double firstFrameMs = 0;
  double frameMedianMs = 0;
  double frameP90Ms = 0;
  double frameP99Ms = 0;
  double tickMedianUs = 0;
  double cpuPerFrameMs = 0;  // every thread's, Mesa's included
  // The same per frame: less disturbed than the wall clock by other programs on the machine.
  double cpuP50Ms = 0;
  double cpuP90Ms = 0;
  bool openGL = false;
};

Figures measureFrames(int width, int height) {
  Figures figures;
  dispatch::ManualDispatcher dispatcher;
  const AvatarCustomization look = AvatarCustomization::defaults(AvatarCharacter::female);

  const auto start = Clock::now();
  AvatarRigPreview preview({dispatcher.mainQueue(), nullptr});
  preview.resize(width, height);
  preview.setAvatar(AvatarCharacter::female, look);
  preview.show();
  waitExposed(preview);
  preview.grabFramebuffer();
  figures.firstFrameMs = millisSince(start);
  figures.openGL = preview.rendersWithOpenGL();

  std::vector<double> frames;
  std::vector<double> ticks;
  std::vector<double> cpuFrames;
  const double cpuStart = cpuSeconds();
  for (int i = 0; i < kFrames; ++i) {
    const double frameCpuStart = processCpuSeconds();
    const auto tickStart = Clock::now();
    preview.coordinator()->tick();
    ticks.push_back(millisSince(tickStart) * 1000);
    preview.grabFramebuffer();
    frames.push_back(millisSince(tickStart));
    cpuFrames.push_back((processCpuSeconds() - frameCpuStart) * 1000);
  }
  figures.cpuPerFrameMs = (cpuSeconds() - cpuStart) * 1000 / kFrames;
  figures.frameMedianMs = median(frames);
  figures.frameP90Ms = percentile(frames, 0.90);
  figures.cpuP50Ms = median(cpuFrames);
  figures.cpuP90Ms = percentile(cpuFrames, 0.90);
  figures.frameP99Ms = percentile(frames, 0.99);
  figures.tickMedianUs = median(ticks);
  return figures;
}

struct Load {
  double cpuPerSecond = 0;  // seconds of CPU per second
  double framesPerSecond = 0;
};

// The preview shown (or hidden) for `seconds` with the real event loop, its timer ticking on
// the app's main queue.
Load measureOpenSheet(bool shown, double seconds) {
  dispatch::QtDispatcher dispatcher;
  AvatarRigPreview preview({dispatcher.mainQueue(), nullptr});
  preview.resize(324, 176);
  preview.setAvatar(AvatarCharacter::male, AvatarCustomization::defaults(AvatarCharacter::male));
  preview.show();
  waitExposed(preview);
  preview.grabFramebuffer();  // shaders ready before measuring
  if (!shown) preview.hide();

  int frames = 0;
  QObject::connect(preview.quickWindow(), &QQuickWindow::afterRendering, [&] { ++frames; });
  const double cpuStart = cpuSeconds();
  const auto start = Clock::now();
  QEventLoop loop;
  QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
  Load load;
  const double wall = millisSince(start) / 1000;
  load.cpuPerSecond = (cpuSeconds() - cpuStart) / wall;
  load.framesPerSecond = frames / wall;
  return load;
}

// Looks and times of day (seconds since the reference date) whose pictures are compared: both
// characters with their defaults, eyes open and mid-blink, and every hair and mouth style.
struct Shot {
  AvatarCharacter character;
  AvatarCustomization look;
  double time;
};

std::vector<Shot> shots() {
  constexpr double kOpenEyes = 793800001.0;  // 1 s after a blink
  constexpr double kMidBlink = 793800000.01;
  std::vector<Shot> list;
  for (AvatarCharacter character : AvatarCharacter::allCases()) {
    const AvatarCustomization defaults = AvatarCustomization::defaults(character);
    list.push_back({character, defaults, kOpenEyes});
    list.push_back({character, defaults, kMidBlink});
    for (AvatarHairStyle hair : AvatarHairStyle::allCases()) {
      AvatarCustomization look = defaults;
      look.hairStyle = hair;
      const auto other = std::size_t(AvatarHairStyle::Value(hair));
      look.mouthStyle = AvatarMouthStyle::allCases()[other];
      look.noseStyle = AvatarNoseStyle::allCases()[other];
      look.browStyle = AvatarBrowStyle::allCases()[other];
      list.push_back({character, look, kOpenEyes + 2.5});
    }
  }
  return list;
}

// Kept out of line so that callgrind can count only these frames
// (--toggle-collect='*drawFrames*').
[[gnu::noinline]] void drawFrames(AvatarRigPreview& preview, int count) {
  for (int i = 0; i < count; ++i) {
    preview.coordinator()->tick();
    preview.grabFramebuffer();
  }
}

// Draws `count` frames at the sheet's size after the first few, and measures nothing itself: for
// a profiler or an instruction counter, which are not disturbed by other programs' load.
int framesForProfiler(int count) {
  dispatch::ManualDispatcher dispatcher;
  AvatarRigPreview preview({dispatcher.mainQueue(), nullptr});
  preview.resize(324, 176);
  preview.setAvatar(AvatarCharacter::female,
                    AvatarCustomization::defaults(AvatarCharacter::female));
  preview.show();
  waitExposed(preview);
  for (int i = 0; i < 3; ++i) preview.grabFramebuffer();
  drawFrames(preview, count);
  fmt::print("{} frames drawn at 324x176 ({})\n", count,
             preview.rendersWithOpenGL() ? "OpenGL" : "NOT OpenGL");
  return 0;
}

int savePictures(const QString& folder) {
  QDir().mkpath(folder);
  int index = 0;
  for (const Shot& shot : shots()) {
    dispatch::ManualDispatcher dispatcher;
    const double time = shot.time;
    AvatarRigPreview preview({dispatcher.mainQueue(), [time] { return time; }});
    preview.resize(324, 176);
    preview.setAvatar(shot.character, shot.look);
    preview.show();
    waitExposed(preview);
    const QImage image = preview.grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    if (!preview.rendersWithOpenGL()) {
      fmt::print("not drawn with OpenGL: no pictures\n");
      return 1;
    }
    image.save(QString("%1/shot-%2.png").arg(folder).arg(index++, 2, 10, QChar('0')));
  }
  fmt::print("{} pictures in {}\n", index, folder.toStdString());
  return 0;
}

int comparePictures(const QString& before, const QString& after) {
  const QStringList names = QDir(before).entryList({"shot-*.png"}, QDir::Files, QDir::Name);
  if (names.isEmpty()) {
    fmt::print("no pictures in {}\n", before.toStdString());
    return 1;
  }
  int worst = 0;
  double sum = 0;
  long long channels = 0;
  long long pixels = 0;
  long long off = 0;
  for (const QString& name : names) {
    const QImage a = QImage(before + "/" + name).convertToFormat(QImage::Format_RGB32);
    const QImage b = QImage(after + "/" + name).convertToFormat(QImage::Format_RGB32);
    if (a.isNull() || a.size() != b.size()) {
      fmt::print("{}: missing or of another size\n", name.toStdString());
      return 1;
    }
    int shotWorst = 0;
    long long shotOff = 0;
    for (int y = 0; y < a.height(); ++y) {
      const auto* rowA = reinterpret_cast<const QRgb*>(a.constScanLine(y));
      const auto* rowB = reinterpret_cast<const QRgb*>(b.constScanLine(y));
      for (int x = 0; x < a.width(); ++x) {
        const int d[3] = {std::abs(qRed(rowA[x]) - qRed(rowB[x])),
                          std::abs(qGreen(rowA[x]) - qGreen(rowB[x])),
                          std::abs(qBlue(rowA[x]) - qBlue(rowB[x]))};
        const int most = std::max({d[0], d[1], d[2]});
        sum += d[0] + d[1] + d[2];
        channels += 3;
        shotWorst = std::max(shotWorst, most);
        if (most > 4) ++shotOff;
        ++pixels;
      }
    }
    worst = std::max(worst, shotWorst);
    off += shotOff;
    fmt::print("{}: largest difference {} levels, {} pixels off by more than 4\n",
               name.toStdString(), shotWorst, shotOff);
  }
  fmt::print(
      "{} pictures: largest difference {} levels of 255, mean {:.3f} levels per channel, "
      "{:.3f}% of pixels off by more than 4 levels\n",
      names.size(), worst, sum / double(channels), 100.0 * double(off) / double(pixels));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  test::PrivateXvfb xvfb;
  if (!xvfb.ok()) {
    fmt::print("no private X server (Xvfb): nothing measured\n");
    return 1;
  }
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication app(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "--pictures") == 0) return savePictures(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--frames") == 0) {
    return framesForProfiler(std::max(1, std::atoi(argv[2])));
  }
  if (argc == 4 && std::strcmp(argv[1], "--compare") == 0) {
    return comparePictures(argv[2], argv[3]);
  }

  for (const auto& [width, height] : {std::pair{324, 176}, std::pair{300, 300}}) {
    const Figures f = measureFrames(width, height);
    fmt::print(
        "{}x{} ({}): first frame {:.0f} ms; frame (tick + draw + read back) p50 {:.2f} ms, "
        "p90 {:.2f} ms, p99 {:.2f} ms, CPU {:.2f} ms; tick alone median {:.0f} us\n",
        width, height, f.openGL ? "OpenGL" : "NOT OpenGL", f.firstFrameMs, f.frameMedianMs,
        f.frameP90Ms, f.frameP99Ms, f.cpuPerFrameMs, f.tickMedianUs);
    if (width == 324) {
      fmt::print(
          "  sheet size, goal {:.0f} ms a frame: wall p50 {:.2f} ms ({:.2f}x the goal), p90 {:.2f} "
          "ms ({:.2f}x); CPU p50 {:.2f} ms ({:.2f}x), p90 {:.2f} ms ({:.2f}x)\n",
          kGoalMs, f.frameMedianMs, f.frameMedianMs / kGoalMs, f.frameP90Ms, f.frameP90Ms / kGoalMs,
          f.cpuP50Ms, f.cpuP50Ms / kGoalMs, f.cpuP90Ms, f.cpuP90Ms / kGoalMs);
    }
  }
  const Load hidden = measureOpenSheet(false, 3);
  const Load open = measureOpenSheet(true, 5);
  fmt::print(
      "sheet open 324x176: {:.1f}% of one core ({:.1f} frames/s drawn); preview hidden: {:.1f}% "
      "({:.1f} frames/s)\n",
      open.cpuPerSecond * 100, open.framesPerSecond, hidden.cpuPerSecond * 100,
      hidden.framesPerSecond);
  return 0;
}
