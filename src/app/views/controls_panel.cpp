/*
 * Builds the panel's widgets once, wires each click either to an owner action or to the model, and
 * sets faces, captions and tooltips from ControlValues whenever refresh runs. ControlValues::of
 * turns the optional shown state into plain values with fallbacks, and refresh, the mute click and
 * the pickers all read through it, so they agree on what is current. The static picker builders
 * make one PickerList row per case in allCases order and mark the row that the matching row
 * function finds. The panel itself paints only a translucent rounded backing behind its children.
 */
#include "app/views/controls_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "app/app_model.h"
#include "app/option_texts.h"
#include "app/views/control_faces.h"
#include "app/views/display_text.h"
#include "app/views/mac_waveform.h"
#include "app/views/popover.h"
#include "app/views/style.h"
#include "support/localization.h"

namespace orvanta {

namespace {

constexpr int kPanelRadius = 16;
// Opacity applied to the quaternary colour of the backing drawn in paintEvent.
constexpr double kPanelOpacity = 0.35;
constexpr int kWaveformHeight = 56;

QString qtText(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The row index of `value` among `cases`.
template <class Cases, class Value>
int indexOf(const Cases& cases, Value value) {
  // A linear scan that returns the first match; a value not among the cases gives -1, which the
  // pickers pass to setMarked as is.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i] == value) return int(i);
  }
  return -1;
}

}  // namespace

// With no state, every field keeps its default from the struct, so the controls show the fallbacks
// and stateShown stays false, which shows the not-connected line.
ControlValues ControlValues::of(const std::optional<StreamState>& state) {
  ControlValues values;
  if (!state) return values;
  values.stateShown = true;
  values.aspect = state->aspectValue();
  values.tier = state->qualityValue().tierOption();
  values.audioQuality = state->audioQualityValue();
  values.muted = state->muted;
  values.mirror = state->mirrorOn;
  values.camera = state->selectedDevice();
  return values;
}

ControlsPanel::ControlsPanel(std::shared_ptr<AppModel> model,
                             std::shared_ptr<dispatch::Dispatcher> dispatcher, Actions actions,
                             QWidget* parent)
    : QWidget(parent), model_(std::move(model)), actions_(std::move(actions)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(10);

  notConnected_ = new QLabel(this);
  notConnected_->setTextFormat(Qt::PlainText);
  notConnected_->setFont(style::font(style::TextStyle::footnote));
  QPalette secondary = notConnected_->palette();
  secondary.setColor(QPalette::WindowText, style::colour(style::Colour::secondary, palette()));
  notConnected_->setPalette(secondary);
  // AlignLeading follows the layout direction, so in a right-to-left window the line starts at the
  // right.
  notConnected_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  layout->addWidget(notConnected_);

  // The four tiles, each centred in an equal share of the row.
  auto* controlRow = new QHBoxLayout;
  controlRow->setSpacing(0);
  aspect_ = new ControlTile(this);
  quality_ = new ControlTile(this);
  audio_ = new ControlTile(this);
  mute_ = new ControlTile(this);
  // Stretch 1 gives each tile a quarter of the row, and AlignHCenter keeps it at its fixed 68 x 78
  // size hint, centred in that quarter.
  for (ControlTile* tile : {aspect_, quality_, audio_, mute_}) {
    controlRow->addWidget(tile, 1, Qt::AlignHCenter);
  }
  layout->addLayout(controlRow);

  // The dispatcher is used only here and is not kept by the panel.
  waveform_ = new MacWaveformView(dispatcher->mainQueue(), dispatcher->clock(), this);
  waveform_->setFixedHeight(kWaveformHeight);
  waveform_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  layout->addWidget(waveform_);

  auto* cameraMirrorRow = new QHBoxLayout;
  cameraMirrorRow->setSpacing(10);
  camera_ = new CircleButton(this);
  mirror_ = new CircleButton(this);
  // Equal stretch gives each circle button half the row; CircleButton shrinks or cuts its caption
  // to fit that width.
  cameraMirrorRow->addWidget(camera_, 1);
  cameraMirrorRow->addWidget(mirror_, 1);
  layout->addLayout(cameraMirrorRow);

  notConnected_->setText(qtText(localized("mac.controls.not_connected")));
  // These two faces never change, so refresh sets only their captions; the quality and mute faces
  // depend on the state and are set in refresh.
  aspect_->setSymbolFace("aspectratio");
  audio_->setSymbolFace("waveform");
  camera_->setFace(false, "camera.on.rectangle");
  camera_->setCaption(qtText(localized("home.action.camera")));
  const QString mirror = qtText(localized("home.action.mirror"));
  mirror_->setCaption(mirror);
  // The caption can be cut at a narrow width, so the tooltip carries the full text, converted from
  // plain text so it is never read as markup.
  mirror_->setToolTip(Qt::convertFromPlainText(mirror, Qt::WhiteSpaceNormal));

  // Any Actions member may be empty, so each one is checked before it is called.
  connect(aspect_, &QAbstractButton::clicked, this, [this] {
    if (actions_.toggleAspectPicker) actions_.toggleAspectPicker();
  });
  connect(quality_, &QAbstractButton::clicked, this, [this] {
    if (actions_.toggleQualityPicker) actions_.toggleQualityPicker();
  });
  connect(audio_, &QAbstractButton::clicked, this, [this] {
    if (actions_.toggleAudioPicker) actions_.toggleAudioPicker();
  });
  // The new value comes from the current state, not from the tile's face, and the tile is left
  // alone; it changes at the next refresh. With no state, muted is false, so a click asks for
  // muted.
  connect(mute_, &QAbstractButton::clicked, this,
          [this] { model_->setMuted(!ControlValues::of(model_->displayState()).muted); });
  connect(camera_, &QAbstractButton::clicked, this, [this] {
    if (actions_.toggleCameraPicker) actions_.toggleCameraPicker();
  });
  connect(mirror_, &QAbstractButton::clicked, this, [this] {
    if (actions_.toggleMirror) actions_.toggleMirror();
  });
  refresh();
}

ControlsPanel::~ControlsPanel() = default;

void ControlsPanel::refresh() {
  // One snapshot per refresh, so every control shows the same state.
  const ControlValues values = ControlValues::of(model_->displayState());
  notConnected_->setVisible(!values.stateShown);

  aspect_->setCaption(qtText(values.aspect.label()));
  // Bars lit are the tier's raw value plus one: a raw value of 2 lights three of the four bars.
  quality_->setQualityBarsFace(values.tier.rawValue() + 1);
  quality_->setCaption(qtText(titleOf(values.tier)));
  audio_->setCaption(qtText(values.audioQuality.rateLabel()));
  mute_->setMicFace(values.muted);
  mute_->setCaption(qtText(localized(values.muted ? "audio.action.muted" : "audio.action.mute")));

  refreshLevel();
  waveform_->setMuted(values.muted);
  // The waveform records exactly while a state is shown.
  waveform_->setRecording(values.stateShown);

  // The camera's name comes from the phone: bounded, and shown as plain text.
  camera_->setToolTip(Qt::convertFromPlainText(
      values.camera ? displayText(values.camera->name) : qtText(localized("mac.camera.none")),
      Qt::WhiteSpaceNormal));
  mirror_->setFace(values.mirror, "arrow.left.arrow.right");
}

// Builds no ControlValues, so the level alone is read without touching the rest of the state.
void ControlsPanel::refreshLevel() { waveform_->setLevel(model_->audioLevel()); }

void ControlsPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(style::colour(style::Colour::quaternary, palette(), kPanelOpacity));
  // Drawn with no pen, so only the filled rounded shape shows; the panel paints no other
  // background.
  painter.drawRoundedRect(QRectF(rect()), kPanelRadius, kPanelRadius);
}

// ---- pickers ----------------------------------------------------------------------------------

int ControlsPanel::aspectRow(const ControlValues& values) {
  // Picker rows are built in the same allCases order, so this index is the picker's row.
  return indexOf(StreamAspect::allCases(), values.aspect);
}

int ControlsPanel::qualityRow(const ControlValues& values) {
  return indexOf(QualityTierOption::allCases(), values.tier);
}

int ControlsPanel::audioQualityRow(const ControlValues& values) {
  return indexOf(AudioQuality::allCases(), values.audioQuality);
}

// Each row's closure holds the model by reference and its own copy of `chosen`, so the model must
// outlive the list.
PickerList* ControlsPanel::aspectPicker(AppModel& model, std::function<void()> chosen) {
  std::vector<PickerList::Choice> choices;
  for (const StreamAspect aspect : StreamAspect::allCases()) {
    choices.push_back({qtText(aspect.label()), [&model, aspect, chosen] {
                         model.setAspect(aspect);
                         if (chosen) chosen();
                       }});
  }
  auto* list = new PickerList(std::move(choices), 140);
  // The mark is set once when the list is built; a later change of state does not move it.
  list->setMarked(aspectRow(ControlValues::of(model.displayState())));
  return list;
}

PickerList* ControlsPanel::qualityPicker(AppModel& model, std::function<void()> chosen) {
  std::vector<PickerList::Choice> choices;
  for (const QualityTierOption tier : QualityTierOption::allCases()) {
    choices.push_back({qtText(titleOf(tier)), [&model, tier, chosen] {
                         // The row stores a tier option, but the model is given the tier's
                         // quality.
                         model.setQuality(tier.quality());
                         if (chosen) chosen();
                       }});
  }
  auto* list = new PickerList(std::move(choices), 140);
  list->setMarked(qualityRow(ControlValues::of(model.displayState())));
  return list;
}

PickerList* ControlsPanel::audioQualityPicker(AppModel& model, std::function<void()> chosen) {
  std::vector<PickerList::Choice> choices;
  for (const AudioQuality quality : AudioQuality::allCases()) {
    // Rows use menuLabelOf, while the tile's caption in refresh uses rateLabel.
    choices.push_back({qtText(menuLabelOf(quality)), [&model, quality, chosen] {
                         model.setAudioQuality(quality);
                         if (chosen) chosen();
                       }});
  }
  auto* list = new PickerList(std::move(choices), 220);
  list->setMarked(audioQualityRow(ControlValues::of(model.displayState())));
  return list;
}

}  // namespace orvanta
