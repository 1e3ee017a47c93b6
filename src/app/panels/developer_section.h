// The developer section at the bottom of the main window: the switches that run the app without
// a phone (the demo picture, the demo tone) and play the virtual microphone on the speakers (the
// monitor), the monitor's error cut after two lines, and a note about demo mode with a link to
// the camera extension's settings. Always shown.
//
// The link shows while the extension's folder is there. The folder is looked for when the section
// is made and shown and each time the camera manager announces a change (an activation installs
// the extension there), never when the section redraws for the model.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <memory>

#include "app/app_model.h"
#include "app/extension_settings.h"
#include "app/panels/view_parts.h"

namespace orvanta {

class DeveloperSection : public QWidget {
 public:
  static constexpr int kMonitorErrorLines = 2;

  DeveloperSection(std::shared_ptr<AppModel> model,
                   std::shared_ptr<const ExtensionSettings> extensionSettings,
                   QWidget* parent = nullptr);
  ~DeveloperSection() override;

  // Reads the model again. Texts that depend on the language alone are set when the section is
  // made: the window makes it anew for another language.
  void refresh();

  LabelledSwitch* demoSwitch() const { return demo_; }
  LabelledSwitch* demoAudioSwitch() const { return demoAudio_; }
  LabelledSwitch* monitorSwitch() const { return monitor_; }
  LineLimitedLabel* monitorError() const { return monitorError_; }
  QLabel* note() const { return note_; }
  QPushButton* settingsLink() const { return settings_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void lookForExtensionFolder();

  std::shared_ptr<AppModel> model_;
  std::shared_ptr<const ExtensionSettings> extensionSettings_;
  LabelledSwitch* demo_ = nullptr;
  LabelledSwitch* demoAudio_ = nullptr;
  LabelledSwitch* monitor_ = nullptr;
  LineLimitedLabel* monitorError_ = nullptr;
  QLabel* note_ = nullptr;
  QPushButton* settings_ = nullptr;
  bool extensionFolderFound_ = false;
  VirtualCameraManager::ObserverId cameraObserver_ = 0;
};

}  // namespace orvanta
