/*
 * Builds and keeps up the main window's content. A LanguageRefresh calls build() to make a fresh
 * Body of pieces for the current language, while the view states, model, observers and the single
 * preview widget stay on ContentView across rebuilds. Change notices from the model, the camera
 * manager and the microphone router go through partsOf into scheduleRefresh, which ORs bits into
 * pendingParts_ and posts one queued refresh; refresh then updates only the marked pieces.
 * View-state setters store a changed flag and call syncPopovers or syncSheets, which open or
 * dismiss popovers and window-modal dialogs to match it.
 */
#include "app/views/content_view.h"

#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>

#include "app/option_texts.h"
#include "app/views/control_faces.h"
#include "app/views/controls_panel.h"
#include "app/views/faded_group.h"
#include "app/views/language_views.h"
#include "app/views/popover.h"
#include "app/views/preview_area.h"
#include "app/views/style.h"
#include "app/views/video_layer_view.h"
#include "media/audio/virtual_mic_router.h"
#include "media/camera/virtual_camera_manager.h"
#include "support/localization.h"

namespace orvanta {

namespace {

// The margin around the content and the space between its sections.
constexpr int kMargin = 20;
constexpr int kSectionSpacing = 12;
// The camera picker's inner margin and least width, used only by the camera maker in syncPopovers.
constexpr int kPickerMargin = 12;
constexpr int kCameraPickerWidth = 220;

// QString::fromStdString reads the bytes as UTF-8.
QString qtText(const std::string& text) { return QString::fromStdString(text); }

// Only WindowText changes, the role ElidedLabel::paintEvent takes its pen from, so the status line
// draws in the secondary colour while the rest of the palette stays as given.
QPalette secondaryText(const QPalette& base) {
  QPalette palette = base;
  palette.setColor(QPalette::WindowText, style::colour(style::Colour::secondary, base));
  return palette;
}

// An empty section: takes no height until its maker provides one.
QWidget* emptySection() { return new QWidget; }

// With no state every effect button shows off; the voice effect counts as on for any style other
// than off.
bool effectOn(EffectKind kind, const std::optional<StreamState>& state) {
  if (!state) return false;
  switch (kind) {
    case EffectKind::mosaic:
      return state->faceBlurOn;
    case EffectKind::voice:
      return state->voiceStyleValue() != VoiceStyle::off;
    case EffectKind::avatar:
      return state->avatarOn;
  }
  return false;
}

// Whatever a factory's section is, refresh it if it wants to be.
void refreshSection(QWidget* widget) {
  // Widgets that do not derive from Section, such as the plain QWidget from emptySection, are
  // skipped, and so is a null pointer, for which dynamic_cast yields null.
  if (auto* section = dynamic_cast<Section*>(widget)) section->refresh();
}

}  // namespace

// The content of one language: runs the action when shown each time it comes on screen.
class ContentView::Body : public QWidget {
 public:
  // shown_ may be empty; showEvent checks before calling it.
  Body(std::function<void()> shown) : shown_(std::move(shown)) {}

  // At least the window's least size, and more where the rows in this language need more:
  // texts of the longer languages do not fit the least width, and a fixed minimum would have the
  // layout squeeze them, cutting labels mid-word and buttons at their edges.
  QSize minimumSizeHint() const override {
    // expandedTo takes the larger value in each dimension: a layout needing 1100 by 600 gives 1100
    // by 660.
    return QWidget::minimumSizeHint().expandedTo(QSize(kMinimumWidth, kMinimumHeight));
  }

 protected:
  void showEvent(QShowEvent* event) override {
    // The base handler runs first, then the callback, once for each show of this body, so every
    // rebuilt body triggers it again.
    QWidget::showEvent(event);
    if (shown_) shown_();
  }

 private:
  std::function<void()> shown_;
};

// ---- ElidedLabel ------------------------------------------------------------------------------

ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent) {
  // Ignored lets the layout give any width, even less than the text needs, which paintEvent then
  // elides; the height stays one line.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
  // Equal text returns at once, so no geometry update or repaint is queued.
  if (text_ == text) return;
  text_ = text;
  setAccessibleName(text);
  // sizeHint's width follows the text, so the layout must be told it changed.
  updateGeometry();
  update();
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics metrics(font());
  // The preferred width is the whole text; minimumSizeHint below allows zero width, so the label
  // can shrink to nothing while keeping one line's height.
  return {metrics.horizontalAdvance(text_), metrics.height()};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  // visualAlignment turns AlignLeft into AlignRight in a right-to-left layout; drawText adds
  // AlignAbsolute, so this flipped value is used as it stands.
  const int align = int(QStyle::visualAlignment(layoutDirection(), Qt::AlignLeft));
  faces::drawText(painter, rect(), align | Qt::AlignVCenter, faces::elided(text_, font(), width()));
}

// ---- ContentView ------------------------------------------------------------------------------

ContentView::ContentView(std::shared_ptr<AppModel> model,
                         std::shared_ptr<dispatch::Dispatcher> dispatcher, Sections sections,
                         QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      dispatcher_(std::move(dispatcher)),
      sections_(std::move(sections)) {
  auto* layout = new QVBoxLayout(this);
  // No margins here: each Body sets its own kMargin.
  layout->setContentsMargins(0, 0, 0, 0);

  // The one preview widget over the model's preview; each build places it in its preview area.
  preview_ = new VideoLayerView(model_->videoView(), this);
  // The preview is parented to this view, not to a content, and stays hidden until a build places
  // it in a preview area.
  preview_->hide();

  // Each content the LanguageRefresh shows is made by build().
  refresh_ = new LanguageRefresh([this] { return build(); }, this);
  refresh_->setAboutToRebuild([this] {
    // The old content goes: keep the preview, and let go of what points into it.
    if (pieces_.previewArea != nullptr) pieces_.previewArea->releasePreview(this);
    for (Popover* popover : {pieces_.aspectPopover, pieces_.qualityPopover, pieces_.audioPopover,
                             pieces_.cameraPopover, pieces_.effectPopover}) {
      if (popover != nullptr) popover->dismiss();
    }
    // With pieces_ cleared, refresh skips the pieces and syncPopovers returns at once until build
    // fills pieces_ again.
    pieces_ = {};
    effectShown_.reset();
  });
  // A new content starts with every part refreshed, so it shows current values at once.
  refresh_->setRebuilt([this](QWidget*) { refreshNow(); });
  layout->addWidget(refresh_);

  modelObserver_ =
      model_->addObserver([this](AppModel::Field field) { scheduleRefresh(partsOf(field)); });
  if (const auto& camera = model_->virtualCamera()) {
    // The camera observer is added only when the model has a virtual camera; the destructor checks
    // the same way before removing it.
    cameraObserver_ = camera->addObserver([this] { scheduleRefresh(kVirtualDevices); });
  }
  routerObserver_ = model_->virtualMic().addObserver([this] { scheduleRefresh(kVirtualDevices); });
  // Fills whatever content exists now; with no body yet, only the picker flags and the sheets are
  // touched.
  refreshNow();
}

ContentView::~ContentView() {
  // Each observer added in the constructor is removed, so no callback reaches this view after it
  // is gone.
  model_->removeObserver(modelObserver_);
  if (const auto& camera = model_->virtualCamera()) camera->removeObserver(cameraObserver_);
  model_->virtualMic().removeObserver(routerObserver_);
  // A QPointer turns null once its dialog is deleted, so only dialogs still alive are deleted
  // here.
  if (cameraGuide_) delete cameraGuide_.data();
  if (passwordPrompt_) delete passwordPrompt_.data();
}

QWidget* ContentView::build() {
  // The build and refresh counts are read by tests.
  ++buildCount_;
  // Starts from empty pieces so no pointer into a previous content remains.
  pieces_ = {};
  effectShown_.reset();
  auto* body = new Body([this] { shown(); });
  pieces_.body = body;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  column->setSpacing(kSectionSpacing);

  // Header.
  auto* header = new QHBoxLayout;
  pieces_.appName = new QLabel(qtText(localized("app.name")), body);
  // Plain text keeps the name from being read as rich text.
  pieces_.appName->setTextFormat(Qt::PlainText);
  pieces_.appName->setFont(style::font(style::TextStyle::title3, style::Weight::bold));
  pieces_.status = new ElidedLabel(body);
  pieces_.status->setFont(style::font(style::TextStyle::footnote));
  pieces_.status->setPalette(secondaryText(pieces_.status->palette()));
  pieces_.languagePicker = new LanguagePicker(body);
  header->addWidget(pieces_.appName, 0, Qt::AlignBottom);
  // Only the status line stretches, so it takes the width left by the name and the picker and
  // elides within it.
  header->addWidget(pieces_.status, 1, Qt::AlignBottom);
  header->addWidget(pieces_.languagePicker, 0, Qt::AlignVCenter);
  column->addLayout(header);

  // Preview area.
  pieces_.previewArea = new PreviewArea(model_, body);
  // The one preview widget moves into each new preview area.
  pieces_.previewArea->setPreview(preview_);
  // Stretch 1 gives the preview area all spare height.
  column->addWidget(pieces_.previewArea, 1);

  // Effect buttons row.
  auto* effects = new QHBoxLayout;
  effects->setContentsMargins(12, 0, 12, 0);
  effects->setSpacing(0);
  for (const EffectKind kind : EffectKind::allCases()) {
    auto* button = new CircleButton(body);
    button->setCaption(qtText(shortTitleOf(kind)));
    // Clicking the button of the effect already shown does nothing, as setEffectSheet returns
    // early on an equal kind; it closes through the popover instead.
    connect(button, &QAbstractButton::clicked, this, [this, kind] { setEffectSheet(kind); });
    effects->addWidget(button, 1);
    // Buttons are stored by the kind's index, which refresh and syncPopovers use to find a kind's
    // button.
    pieces_.effectButtons[std::size_t(kind)] = button;
  }
  column->addLayout(effects);

  // Controls panel.
  ControlsPanel::Actions actions;
  // Each toggle reads the current flag, so a second click on the same control closes its picker.
  actions.toggleAspectPicker = [this] { setShowAspectPicker(!states_.showAspectPicker); };
  actions.toggleQualityPicker = [this] { setShowQualityPicker(!states_.showQualityPicker); };
  actions.toggleAudioPicker = [this] { setShowAudioPicker(!states_.showAudioPicker); };
  actions.toggleCameraPicker = [this] { setShowCameraPicker(!states_.showCameraPicker); };
  actions.toggleMirror = [this] { toggleMirror(); };
  pieces_.controlsPanel = new ControlsPanel(model_, dispatcher_, std::move(actions), body);
  // Faded as one picture, redrawn only where a part of it changed: the waveform moves on while
  // the controls beside it stay as they are.
  controlsOpacity_ = new FadedGroupEffect(pieces_.controlsPanel);
  // The panel starts faded; refresh turns the effect off, showing the panel at full opacity, once
  // a state is shown.
  controlsOpacity_->setOpacity(kInertOpacity);
  pieces_.controlsPanel->setGraphicsEffect(controlsOpacity_);
  column->addWidget(pieces_.controlsPanel);

  // 5 to 8: the connection panel, a divider, the virtual devices, the developer section.
  auto make = [this, body](const std::function<QWidget*(ContentView&)>& maker) {
    // An empty maker, or one returning null, leaves an empty QWidget in the section's place.
    QWidget* section = maker ? maker(*this) : nullptr;
    if (section == nullptr) section = emptySection();
    // Parenting to the body ties the section's life to this content.
    section->setParent(body);
    return section;
  };
  pieces_.connectionPanel = make(sections_.connectionPanel);
  column->addWidget(pieces_.connectionPanel);
  auto* divider = new QFrame(body);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setForegroundRole(QPalette::Mid);
  column->addWidget(divider);
  pieces_.virtualDevicesSection = make(sections_.virtualDevicesSection);
  column->addWidget(pieces_.virtualDevicesSection);
  pieces_.developerSection = make(sections_.developerSection);
  column->addWidget(pieces_.developerSection);

  // The popovers belong to this content; their flags belong to the view.
  auto popover = [this, body](std::function<void()> closed) {
    auto* p = new Popover(body);
    // When a popover closes by itself, its callback clears the matching flag, so the flag and the
    // popover agree.
    p->setClosedByItself(std::move(closed));
    return p;
  };
  pieces_.aspectPopover = popover([this] { setShowAspectPicker(false); });
  pieces_.qualityPopover = popover([this] { setShowQualityPicker(false); });
  pieces_.audioPopover = popover([this] { setShowAudioPicker(false); });
  pieces_.cameraPopover = popover([this] { setShowCameraPicker(false); });
  pieces_.effectPopover = popover([this] { setEffectSheet(std::nullopt); });
  return body;
}

// shown runs for each new body, so after a language change the demo cameras are named again and
// open popovers come back.
void ContentView::shown() {
  // Runs once per process; later calls return at once.
  model_->start();
  // The demo cameras take their names in the language now in effect.
  model_->setDemoDevices(AppModel::makeDemoState().devices);
  // Popovers whose flags were set while the content was away open again.
  syncPopovers();
}

// ---- view states ------------------------------------------------------------------------------

void ContentView::setManualIP(std::string text) {
  // An unchanged address schedules no refresh.
  if (states_.manualIP == text) return;
  states_.manualIP = std::move(text);
  scheduleRefresh(kConnectionPanel);
}

void ContentView::setShowCameraPicker(bool show) {
  if (states_.showCameraPicker == show) return;
  states_.showCameraPicker = show;
  // Popovers follow the flag at once; the queued shown-state refresh then updates the pickers'
  // checkmarks.
  syncPopovers();
  scheduleRefresh(kShownState);
}

void ContentView::setShowAspectPicker(bool show) {
  if (states_.showAspectPicker == show) return;
  states_.showAspectPicker = show;
  syncPopovers();
  scheduleRefresh(kShownState);
}

void ContentView::setShowQualityPicker(bool show) {
  if (states_.showQualityPicker == show) return;
  states_.showQualityPicker = show;
  syncPopovers();
  scheduleRefresh(kShownState);
}

void ContentView::setShowAudioPicker(bool show) {
  if (states_.showAudioPicker == show) return;
  states_.showAudioPicker = show;
  syncPopovers();
  scheduleRefresh(kShownState);
}

void ContentView::setEffectSheet(std::optional<EffectKind> kind) {
  if (states_.effectSheet == kind) return;
  states_.effectSheet = kind;
  syncPopovers();
  scheduleRefresh(kShownState);
}

// The guide follows its flag through syncSheets, then the sheet part is refreshed in the next
// turn.
void ContentView::setShowCameraGuide(bool show) {
  if (states_.showCameraGuide == show) return;
  states_.showCameraGuide = show;
  syncSheets();
  scheduleRefresh(kSheets);
}

void ContentView::setShowMicInstallAlert(bool show) {
  if (states_.showMicInstallAlert == show) return;
  states_.showMicInstallAlert = show;
  // No sheet is opened here: the virtual devices section reads the flag when it refreshes.
  scheduleRefresh(kVirtualDevices);
}

void ContentView::toggleMirror() { model_->toggleMirror(); }

// ---- refreshing -------------------------------------------------------------------------------

ContentView::Parts ContentView::partsOf(AppModel::Field field) {
  using Field = AppModel::Field;
  // A field value not listed below falls through to kAllParts.
  switch (field) {
    case Field::status:
      return kHeader;
    case Field::audioLevel:
      return kLevel;
    case Field::state:
      // The connection panel's title names the phone the state names.
      return kShownState | kConnectionPanel;
    case Field::demoMode:
      return kShownState | kDeveloper;
    case Field::demoState:
    case Field::effectMessage:  // the effect popover's alert
      return kShownState;
    case Field::devices:
    case Field::deviceNames:
    case Field::isConnected:
    case Field::lastTargetName:
      return kConnectionPanel;
    case Field::demoAudio:
    case Field::monitorAudio:
    case Field::monitorError:
      return kDeveloper;
    case Field::authPromptVisible:
    case Field::authErrorMessage:
    case Field::authTargetName:
      return kSheets;
  }
  return kAllParts;
}

void ContentView::scheduleRefresh(Parts parts) {
  // Whether a refresh is already posted is read before the OR: kHeader then kLevel in one turn
  // posts once, with pendingParts_ at 5 when it runs.
  const bool posted = pendingParts_ != 0;
  pendingParts_ |= parts;
  // A request for no parts posts nothing.
  if (posted || parts == 0) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // If refreshNow ran before this queued call, pendingParts_ is 0 and the call does nothing.
        if (pendingParts_ != 0) refresh(pendingParts_);
      },
      Qt::QueuedConnection);
}

void ContentView::refreshNow() { refresh(kAllParts); }

void ContentView::refresh(Parts parts) {
  // Cleared first, so a change announced during this refresh posts a new pass instead of being
  // lost.
  pendingParts_ = 0;
  ++refreshCount_;
  const bool shownState = (parts & kShownState) != 0;
  const std::optional<StreamState> state =
      shownState ? model_->displayState() : std::optional<StreamState>();
  if (shownState && !state) {
    // The pickers belong to the controls panel, which goes inert when the state goes away (a
    // disconnect, demo mode off): they close with it instead of staying open and clickable.
    states_.showAspectPicker = false;
    states_.showQualityPicker = false;
    states_.showAudioPicker = false;
    states_.showCameraPicker = false;
  }
  // Without a body only the flags and the sheets are brought up to date.
  if (pieces_.body != nullptr) {
    if (parts & kHeader) pieces_.status->setText(qtText(model_->status()));
    ControlsPanel* controls = pieces_.controlsPanel;
    if (shownState) {
      pieces_.previewArea->refresh();
      for (const EffectKind kind : EffectKind::allCases()) {
        pieces_.effectButtons[std::size_t(kind)]->setFace(effectOn(kind, state),
                                                          std::string(kind.symbolName()));
      }
      controls->refresh();
      // Without a state the panel is drawn faded and takes no clicks.
      controls->setEnabled(state.has_value());
      controlsOpacity_->setEnabled(!state.has_value());
      // Open pickers move their checkmarks; open popover contents refresh too.
      const ControlValues values = ControlValues::of(state);
      // A popover whose content is not a PickerList, or that has none, is skipped.
      if (auto* list = dynamic_cast<PickerList*>(pieces_.aspectPopover->content())) {
        list->setMarked(ControlsPanel::aspectRow(values));
      }
      if (auto* list = dynamic_cast<PickerList*>(pieces_.qualityPopover->content())) {
        list->setMarked(ControlsPanel::qualityRow(values));
      }
      if (auto* list = dynamic_cast<PickerList*>(pieces_.audioPopover->content())) {
        list->setMarked(ControlsPanel::audioQualityRow(values));
      }
      // cameraList_ is null once its widget is gone, so only a live camera list is refreshed.
      if (cameraList_) refreshSection(cameraList_);
      refreshSection(pieces_.effectPopover->content());
    } else if (parts & kLevel) {
      // The waveform level alone is redrawn only when the shown state is not part of this refresh.
      controls->refreshLevel();
    }
    if (parts & kConnectionPanel) refreshSection(pieces_.connectionPanel);
    if (parts & kVirtualDevices) refreshSection(pieces_.virtualDevicesSection);
    if (parts & kDeveloper) refreshSection(pieces_.developerSection);
  }
  // Popovers follow the flags, including any just cleared above.
  if (shownState) syncPopovers();
  if (parts & kSheets) syncSheets();
}

void ContentView::openPicker(Popover* popover, QWidget* anchor, QWidget* content) {
  // The content is set before the popover is shown below its anchor.
  popover->setContent(content);
  popover->showBelow(anchor);
}

void ContentView::syncPopovers() {
  // Without a visible body nothing opens; shown() calls this again when a body appears, so flags
  // set meanwhile take effect then.
  if (pieces_.body == nullptr || !pieces_.body->isVisible()) return;
  ControlsPanel* controls = pieces_.controlsPanel;
  struct Picker {
    bool wanted;
    Popover* popover;
    QWidget* anchor;
    std::function<QWidget*()> make;
  };
  // Each maker runs only when its popover opens, making new content for each opening.
  const Picker pickers[] = {
      {states_.showAspectPicker, pieces_.aspectPopover, controls->aspectControl(),
       [this] {
         return ControlsPanel::aspectPicker(*model_, [this] { setShowAspectPicker(false); });
       }},
      {states_.showQualityPicker, pieces_.qualityPopover, controls->qualityControl(),
       [this] {
         return ControlsPanel::qualityPicker(*model_, [this] { setShowQualityPicker(false); });
       }},
      {states_.showAudioPicker, pieces_.audioPopover, controls->audioQualityControl(),
       [this] {
         return ControlsPanel::audioQualityPicker(*model_, [this] { setShowAudioPicker(false); });
       }},
      {states_.showCameraPicker, pieces_.cameraPopover, controls->cameraControl(),
       [this] {
         // The camera list in a column with the pickers' margins and a minimum width.
         auto* frame = new QWidget;
         auto* layout = new QVBoxLayout(frame);
         layout->setContentsMargins(kPickerMargin, kPickerMargin, kPickerMargin, kPickerMargin);
         layout->setSpacing(2);
         QWidget* list = sections_.cameraList ? sections_.cameraList(*this) : nullptr;
         if (list == nullptr) list = emptySection();
         // Kept so refresh can refresh the list while the camera picker is open.
         cameraList_ = list;
         layout->addWidget(list);
         frame->setMinimumWidth(kCameraPickerWidth);
         return frame;
       }},
  };
  for (const Picker& picker : pickers) {
    // A wanted popover already visible is left as it is, so an open picker is not rebuilt on every
    // sync.
    if (picker.wanted && !picker.popover->isVisible()) {
      openPicker(picker.popover, picker.anchor, picker.make());
    } else if (!picker.wanted && picker.popover->isVisible()) {
      picker.popover->dismiss();
    }
  }

  Popover* effect = pieces_.effectPopover;
  if (!states_.effectSheet) {
    effect->dismiss();
    effectShown_.reset();
  } else if (!effect->isVisible() || effectShown_ != states_.effectSheet) {
    const EffectKind kind = *states_.effectSheet;
    effectShown_ = kind;
    QWidget* content = sections_.effectSheet ? sections_.effectSheet(*this, kind) : nullptr;
    // Replacing the content of an open popover must not count as closing it.
    effect->dismiss();
    openPicker(effect, pieces_.effectButtons[std::size_t(kind)],
               content != nullptr ? content : emptySection());
  }
}

void ContentView::syncSheets() {
  // The camera guide: shown while its flag is set; closing it clears the flag.
  if (states_.showCameraGuide && !cameraGuide_ && sections_.cameraGuide) {
    if (QDialog* guide = sections_.cameraGuide(*this)) {
      cameraGuide_ = guide;
      // Passing the dialog's own flags keeps it a separate window; setParent without them would
      // make it a child widget.
      guide->setParent(this, guide->windowFlags());
      guide->setWindowModality(Qt::WindowModal);
      connect(guide, &QDialog::finished, this, [this, guide] {
        // A signal from an older guide is ignored.
        if (cameraGuide_ != guide) return;
        // Cleared before setShowCameraGuide(false), so the syncSheets it calls finds no guide to
        // hide or delete again.
        cameraGuide_ = nullptr;
        guide->deleteLater();
        setShowCameraGuide(false);
      });
      // open() shows the dialog window-modally and returns at once.
      guide->open();
    }
  } else if (!states_.showCameraGuide && cameraGuide_) {
    // The flag was cleared elsewhere: the pointer is cleared first, then the dialog is hidden and
    // deleted later.
    QDialog* guide = cameraGuide_;
    cameraGuide_ = nullptr;
    guide->hide();
    guide->deleteLater();
  }

  // The password prompt follows the model, which alone opens and closes it.
  const bool wantsPassword = model_->authPromptVisible();
  if (wantsPassword && !passwordPrompt_ && sections_.passwordPrompt) {
    if (QDialog* prompt = sections_.passwordPrompt(*this)) {
      passwordPrompt_ = prompt;
      prompt->setParent(this, prompt->windowFlags());
      prompt->setWindowModality(Qt::WindowModal);
      connect(prompt, &QDialog::finished, this, [this, prompt] {
        if (passwordPrompt_ != prompt) return;
        passwordPrompt_ = nullptr;
        // Closing the prompt does not change the model; while the model still asks for it, the
        // next sheet refresh opens a new prompt.
        prompt->deleteLater();
      });
      prompt->open();
    }
  } else if (!wantsPassword && passwordPrompt_) {
    QDialog* prompt = passwordPrompt_;
    passwordPrompt_ = nullptr;
    prompt->hide();
    prompt->deleteLater();
  }
}

}  // namespace orvanta
