// The sheet that walks the user through allowing the camera extension while the app asks for
// it. It follows the camera manager's status live: the three steps until the extension is
// active (with a waiting row while the request is pending), then a success message. It never
// closes by itself: Done (Return once the camera is active), Escape or closing the sheet finish
// it, and the window then sets showCameraGuide back to false.
//
// "Open settings" opens the camera extension's folder (ExtensionSettings); the button is hidden
// while there is nothing to open.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <memory>
#include <vector>

#include "app/extension_settings.h"
#include "media/camera/virtual_camera_manager.h"

namespace orvanta {

class CameraActivationGuideView : public QDialog {
 public:
  static constexpr int kWidth = 420;

  CameraActivationGuideView(std::shared_ptr<VirtualCameraManager> camera,
                            std::shared_ptr<const ExtensionSettings> extensionSettings,
                            QWidget* parent = nullptr);
  ~CameraActivationGuideView() override;

  // Reads the camera's status again.
  void refresh();
  // The guide's close action.
  void dismiss();

  QLabel* title() const { return title_; }
  QWidget* success() const { return success_; }
  QPushButton* successDone() const { return successDone_; }
  QWidget* steps() const { return steps_; }
  const std::vector<QLabel*>& stepTexts() const { return stepTexts_; }
  QWidget* waitingRow() const { return waiting_; }
  QPushButton* settingsButton() const { return settings_; }
  QPushButton* doneButton() const { return done_; }

 protected:
  void reject() override;

 private:
  std::shared_ptr<VirtualCameraManager> camera_;
  std::shared_ptr<const ExtensionSettings> extensionSettings_;
  VirtualCameraManager::ObserverId observer_ = 0;
  QLabel* title_ = nullptr;
  QWidget* success_ = nullptr;
  QLabel* successText_ = nullptr;
  QPushButton* successDone_ = nullptr;
  QWidget* steps_ = nullptr;
  std::vector<QLabel*> stepTexts_;
  QWidget* waiting_ = nullptr;
  QLabel* waitingText_ = nullptr;
  QWidget* buttons_ = nullptr;
  QPushButton* settings_ = nullptr;
  QPushButton* done_ = nullptr;
};

}  // namespace orvanta
