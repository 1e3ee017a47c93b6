// main() for the widget tests: a QApplication on the offscreen platform exists while the tests
// run and goes before the program ends, with the objects that asked to be deleted later gone
// first, so that Qt has let go of what the tests made when the leak check runs. The widgets are
// drawn in the app's own style.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <cstdlib>

#include "app/views/style.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::testing::InitGoogleTest(&argc, argv);
  int result = 0;
  {
    QApplication app(argc, argv);
    // The app's style, as the app installs it, so that the pictures show the window as it is.
    QApplication::setStyle(new orvanta::style::TextCentringStyle);
    result = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return result;
}
