// The avatar preview on the software renderer (Mesa's llvmpipe through OpenGL, on a private
// Xvfb), at its size in the effect sheet (324 x 176) and at 300 x 300:
//  - the first frame: from making the widget to the first picture read back (the shaders are
//    generated then);
//  - a frame: one tick of the idle animation, drawn and read back (grabFramebuffer), and the
//    tick alone (the rig's pose and the 3D nodes moved, nothing drawn);
//  - the sheet left open for a few seconds, ticking on the app's main queue (the Qt event loop):
//    the process's CPU time per second (all threads, Mesa's included) and the frames drawn per
//    second, against the same seconds with the preview hidden.
#include <fmt/format.h>
#include <sys/resource.h>

#include <QApplication>
#include <QEventLoop>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "app/sheets/avatar_rig_preview.h"
#include "platform/manual_dispatcher.h"
#include "platform/qt/qt_dispatcher.h"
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

struct Figures {
  double firstFrameMs = 0;
  double frameMedianMs = 0;
  double frameP99Ms = 0;
  double tickMedianUs = 0;
  double cpuPerFrameMs = 0;  // every thread's, Mesa's included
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
  const double cpuStart = cpuSeconds();
  for (int i = 0; i < kFrames; ++i) {
    const auto tickStart = Clock::now();
    preview.coordinator()->tick();
    ticks.push_back(millisSince(tickStart) * 1000);
    preview.grabFramebuffer();
    frames.push_back(millisSince(tickStart));
  }
  figures.cpuPerFrameMs = (cpuSeconds() - cpuStart) * 1000 / kFrames;
  figures.frameMedianMs = median(frames);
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

  for (const auto& [width, height] : {std::pair{324, 176}, std::pair{300, 300}}) {
    const Figures f = measureFrames(width, height);
    fmt::print(
        "{}x{} ({}): first frame {:.0f} ms; frame (tick + draw + read back) median {:.2f} ms, "
        "p99 {:.2f} ms, CPU {:.2f} ms; tick alone median {:.0f} us\n",
        width, height, f.openGL ? "OpenGL" : "NOT OpenGL", f.firstFrameMs, f.frameMedianMs,
        f.frameP99Ms, f.cpuPerFrameMs, f.tickMedianUs);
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
