// What the main window's root view keeps to itself, read by tests: the sheets it presents and
// how often it built and refreshed its content.
#pragma once

#include <QDialog>

#include "app/views/content_view.h"

namespace orvanta {

class ContentViewTestPeer {
 public:
  // The sheet shown while its flag is set or the model asks; null once it went away.
  static QDialog* cameraGuide(const ContentView& view) { return view.cameraGuide_.data(); }
  static QDialog* passwordPrompt(const ContentView& view) { return view.passwordPrompt_.data(); }
  // Contents built (one per language) and refreshes run.
  static int buildCount(const ContentView& view) { return view.buildCount_; }
  static int refreshCount(const ContentView& view) { return view.refreshCount_; }
};

}  // namespace orvanta
