// The virtual-devices section of the main window, one row: the virtual camera's card (enable,
// waiting for the extension, feed on or off, failed with what to do next) and the virtual
// microphone's part (the routing switch and the driver's versions when the driver is installed;
// otherwise a notice with an install button, whose alert installs the driver's audio server
// modules, and a look every 2 seconds for a driver that arrived on its own, loaded by hand with
// pactl for example).
//
// It redraws when the window calls refresh and by itself when the camera manager, the router or
// the driver check announce a change. Its texts that depend on the language alone are set when it
// is made (the window makes it anew for another language). The camera extension's folder, whose
// presence shows the open-settings button, is looked for when the section is made and shown and
// after the camera manager announced a change (an activation installs the extension there),
// never at every redraw.
#pragma once

#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <memory>

#include "app/app_model.h"
#include "app/extension_settings.h"
#include "app/panels/view_parts.h"
#include "app/views/content_view_state.h"
#include "media/monitor/driver_check.h"
#include "platform/dispatch.h"

namespace orvanta {

// Where macOS opens the Login Items and Extensions pane of System Settings, opens the folder the
// camera extension is installed in (see ExtensionSettings). False when there is nothing to
// open yet; the buttons that call it are hidden then.
bool openLoginItemsSettings(const ExtensionSettings& settings);

class VirtualDevicesSection : public QWidget {
 public:
  struct Dependencies {
    std::shared_ptr<AppModel> model;
    std::shared_ptr<DriverCheck> driverCheck;
    std::shared_ptr<const ExtensionSettings> extensionSettings;
    // The main queue's timers (the driver's polling); the model's dispatcher.
    std::shared_ptr<dispatch::Dispatcher> dispatcher;
  };

  // The pause between looks for a driver that arrived while the install button shows.
  static constexpr double kDriverPollSeconds = 2.0;
  // The reason the enable and retry buttons give when they ask for the extension.
  static constexpr const char* kActivationReason = "virtualCameraControl";

  enum class Card { idle, activating, activeOn, activeOff, failed };

  VirtualDevicesSection(Dependencies dependencies, ViewStateOwner& states,
                        QWidget* parent = nullptr);
  ~VirtualDevicesSection() override;

  // Reads the camera manager, the router, the driver check and the view states again.
  void refresh();
  // The enable and retry buttons: the guide sheet opens, and the extension is asked for.
  void enableVirtualCamera();

  Card card() const { return card_; }
  bool isPollingForDriver() const { return poll_ != nullptr; }

  // The parts, for the window's tests.
  QLabel* title() const { return title_; }
  QPushButton* enableButton() const { return enable_; }
  QWidget* activatingCard() const { return activating_; }
  QPushButton* activatingSettingsButton() const { return activatingSettings_; }
  QWidget* activeOnCard() const { return activeOn_; }
  QLabel* activeOnText() const { return activeOnText_; }
  QPushButton* disableButton() const { return disable_; }
  QWidget* activeOffCard() const { return activeOff_; }
  QPushButton* enableSoftButton() const { return enableSoft_; }
  QWidget* failedCard() const { return failed_; }
  QPushButton* retryButton() const { return retry_; }
  QLabel* failedText() const { return failedText_; }
  QLabel* unsignedHint() const { return unsignedHint_; }
  QLabel* needsApplicationsHint() const { return needsApplications_; }
  QPushButton* copyButton() const { return copy_; }
  QLabel* copyFailedText() const { return copyFailed_; }
  QWidget* micControls() const { return micControls_; }
  LabelledSwitch* micSwitch() const { return micSwitch_; }
  QLabel* currentVersion() const { return currentVersion_; }
  QLabel* checkingText() const { return checking_; }
  QLabel* latestVersion() const { return latest_; }
  QPushButton* updateButton() const { return update_; }
  QWidget* upToDate() const { return upToDate_; }
  QWidget* missingRow() const { return missing_; }
  QPushButton* installButton() const { return install_; }
  QMessageBox* installAlert() const { return alert_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void buildCameraCard(QWidget* card);
  void buildMicPart(QWidget* part);
  void retext();
  void scheduleRefresh();
  void updateTasks(bool driverInstalled);
  void startPolling();
  void stopPolling();
  void showInstallAlert();
  void installDriver();

  Dependencies deps_;
  ViewStateOwner& states_;
  Card card_ = Card::idle;

  QLabel* title_ = nullptr;
  QPushButton* enable_ = nullptr;
  QWidget* activating_ = nullptr;
  QLabel* pendingText_ = nullptr;
  QPushButton* activatingSettings_ = nullptr;
  QWidget* activeOn_ = nullptr;
  QLabel* activeOnText_ = nullptr;
  QPushButton* disable_ = nullptr;
  QWidget* activeOff_ = nullptr;
  QLabel* activeOffText_ = nullptr;
  QPushButton* enableSoft_ = nullptr;
  QWidget* failed_ = nullptr;
  QPushButton* retry_ = nullptr;
  QLabel* failedText_ = nullptr;
  QLabel* unsignedHint_ = nullptr;
  QLabel* needsApplications_ = nullptr;
  QPushButton* copy_ = nullptr;
  QLabel* copyFailed_ = nullptr;

  QWidget* micControls_ = nullptr;
  LabelledSwitch* micSwitch_ = nullptr;
  QLabel* currentVersion_ = nullptr;
  QLabel* checking_ = nullptr;
  QLabel* latest_ = nullptr;
  QPushButton* update_ = nullptr;
  QWidget* upToDate_ = nullptr;
  QLabel* upToDateText_ = nullptr;
  QWidget* missing_ = nullptr;
  QLabel* missingText_ = nullptr;
  QPushButton* install_ = nullptr;
  QPointer<QMessageBox> alert_;

  bool refreshPending_ = false;
  bool versionRowsOnScreen_ = false;
  bool extensionFolderStale_ = true;
  bool extensionFolderFound_ = false;
  std::shared_ptr<dispatch::Timer> poll_;
  VirtualCameraManager::ObserverId cameraObserver_ = 0;
  VirtualMicRouter::ObserverId routerObserver_ = 0;
  DriverCheck::ObserverId driverObserver_ = 0;
};

}  // namespace orvanta
