// A main() for test programs that draw with Qt: a Qt application on the offscreen platform
// exists while the tests run, so fonts and widgets work without a display. Use it in place of
// gtest_main:
//   ORVANTA_OFFSCREEN_GUI_TEST_MAIN()                 QGuiApplication (pictures, text)
//   ORVANTA_OFFSCREEN_TEST_MAIN(QApplication)         widgets; include <QApplication> first
// The application is made after the test options are read and goes before the program ends,
// with the objects that asked to be deleted later gone first, so that Qt has let go of what
// it made for the tests when the leak check runs. A test that draws on threads of its own ends
// them before it returns: Qt frees a thread's font caches when the thread ends, and a thread
// that outlives the application crashes in Qt's clean-up or hangs the leak check.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <cstdlib>

#define ORVANTA_OFFSCREEN_TEST_MAIN(ApplicationClass)                      \
  int main(int argc, char** argv) {                                        \
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);                           \
    ::testing::InitGoogleTest(&argc, argv);                                \
    int result = 0;                                                        \
    {                                                                      \
      ApplicationClass app(argc, argv);                                    \
      result = RUN_ALL_TESTS();                                            \
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); \
    }                                                                      \
    return result;                                                         \
  }

#define ORVANTA_OFFSCREEN_GUI_TEST_MAIN() ORVANTA_OFFSCREEN_TEST_MAIN(QGuiApplication)
