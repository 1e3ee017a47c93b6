/*
 * Keeps one row of the main window current: a title, the virtual camera's card, a divider and the
 * virtual microphone's part. The constructor builds every variant of both parts up front; refresh
 * only chooses which variants are visible and fills the texts that depend on engine state, while
 * retext sets the texts that depend on the language alone. The camera manager, the router and the
 * driver check reach the section through observers that call scheduleRefresh, which folds a burst
 * of announcements into one refresh on the next turn of the event loop. Each refresh ends in
 * updateTasks, which starts or stops the driver polling and asks for a version check when the
 * version rows come on screen.
 */
#include "app/panels/virtual_devices_section.h"

#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "app/views/style.h"
#include "media/audio/virtual_mic_router.h"
#include "media/camera/virtual_camera_manager.h"
#include "support/localization.h"

namespace orvanta {

namespace {

// The width the failed card's texts wrap at.
constexpr int kFailedTextWidth = 300;
// The logical size of the symbol images in the cards; symbolLabel hands the label's device pixel
// ratio along with it.
constexpr int kSymbolPixels = 14;

// For keys whose text takes no arguments; texts with arguments go through localized and
// QString::fromStdString instead.
QString text(std::string_view key) { return localizedQString(key); }

// Used both for real rows and for the stacks whose children refresh shows one at a time: a hidden
// child takes no room in a Qt layout, so a stack is as wide as its visible child.
QHBoxLayout* rowLayout(QWidget* owner, int spacing) {
  auto* row = new QHBoxLayout(owner);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  return row;
}

// With autoDefault off, the button never becomes the default button that Return presses.
QPushButton* footnoteButton(QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setAutoDefault(false);
  button->setFont(style::font(style::TextStyle::footnote));
  return button;
}

// The colour is resolved against the label's palette, and the pixmap drawn for its device pixel
// ratio, once, when the label is made.
QLabel* symbolLabel(std::string_view symbol, style::Colour colour, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(style::symbolPixmap(
      symbol, kSymbolPixels, style::colour(colour, label->palette()), label->devicePixelRatioF()));
  return label;
}

// The fixed width gives word wrap a width to break at, so long failure texts grow downward instead
// of widening the row.
QLabel* wrappingLabel(style::TextStyle textStyle, style::Colour colour, QWidget* parent) {
  QLabel* label = makeLabel(QString(), textStyle, style::Weight::regular, colour, parent);
  label->setWordWrap(true);
  label->setFixedWidth(kFailedTextWidth);
  return label;
}

}  // namespace

// Returns what the settings' open reports; the buttons in this section ignore it.
bool openLoginItemsSettings(const ExtensionSettings& settings) { return settings.open(); }

VirtualDevicesSection::VirtualDevicesSection(Dependencies dependencies, ViewStateOwner& states,
                                             QWidget* parent)
    : QWidget(parent), deps_(std::move(dependencies)), states_(states) {
  // The row's children in order: title, camera card, divider, microphone part, then a stretch that
  // keeps them packed to the leading edge.
  auto* row = rowLayout(this, 16);

  title_ = makeLabel(QString(), style::TextStyle::footnote, style::Weight::medium,
                     style::Colour::primary, this);
  row->addWidget(title_, 0, Qt::AlignVCenter);

  auto* card = new QWidget(this);
  buildCameraCard(card);
  row->addWidget(card, 0, Qt::AlignVCenter);

  row->addWidget(makeDivider(Qt::Vertical, 18, this), 0, Qt::AlignVCenter);

  auto* mic = new QWidget(this);
  buildMicPart(mic);
  row->addWidget(mic, 0, Qt::AlignVCenter);
  row->addStretch(1);

  // Announcements of the engines arrive on the main queue, sometimes from inside an operation
  // a button of this section started: the section redraws once the event loop comes back.
  QPointer<VirtualDevicesSection> guard(this);
  // The ids are kept for the destructor. The QPointer guard turns a callback that arrives after
  // the section is gone into nothing.
  cameraObserver_ = deps_.model->virtualCamera()->addObserver([guard] {
    if (!guard) return;
    // An activation installs the extension into its folder.
    guard->extensionFolderStale_ = true;
    guard->scheduleRefresh();
  });
  routerObserver_ = deps_.model->virtualMic().addObserver([guard] {
    if (guard) guard->scheduleRefresh();
  });
  // The driver check announces the start and the end of a version check and each refresh, so the
  // version rows follow it.
  driverObserver_ = deps_.driverCheck->addObserver([guard] {
    if (guard) guard->scheduleRefresh();
  });
  // Both build functions must have run: retext writes into every label and button they made, and
  // refresh then picks what is visible.
  retext();
  refresh();
}

// Polling stops first so the main queue's repeating timer is cancelled; the observers are removed
// so no announcement is queued for a section that is gone.
VirtualDevicesSection::~VirtualDevicesSection() {
  stopPolling();
  deps_.model->virtualCamera()->removeObserver(cameraObserver_);
  deps_.model->virtualMic().removeObserver(routerObserver_);
  deps_.driverCheck->removeObserver(driverObserver_);
  // The alert's parent is the window, not the section, so it would outlive the section without
  // this; it is deleted through the event loop.
  if (alert_) alert_->deleteLater();
}

// Five siblings in one stack: enable_, activating_, activeOn_, activeOff_ and failed_. refresh
// shows exactly one, the one that matches card_.
void VirtualDevicesSection::buildCameraCard(QWidget* card) {
  auto* stack = rowLayout(card, 0);

  enable_ = new QPushButton(card);
  enable_->setAutoDefault(false);
  // Enable and retry both ask for the extension through enableVirtualCamera.
  connect(enable_, &QPushButton::clicked, this, [this] { enableVirtualCamera(); });
  stack->addWidget(enable_, 0, Qt::AlignVCenter);

  activating_ = new QWidget(card);
  {
    auto* row = rowLayout(activating_, 8);
    row->addWidget(new Spinner(activating_), 0, Qt::AlignVCenter);
    pendingText_ = makeLabel(QString(), style::TextStyle::footnote, style::Weight::regular,
                             style::Colour::secondary, activating_);
    row->addWidget(pendingText_, 0, Qt::AlignVCenter);
    // Shown by refresh only while extensionFolderFound_ is true, and only ever seen inside the
    // activating card.
    activatingSettings_ = footnoteButton(activating_);
    connect(activatingSettings_, &QPushButton::clicked, this,
            [this] { openLoginItemsSettings(*deps_.extensionSettings); });
    row->addWidget(activatingSettings_, 0, Qt::AlignVCenter);
  }
  stack->addWidget(activating_, 0, Qt::AlignVCenter);

  activeOn_ = new QWidget(card);
  {
    auto* row = rowLayout(activeOn_, 8);
    row->addWidget(symbolLabel("video.fill", style::Colour::green, activeOn_), 0, Qt::AlignVCenter);
    activeOnText_ = makeLabel(QString(), style::TextStyle::footnote, style::Weight::regular,
                              style::Colour::primary, activeOn_);
    row->addWidget(activeOnText_, 0, Qt::AlignVCenter);
    disable_ = footnoteButton(activeOn_);
    connect(disable_, &QPushButton::clicked, this,
            [this] { deps_.model->setVirtualCameraStreamEnabled(false); });
    row->addWidget(disable_, 0, Qt::AlignVCenter);
  }
  stack->addWidget(activeOn_, 0, Qt::AlignVCenter);

  activeOff_ = new QWidget(card);
  {
    auto* row = rowLayout(activeOff_, 8);
    row->addWidget(symbolLabel("video.slash", style::Colour::secondary, activeOff_), 0,
                   Qt::AlignVCenter);
    activeOffText_ = makeLabel(QString(), style::TextStyle::footnote, style::Weight::regular,
                               style::Colour::secondary, activeOff_);
    row->addWidget(activeOffText_, 0, Qt::AlignVCenter);
    enableSoft_ = footnoteButton(activeOff_);
    connect(enableSoft_, &QPushButton::clicked, this,
            [this] { deps_.model->setVirtualCameraStreamEnabled(true); });
    row->addWidget(enableSoft_, 0, Qt::AlignVCenter);
  }
  stack->addWidget(activeOff_, 0, Qt::AlignVCenter);

  // A column: retry, the failure's text, then hints that refresh picks from the extension's
  // entitlement and location.
  failed_ = new QWidget(card);
  {
    auto* column = new QVBoxLayout(failed_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    retry_ = new QPushButton(failed_);
    retry_->setAutoDefault(false);
    connect(retry_, &QPushButton::clicked, this, [this] { enableVirtualCamera(); });
    column->addWidget(retry_, 0, Qt::AlignLeading);
    failedText_ = wrappingLabel(style::TextStyle::caption2, style::Colour::red, failed_);
    column->addWidget(failedText_);
    unsignedHint_ = wrappingLabel(style::TextStyle::caption2, style::Colour::secondary, failed_);
    column->addWidget(unsignedHint_);
    needsApplications_ =
        wrappingLabel(style::TextStyle::caption2, style::Colour::secondary, failed_);
    column->addWidget(needsApplications_);
    copy_ = footnoteButton(failed_);
    connect(copy_, &QPushButton::clicked, this,
            [this] { deps_.model->installVirtualCameraToApplications(); });
    column->addWidget(copy_, 0, Qt::AlignLeading);
    copyFailed_ = wrappingLabel(style::TextStyle::caption2, style::Colour::red, failed_);
    column->addWidget(copyFailed_);
  }
  stack->addWidget(failed_, 0, Qt::AlignVCenter);
}

// Two siblings: micControls_ while the driver is installed, missing_ otherwise.
void VirtualDevicesSection::buildMicPart(QWidget* part) {
  auto* stack = rowLayout(part, 0);

  micControls_ = new QWidget(part);
  {
    auto* row = rowLayout(micControls_, 12);
    micSwitch_ = new LabelledSwitch(QString(), micControls_);
    // refresh right after the request sets the switch from router.routing(), so a request the
    // model did not carry out puts the switch back.
    micSwitch_->onToggle = [this](bool wanted) {
      deps_.model->setMicRouting(wanted);
      refresh();
    };
    row->addWidget(micSwitch_, 0, Qt::AlignVCenter);

    // The current version always shows; after it comes the checking text, or the latest version
    // with either the update link or the up-to-date mark.
    auto* versions = new QWidget(micControls_);
    auto* rows = rowLayout(versions, 8);
    currentVersion_ = makeLabel(QString(), style::TextStyle::caption, style::Weight::regular,
                                style::Colour::secondary, versions);
    rows->addWidget(currentVersion_, 0, Qt::AlignVCenter);
    checking_ = makeLabel(QString(), style::TextStyle::caption, style::Weight::regular,
                          style::Colour::secondary, versions);
    rows->addWidget(checking_, 0, Qt::AlignVCenter);
    latest_ = makeLabel(QString(), style::TextStyle::caption, style::Weight::regular,
                        style::Colour::secondary, versions);
    rows->addWidget(latest_, 0, Qt::AlignVCenter);
    update_ = new LinkButton(QString(), versions);
    update_->setFont(style::font(style::TextStyle::caption));
    connect(update_, &QPushButton::clicked, this,
            [this] { deps_.driverCheck->openDriverWebPage(); });
    rows->addWidget(update_, 0, Qt::AlignVCenter);
    upToDate_ = new QWidget(versions);
    {
      auto* label = rowLayout(upToDate_, 4);
      label->addWidget(symbolLabel("checkmark.circle.fill", style::Colour::green, upToDate_), 0,
                       Qt::AlignVCenter);
      upToDateText_ = makeLabel(QString(), style::TextStyle::caption, style::Weight::regular,
                                style::Colour::green, upToDate_);
      label->addWidget(upToDateText_, 0, Qt::AlignVCenter);
    }
    rows->addWidget(upToDate_, 0, Qt::AlignVCenter);
    row->addWidget(versions, 0, Qt::AlignVCenter);
  }
  stack->addWidget(micControls_, 0, Qt::AlignVCenter);

  missing_ = new QWidget(part);
  {
    auto* row = rowLayout(missing_, 8);
    missingText_ = makeLabel(QString(), style::TextStyle::footnote, style::Weight::regular,
                             style::Colour::secondary, missing_);
    row->addWidget(missingText_, 0, Qt::AlignVCenter);
    install_ = footnoteButton(missing_);
    connect(install_, &QPushButton::clicked, this, [this] {
      // refresh sees the state set and no alert open, and opens the alert.
      states_.setShowMicInstallAlert(true);
      refresh();
    });
    row->addWidget(install_, 0, Qt::AlignVCenter);
  }
  stack->addWidget(missing_, 0, Qt::AlignVCenter);
}

// Texts that carry state (the failure, the copy failure and both versions) are set by refresh
// instead.
void VirtualDevicesSection::retext() {
  title_->setText(text("mac.virtual.section"));
  enable_->setText(buttonTitle(text("mac.virtual.enable_camera")));
  enable_->setToolTip(
      QString::fromStdString(localized("mac.virtual.camera.help", localized("app.name"))));
  pendingText_->setText(text("mac.virtual.camera.pending"));
  activatingSettings_->setText(buttonTitle(text("mac.camera.guide.open_settings")));
  activeOnText_->setText(
      QString::fromStdString(localized("mac.virtual.camera.active", localized("app.name"))));
  disable_->setText(buttonTitle(text("mac.virtual.camera.disable")));
  // The tooltip sits on the whole off card, so hovering its symbol, text or button shows it.
  activeOff_->setToolTip(text("mac.virtual.camera.disabled.help"));
  activeOffText_->setText(text("mac.virtual.camera.disabled"));
  enableSoft_->setText(buttonTitle(text("mac.virtual.camera.enable_soft")));
  retry_->setText(buttonTitle(text("mac.virtual.camera.retry")));
  unsignedHint_->setText(text("mac.virtual.unsigned_hint"));
  needsApplications_->setText(text("mac.virtual.needs_applications"));
  copy_->setText(buttonTitle(text("mac.virtual.copy_launch")));
  micSwitch_->setText(text("mac.virtual.mic.toggle"));
  micSwitch_->setToolTip(text("mac.virtual.mic.help"));
  checking_->setText(text("mac.virtual.mic.driver.checking"));
  update_->setText(buttonTitle(text("mac.virtual.mic.driver.update")));
  update_->setToolTip(text("mac.virtual.mic.driver.update.help"));
  upToDateText_->setText(text("mac.virtual.mic.driver.uptodate"));
  missingText_->setText(text("mac.virtual.mic.missing"));
  install_->setText(buttonTitle(text("mac.virtual.mic.install")));
}

// The flag is cleared first: a timer from scheduleRefresh that fires after this direct call finds
// it false and does nothing, and an announcement made during this call schedules a fresh redraw.
void VirtualDevicesSection::refresh() {
  refreshPending_ = false;
  VirtualCameraManager& camera = *deps_.model->virtualCamera();
  VirtualMicRouter& router = deps_.model->virtualMic();

  // The camera's card.
  const VirtualCameraManager::Status& status = camera.status();
  switch (status.kind()) {
    case VirtualCameraManager::Status::Kind::idle:
      card_ = Card::idle;
      break;
    case VirtualCameraManager::Status::Kind::activating:
      card_ = Card::activating;
      break;
    case VirtualCameraManager::Status::Kind::active:
      // An active extension has two cards. Example: status active with the stream disabled gives
      // Card::activeOff, whose button turns the stream back on.
      card_ = camera.streamEnabled() ? Card::activeOn : Card::activeOff;
      break;
    case VirtualCameraManager::Status::Kind::failed:
      card_ = Card::failed;
      break;
  }
  enable_->setVisible(card_ == Card::idle);
  activating_->setVisible(card_ == Card::activating);
  // The folder is looked for only when marked stale (made, shown, or after a camera announcement),
  // not on every redraw.
  if (extensionFolderStale_) {
    extensionFolderFound_ = deps_.extensionSettings->available();
    extensionFolderStale_ = false;
  }
  activatingSettings_->setVisible(extensionFolderFound_);
  activeOn_->setVisible(card_ == Card::activeOn);
  activeOff_->setVisible(card_ == Card::activeOff);
  failed_->setVisible(card_ == Card::failed);
  // The failure texts are updated only while the failed card shows; otherwise they keep their last
  // values hidden.
  if (card_ == Card::failed) {
    // The failure's text may carry the system's words: shown as text, not markup.
    failedText_->setText(QString::fromStdString(
        localized("mac.virtual.camera.failed", displayText(status.message()).toStdString())));
    const bool entitled = camera.hasInstallEntitlement();
    const bool inApplications = camera.isInApplications();
    // Three cases. Not entitled: only the unsigned hint. Entitled and not in Applications: the
    // needs-Applications hint and the copy button, plus the copy failure when a message exists.
    // Entitled and in Applications: none of them.
    unsignedHint_->setVisible(!entitled);
    needsApplications_->setVisible(entitled && !inApplications);
    copy_->setVisible(entitled && !inApplications);
    const std::optional<std::string>& copyMessage = camera.copyMessage();
    copyFailed_->setVisible(entitled && !inApplications && copyMessage.has_value());
    // The text is filled whenever a message exists, even while the line stays hidden.
    if (copyMessage) {
      copyFailed_->setText(QString::fromStdString(
          localized("mac.virtual.copy_failed", displayText(*copyMessage).toStdString())));
    }
  }

  // The microphone's part.
  const bool installed = router.isDriverInstalled();
  // Exactly one of the two microphone variants is visible.
  micControls_->setVisible(installed);
  missing_->setVisible(!installed);
  if (installed) {
    micSwitch_->setOn(router.routing());
    // Without a known installed version the label shows the localized unknown text.
    const std::optional<std::string> version = deps_.driverCheck->installedDriverVersion();
    currentVersion_->setText(QString::fromStdString(localized(
        "mac.virtual.mic.driver.current", version ? displayText(*version).toStdString()
                                                  : localized("mac.virtual.mic.driver.unknown"))));
    const bool checking = deps_.driverCheck->checkingDriverUpdate();
    const std::optional<std::string>& latest = deps_.driverCheck->latestDriverVersion();
    const bool newer = deps_.driverCheck->driverUpdateAvailable();
    // Example traces: checking shows only the checking text; not checking with a latest version
    // and a newer one shows latest and update; not checking with a latest version and no newer one
    // shows latest and up to date; no latest version shows neither.
    checking_->setVisible(checking);
    latest_->setVisible(!checking && latest.has_value());
    if (latest) {
      latest_->setText(QString::fromStdString(localized("mac.virtual.mic.driver.latest", *latest)));
    }
    update_->setVisible(!checking && latest.has_value() && newer);
    upToDate_->setVisible(!checking && latest.has_value() && !newer);
  }

  // The install alert follows its state.
  if (states_.states().showMicInstallAlert && !alert_) {
    showInstallAlert();
  } else if (!states_.states().showMicInstallAlert && alert_) {
    // Closing deletes the alert through WA_DeleteOnClose, which nulls alert_.
    alert_->close();
  }
  // Last, so the polling and the version check see the visibility set above.
  updateTasks(installed);
}

// Coalesces announcements. Example: three announcements in one turn of the event loop set the flag
// once, start one timer and cause one refresh.
void VirtualDevicesSection::scheduleRefresh() {
  if (refreshPending_) return;
  refreshPending_ = true;
  // With this as the context object, the timer is dropped if the section is destroyed first.
  QTimer::singleShot(0, this, [this] {
    // The flag is false when a direct refresh already ran in between.
    if (refreshPending_) refresh();
  });
}

// Starts and stops the background work from what is on screen; it changes no widget.
void VirtualDevicesSection::updateTasks(bool driverInstalled) {
  const bool onScreen = isVisible();
  // Each time the version rows come on screen, the driver check may fetch the latest version.
  const bool rowsOnScreen = onScreen && driverInstalled;
  // An edge, not a level. Example: hidden, then shown with the driver installed, turns
  // versionRowsOnScreen_ from false to true, so a check is asked for; later refreshes while still
  // shown find it already true and ask for none.
  const bool cameOnScreen = rowsOnScreen && !versionRowsOnScreen_;
  versionRowsOnScreen_ = rowsOnScreen;
  // While the install button is on screen, look for the driver every 2 seconds.
  if (onScreen && !driverInstalled) {
    // Both calls are idempotent, so every refresh may call them.
    startPolling();
  } else {
    stopPolling();
  }
  // Last: the check announces its start at once, and the section redraws for it later.
  if (cameOnScreen) deps_.driverCheck->checkDriverUpdate(false);
}

// poll_ being set means a timer runs already. The closure holds only a weak_ptr, so the timer
// never keeps the driver check alive; the first look and each later one come kDriverPollSeconds
// apart.
void VirtualDevicesSection::startPolling() {
  if (poll_) return;
  const std::weak_ptr<DriverCheck> check = deps_.driverCheck;
  poll_ = deps_.dispatcher->mainQueue()->schedule(dispatch::seconds(kDriverPollSeconds),
                                                  dispatch::seconds(kDriverPollSeconds), [check] {
                                                    // The check tells its observers, this section
                                                    // among them, to read the driver again.
                                                    if (auto c = check.lock()) c->refresh();
                                                  });
}

// The timer is cancelled before being dropped, since dropping the pointer alone is not shown to
// stop it.
void VirtualDevicesSection::stopPolling() {
  if (!poll_) return;
  poll_->cancel();
  poll_.reset();
}

// isVisible is already true here, so refresh's updateTasks starts the polling or the version
// check; the folder is marked stale so a reopened window looks for it again.
void VirtualDevicesSection::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  extensionFolderStale_ = true;
  refresh();
}

// Clearing the flag makes the next show count as coming on screen, which asks for a new version
// check.
void VirtualDevicesSection::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  versionRowsOnScreen_ = false;
  stopPolling();
}

// The guide's state is set before the request, so the guide observing the camera manager is there
// to follow the activation; the refresh shows the activating card if the status changed during the
// call.
void VirtualDevicesSection::enableVirtualCamera() {
  states_.setShowCameraGuide(true);
  deps_.model->activateVirtualCamera(kActivationReason);
  refresh();
}

// Parented to the window and window-modal, so the alert is a sheet over the whole window rather
// than over this section.
void VirtualDevicesSection::showInstallAlert() {
  auto* alert = new QMessageBox(window());
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setWindowModality(Qt::WindowModal);
  alert->setIcon(QMessageBox::NoIcon);
  alert->setTextFormat(Qt::PlainText);
  alert->setText(text("mac.virtual.mic.alert.title"));
  alert->setInformativeText(text("mac.virtual.mic.missing"));
  QPushButton* install =
      alert->addButton(buttonTitle(text("mac.virtual.mic.install")), QMessageBox::AcceptRole);
  QPushButton* cancel =
      alert->addButton(buttonTitle(text("common.cancel")), QMessageBox::RejectRole);
  alert->setDefaultButton(install);
  alert->setEscapeButton(cancel);
  QPointer<VirtualDevicesSection> guard(this);
  // The alert is the context object, so the connection goes with it; the guard covers a section
  // destroyed while the alert stays open.
  connect(alert, &QMessageBox::finished, alert, [guard, alert, install] {
    if (!guard) return;
    // Any end other than the install button (cancel, Escape, close) counts as not installing.
    const bool installing = alert->clickedButton() == install;
    // Cleared before the refresh below, so that refresh does not open the alert again.
    guard->states_.setShowMicInstallAlert(false);
    // Installing starts once the alert has gone; its wait for the sound server happens off the
    // main queue.
    if (installing) {
      QTimer::singleShot(0, guard, [guard] {
        if (guard) guard->installDriver();
      });
    }
    // Scheduled rather than direct, because this runs inside the alert's own finished signal.
    guard->scheduleRefresh();
  });
  alert_ = alert;
  alert->open();
}

// On failure the driver's web page opens instead; the section redraws in both cases so the install
// row follows the driver.
void VirtualDevicesSection::installDriver() {
  QPointer<VirtualDevicesSection> guard(this);
  deps_.driverCheck->openInstaller([guard](bool installed) {
    if (!guard) return;
    if (!installed) guard->deps_.driverCheck->openDriverWebPage();
    guard->refresh();
  });
}

}  // namespace orvanta
