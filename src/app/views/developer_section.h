// The developer section at the bottom of the main window: the switches that run the app without
// a phone (the demo picture, the demo tone) and play the virtual microphone on the speakers (the
// monitor), the monitor's error cut after two lines, and a note about demo mode with a link to
// the camera extension's settings. Always shown.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <memory>

#include "app/app_model.h"
#include "app/extension_settings.h"
#include "app/views/view_parts.h"

namespace orvanta {

class DeveloperSection : public QWidget {
 public:
  static constexpr int kMonitorErrorLines = 2;

  DeveloperSection(std::shared_ptr<AppModel> model,
                   std::shared_ptr<const ExtensionSettings> extensionSettings,
                   QWidget* parent = nullptr);

  // Reads the model again.
  void refresh();

  LabelledSwitch* demoSwitch() const { return demo_; }
  LabelledSwitch* demoAudioSwitch() const { return demoAudio_; }
  LabelledSwitch* monitorSwitch() const { return monitor_; }
  LineLimitedLabel* monitorError() const { return monitorError_; }
  QLabel* note() const { return note_; }
  QPushButton* settingsLink() const { return settings_; }

 private:
  std::shared_ptr<AppModel> model_;
  std::shared_ptr<const ExtensionSettings> extensionSettings_;
  LabelledSwitch* demo_ = nullptr;
  LabelledSwitch* demoAudio_ = nullptr;
  LabelledSwitch* monitor_ = nullptr;
  LineLimitedLabel* monitorError_ = nullptr;
  QLabel* note_ = nullptr;
  QPushButton* settings_ = nullptr;
};

}  // namespace orvanta
