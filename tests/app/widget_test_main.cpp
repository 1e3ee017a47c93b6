// main() for the widget tests: a QApplication on the offscreen platform exists while the tests
// run and goes before the program ends, with the objects that asked to be deleted later gone
// first, so that Qt has let go of what the tests made when the leak check runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::testing::InitGoogleTest(&argc, argv);
  int result = 0;
  {
    QApplication app(argc, argv);
    result = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return result;
}
