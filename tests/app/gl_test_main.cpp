// main() for the widget tests that draw with OpenGL: a private X server (Xvfb) with Mesa's
// software renderer in place of the offscreen platform, which has no OpenGL; the QApplication
// goes before the program ends, as in widget_test_main.cpp.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <cstdio>
#include <cstdlib>

#include "test_support/private_xvfb.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Mesa's driver stays loaded until the process ends, so leak reports can still name it.
  ::dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
  orvanta::test::PrivateXvfb xvfb;
  if (!xvfb.ok()) {
    std::fprintf(stderr, "no private X server (Xvfb): cannot draw with OpenGL\n");
    return 1;
  }
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  int result = 0;
  {
    QApplication app(argc, argv);
    result = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
#if defined(__SANITIZE_ADDRESS__)
  // The leak check runs now, while Mesa's render threads wait idle; at exit they are being torn
  // down while the check stops every thread, and its tracer can crash on one halfway gone.
  __lsan_do_leak_check();
#endif
  return result;
}
