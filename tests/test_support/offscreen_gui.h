// A main() for test programs that draw text: a QGuiApplication on the offscreen platform exists
// while the tests run, so fonts can be set without a display. Use it in place of gtest_main:
//   ORVANTA_OFFSCREEN_GUI_TEST_MAIN()
#pragma once

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdlib>

#define ORVANTA_OFFSCREEN_GUI_TEST_MAIN()        \
  int main(int argc, char** argv) {              \
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1); \
    ::testing::InitGoogleTest(&argc, argv);      \
    QGuiApplication app(argc, argv);             \
    return RUN_ALL_TESTS();                      \
  }
