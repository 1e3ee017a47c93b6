/*
 * Guides the user through allowing the virtual camera extension while it follows the camera
 * manager: an observer calls refresh on each announcement, and refresh resets every text and
 * switches between two views. While the status is active only the success message and its Done
 * button show; otherwise the three numbered steps, a waiting row while activating, and the
 * settings and Done buttons show. Every way of closing, Escape included through reject, goes
 * through dismiss and accepts the dialog.
 */
#include "app/sheets/camera_activation_guide.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "app/panels/view_parts.h"
#include "app/panels/virtual_devices_section.h"
#include "app/views/style.h"
#include "support/localization.h"

namespace orvanta {

namespace {

// The side of a step's badge; the step's text width is derived from it.
constexpr int kBadge = 20;

// A step's number on a filled circle of the accent colour at 18 % opacity.
class StepBadge : public QWidget {
 public:
  // A fixed square size, so the ellipse painted in it is a circle.
  StepBadge(QString number, QWidget* parent) : QWidget(parent), number_(std::move(number)) {
    setFixedSize(kBadge, kBadge);
    setFont(style::font(style::TextStyle::caption, style::Weight::bold));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The application's palette for this widget's class, rather than the widget's own.
    const QPalette base = QApplication::palette(this);
    painter.setPen(Qt::NoPen);
    painter.setBrush(style::colour(style::Colour::tint, base, 0.18));
    painter.drawEllipse(QRectF(rect()));
    painter.setPen(style::colour(style::Colour::primary, base));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, number_);
  }

 private:
  QString number_;
};

QHBoxLayout* plainRow(QWidget* owner, int spacing) {
  auto* row = new QHBoxLayout(owner);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  return row;
}

}  // namespace

CameraActivationGuideView::CameraActivationGuideView(
    std::shared_ptr<VirtualCameraManager> camera,
    std::shared_ptr<const ExtensionSettings> extensionSettings, QWidget* parent)
    : QDialog(parent),
      camera_(std::move(camera)),
      extensionSettings_(std::move(extensionSettings)) {
  // makeSheetFrame gives the column the views are added to and the sheet's title label.
  const auto [column, title] = makeSheetFrame(this, kWidth);
  title_ = title;
  constexpr int kInner = kWidth - 40;

  // Active: the success message and Done, the default button.
  success_ = new QWidget(this);
  {
    auto* stack = new QVBoxLayout(success_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    auto* label = new QWidget(success_);
    auto* row = plainRow(label, 6);
    auto* icon = new QLabel(label);
    icon->setPixmap(style::symbolPixmap("checkmark.circle.fill", 16,
                                        style::colour(style::Colour::green, icon->palette()),
                                        icon->devicePixelRatioF()));
    row->addWidget(icon, 0, Qt::AlignTop);
    successText_ = makeLabel(QString(), style::TextStyle::body, style::Weight::regular,
                             style::Colour::green, label);
    successText_->setWordWrap(true);
    // 22 is the icon's 16 pixels plus the row's spacing of 6, so the text fills the rest of
    // kInner.
    successText_->setFixedWidth(kInner - 22);
    row->addWidget(successText_, 1);
    stack->addWidget(label);
    auto* buttons = new QWidget(success_);
    auto* buttonRow = plainRow(buttons, 8);
    buttonRow->addStretch(1);
    successDone_ = new QPushButton(buttons);
    // Neither Done button becomes default by autoDefault; refresh makes this one default only
    // while the camera is active.
    successDone_->setAutoDefault(false);
    connect(successDone_, &QPushButton::clicked, this, [this] { dismiss(); });
    buttonRow->addWidget(successDone_);
    stack->addWidget(buttons);
  }
  column->addWidget(success_);

  // Otherwise: the steps, the waiting row, and the buttons without a keyboard shortcut.
  steps_ = new QWidget(this);
  {
    auto* stack = new QVBoxLayout(steps_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    // refresh writes stepTexts_[0] to [2], so it relies on these three steps being made.
    for (const char* number : {"1", "2", "3"}) {
      auto* step = new QWidget(steps_);
      auto* row = plainRow(step, 10);
      row->addWidget(new StepBadge(QString::fromLatin1(number), step), 0, Qt::AlignTop);
      QLabel* text = makeLabel(QString(), style::TextStyle::callout, style::Weight::regular,
                               style::Colour::primary, step);
      text->setWordWrap(true);
      // The badge plus the row's spacing of 10 are taken off kInner, so badge and text together
      // fill it.
      text->setFixedWidth(kInner - kBadge - 10);
      row->addWidget(text, 1, Qt::AlignTop);
      stack->addWidget(step);
      stepTexts_.push_back(text);
    }
  }
  column->addWidget(steps_);

  waiting_ = new QWidget(this);
  {
    auto* row = plainRow(waiting_, 8);
    row->addWidget(new Spinner(waiting_), 0, Qt::AlignVCenter);
    waitingText_ = makeLabel(QString(), style::TextStyle::footnote, style::Weight::regular,
                             style::Colour::secondary, waiting_);
    row->addWidget(waitingText_, 1, Qt::AlignVCenter);
  }
  column->addWidget(waiting_);

  buttons_ = new QWidget(this);
  {
    auto* row = plainRow(buttons_, 8);
    settings_ = new QPushButton(buttons_);
    settings_->setAutoDefault(false);
    connect(settings_, &QPushButton::clicked, this,
            [this] { openLoginItemsSettings(*extensionSettings_); });
    row->addWidget(settings_);
    row->addStretch(1);
    done_ = new QPushButton(buttons_);
    done_->setAutoDefault(false);
    connect(done_, &QPushButton::clicked, this, [this] { dismiss(); });
    row->addWidget(done_);
  }
  column->addWidget(buttons_);

  QPointer<CameraActivationGuideView> guard(this);
  // The guard turns an announcement that arrives after the dialog is gone into nothing.
  observer_ = camera_->addObserver([guard] {
    if (guard) guard->refresh();
  });
  refresh();
}

// After this no announcement reaches the dialog.
CameraActivationGuideView::~CameraActivationGuideView() { camera_->removeObserver(observer_); }

// Re-reads everything on each call, texts included, since the extension folder can appear between
// announcements.
void CameraActivationGuideView::refresh() {
  const QString title = localizedQString("mac.camera.guide.title");
  setWindowTitle(title);
  title_->setText(title);
  successText_->setText(localizedQString("mac.camera.guide.success"));
  successDone_->setText(buttonTitle(localizedQString("mac.camera.guide.done")));
  stepTexts_[0]->setText(localizedQString("mac.camera.guide.step1"));
  // The folder button is there only once the extension is installed; before that the step
  // must not send the user looking for it.
  const bool folderShown = extensionSettings_->available();
  // Example: before the extension is installed available() is false, so step 2 takes its
  // not-installed text and the settings button below is hidden.
  stepTexts_[1]->setText(localizedQString(folderShown ? "mac.camera.guide.step2"
                                                      : "mac.camera.guide.step2.not_installed"));
  stepTexts_[2]->setText(
      QString::fromStdString(localized("mac.camera.guide.step3", localized("app.name"))));
  waitingText_->setText(localizedQString("mac.camera.guide.waiting"));
  settings_->setText(buttonTitle(localizedQString("mac.camera.guide.open_settings")));
  done_->setText(buttonTitle(localizedQString("mac.camera.guide.done")));

  using Kind = VirtualCameraManager::Status::Kind;
  const Kind kind = camera_->status().kind();
  const bool active = kind == Kind::active;
  success_->setVisible(active);
  // Return presses Done only once the camera is active.
  successDone_->setDefault(active);
  steps_->setVisible(!active);
  // Idle and failed show the steps and buttons without the waiting row.
  waiting_->setVisible(kind == Kind::activating);
  buttons_->setVisible(!active);
  // Uses the same reading of available() as step 2, so the text and the button agree.
  settings_->setVisible(folderShown);
  // The views shown change the sheet's height, so its size is worked out again.
  adjustSize();
}

// Accepts whichever Done button was pressed, or however the sheet was closed.
void CameraActivationGuideView::dismiss() { QDialog::accept(); }

// Escape and closing the window call reject; routing it to dismiss ends the dialog as accepted
// either way.
void CameraActivationGuideView::reject() { dismiss(); }

}  // namespace orvanta
