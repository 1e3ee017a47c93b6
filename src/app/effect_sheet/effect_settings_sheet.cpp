/*
 * Builds and drives the effect settings panel. The constructor lays out a header (symbol and
 * title), a not-connected note, the section for the sheet's one kind and a footer, then draws the
 * symbol and calls refresh() once. refresh() reads AppModel::displayState once and hands that same
 * optional state to the kind's show function, so one pass shows one snapshot. Control callbacks
 * only call model operations. The avatar kind also owns an alert, made on first need and then
 * kept; its finished signal clears the model's message, and the show, hide and destructor paths
 * open or close it.
 */
#include "app/effect_sheet/effect_settings_sheet.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QTextDocument>
#include <QVBoxLayout>
#include <string>

#include "app/effect_sheet/sheet_controls.h"
#include "app/option_texts.h"
#include "app/views/style.h"
#include "support/localization.h"

namespace orvanta {

namespace {

constexpr int kHeaderSpacing = 8;
constexpr int kHeaderSymbolPixels = 16;

// QString::fromStdString reads the bytes as UTF-8; localizedText converts whatever localized()
// returns for the key.
QString text(const std::string& s) { return QString::fromStdString(s); }
QString localizedText(std::string_view key) { return text(localized(key)); }

// Maps each kind to its footer's localization key; the return after the switch is reached only
// when no case matches.
std::string footerKey(EffectKind kind) {
  switch (kind) {
    case EffectKind::mosaic:
      return "mosaic.footer";
    case EffectKind::voice:
      return "voice.footer";
    case EffectKind::avatar:
      return "avatar.footer";
  }
  return {};
}

}  // namespace

MacEffectSettingsSheet::MacEffectSettingsSheet(std::shared_ptr<AppModel> model, EffectKind feature,
                                               QWidget* parent,
                                               AvatarSection::PreviewFactory makePreview)
    : QWidget(parent), model_(std::move(model)), feature_(feature) {
  // Only the width is fixed; the height follows the content, for example when the not-connected
  // note or the footer wraps onto more lines.
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kInset, kInset, kInset, kInset);
  column->setSpacing(kSpacing);

  auto* header = new QHBoxLayout;
  header->setSpacing(kHeaderSpacing);
  symbol_ = new QLabel(this);
  symbol_->setFixedSize(kHeaderSymbolPixels, kHeaderSymbolPixels);
  title_ = plainLabel(this);
  title_->setFont(style::font(style::TextStyle::headline));
  header->addWidget(symbol_, 0, Qt::AlignVCenter);
  header->addWidget(title_, 0, Qt::AlignVCenter);
  header->addStretch(1);
  column->addLayout(header);

  notConnected_ = plainLabel(this);
  notConnected_->setWordWrap(true);
  setForeground(notConnected_, style::Colour::secondary);
  column->addWidget(notConnected_);

  // Exactly one section is built, so the pointers for the other kinds stay null; refresh only
  // touches the members of feature_'s own branch.
  switch (feature_) {
    case EffectKind::mosaic:
      content_ = makeMosaicSection();
      break;
    case EffectKind::voice:
      content_ = makeVoiceSection();
      break;
    case EffectKind::avatar:
      // content_ and avatarSection_ point at the same widget: content_ serves the visibility
      // switch in refresh, avatarSection_ its refresh call.
      content_ = avatarSection_ = new AvatarSection(model_, std::move(makePreview), this);
      break;
  }
  column->addWidget(content_);

  // The stretch keeps the footer at the bottom and the content right under the header.
  column->addStretch(1);

  footer_ = plainLabel(this);
  footer_->setWordWrap(true);
  footer_->setFont(style::font(style::TextStyle::caption));
  footer_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  setForeground(footer_, style::Colour::secondary);
  column->addWidget(footer_);

  // Runs last, because refresh dereferences content_ and the kind's controls made above.
  drawSymbol();
  refresh();
}

// presentedAlert is checked first, so a message whose alert never reached the screen (sheet hidden
// or no state) outlives the sheet.
MacEffectSettingsSheet::~MacEffectSettingsSheet() {
  // Closing the sheet dismisses its alert too.
  if (presentedAlert() != nullptr && model_->effectMessage()) model_->clearEffectMessage();
}

QWidget* MacEffectSettingsSheet::makeMosaicSection() {
  auto* section = new QWidget(this);
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kSectionSpacing);

  mosaicToggle_ = new SwitchToggle(section);
  // Switching keeps the strength now shown; with no state the medium strength is sent.
  mosaicToggle_->onToggle = [this](bool wanted) {
    const std::optional<StreamState> state = model_->displayState();
    model_->setFaceBlur(wanted,
                        state ? state->blurStrengthValue() : BlurStrength(BlurStrength::medium));
  };
  column->addWidget(mosaicToggle_);

  strengthTitle_ = plainLabel(section);
  strengthTitle_->setFont(style::font(style::TextStyle::subheadline, style::Weight::semibold));
  column->addWidget(strengthTitle_);

  // Stays enabled while the blur is off: a strength can be chosen ahead.
  strengthPicker_ = new SegmentedPicker(section);
  // A pick keeps the current on/off value, and with no state also turns the blur on; index i is
  // allCases()[i], the order showMosaic builds the segments in.
  strengthPicker_->onPick = [this](int index) {
    const std::optional<StreamState> state = model_->displayState();
    model_->setFaceBlur(state ? state->faceBlurOn : true,
                        BlurStrength::allCases().at(std::size_t(index)));
  };
  column->addWidget(strengthPicker_);
  return section;
}

QWidget* MacEffectSettingsSheet::makeVoiceSection() {
  // The rows scroll once their height passes kVoiceMaxHeight (see ContentScrollArea::sizeHint).
  voiceArea_ = new ContentScrollArea(kVoiceMaxHeight, this);

  // Made without a parent; setWidget below gives it to the scroll area.
  auto* list = new QWidget;
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kVoiceRowSpacing);
  voiceTitle_ = plainLabel(list);
  voiceTitle_->setFont(style::font(style::TextStyle::subheadline, style::Weight::semibold));
  column->addWidget(voiceTitle_);
  // One row per style in allCases order; showVoice indexes voiceRows_ by that same order, so the
  // two must stay in step.
  for (VoiceStyle style : VoiceStyle::allCases()) {
    auto* row = new SelectableRow(style.symbolName(), list);
    // Also the selected row sends its style again.
    row->onPick = [this, style] { model_->setVoiceStyle(style); };
    column->addWidget(row);
    voiceRows_.push_back(row);
  }
  column->addStretch(1);
  voiceArea_->setWidget(list);
  return voiceArea_;
}

void MacEffectSettingsSheet::refresh() {
  // One read serves the whole pass, so the note, the content and the controls cannot disagree.
  const std::optional<StreamState> state = model_->displayState();

  // Texts are set on every pass rather than once, so they follow whatever localized() returns at
  // that moment.
  title_->setText(text(titleOf(feature_)));
  notConnected_->setText(localizedText("mac.controls.not_connected"));
  // The note and the content exclude each other: with no state only the note shows.
  notConnected_->setVisible(!state);
  content_->setVisible(state.has_value());
  switch (feature_) {
    case EffectKind::mosaic:
      showMosaic(state);
      break;
    case EffectKind::voice:
      showVoice(state);
      break;
    case EffectKind::avatar:
      avatarSection_->refresh();
      showAlert(state);
      break;
  }
  // Demo mode replaces the kind's own footer with the demo note.
  footer_->setText(localizedText(model_->demoMode() ? "mac.demo.sheet.note" : footerKey(feature_)));
}

void MacEffectSettingsSheet::showMosaic(const std::optional<StreamState>& state) {
  mosaicToggle_->setText(localizedText("mosaic.toggle"));
  // No state reads as off.
  mosaicToggle_->setChecked(state && state->faceBlurOn);

  const QString strength = localizedText("mosaic.section.strength");
  strengthTitle_->setText(strength);
  // Compared first, so an unchanged name is not set again on every refresh.
  if (strengthPicker_->accessibleName() != strength) strengthPicker_->setAccessibleName(strength);
  QStringList titles;
  for (BlurStrength option : BlurStrength::allCases()) {
    titles.push_back(localizedText("mosaic.strength." + std::string(option.rawValue())));
  }
  // The count never changes here, so after the first pass setSegments only renames the existing
  // buttons.
  strengthPicker_->setSegments(titles);
  // The wireValue is used as the segment index, which relies on each strength's wire value
  // equalling its position in allCases, the order onPick reads back.
  strengthPicker_->setSelectedIndex(
      (state ? state->blurStrengthValue() : BlurStrength(BlurStrength::medium)).wireValue());
}

void MacEffectSettingsSheet::showVoice(const std::optional<StreamState>& state) {
  voiceTitle_->setText(localizedText("voice.section.style"));
  const auto styles = VoiceStyle::allCases();
  // Same order as makeVoiceSection used to build voiceRows_.
  for (std::size_t i = 0; i < styles.size(); ++i) {
    voiceRows_[i]->setTitle(localizedText("voice.style." + std::string(styles[i].rawValue())));
    // With no state no row is selected.
    voiceRows_[i]->setSelected(state && state->voiceStyleValue() == styles[i]);
  }
}

QMessageBox* MacEffectSettingsSheet::presentedAlert() const {
  // An alert that was made but is closed counts as not presented; alert_ itself is kept for reuse.
  return alert_ != nullptr && alert_->isVisible() ? alert_ : nullptr;
}

void MacEffectSettingsSheet::showAlert(const std::optional<StreamState>& state) {
  const std::optional<std::string>& message = model_->effectMessage();
  // The alert belongs to the avatar content, which is there only with a displayed state, and
  // appears over the sheet only while the sheet is on screen.
  if (!message || !state || !isVisible()) {
    // done() emits finished, so alertDismissed still clears a message that is held, for example
    // when the state goes away while the alert is up.
    if (presentedAlert() != nullptr) alert_->done(QDialog::Rejected);
    return;
  }
  if (alert_ == nullptr) {
    alert_ = new QMessageBox(this);
    // Window-modal: it blocks only the sheet's window, not the whole application.
    alert_->setWindowModality(Qt::WindowModal);
    alert_->setIcon(QMessageBox::Warning);
    alert_->setTextFormat(Qt::PlainText);
    // The alert's only button, so buttons().front() below is always this one.
    QPushButton* gotIt = alert_->addButton(QString(), QMessageBox::RejectRole);
    alert_->setDefaultButton(gotIt);
    alert_->setEscapeButton(gotIt);
    // The button, Escape and closing the alert's window all end here.
    connect(alert_, &QDialog::finished, this, [this] { alertDismissed(); });
  }
  const QString title = localizedText("effect.alert.title");
  alert_->setWindowTitle(title);
  // The localized title serves as both the window title and the main text; the model's message
  // goes into the informative text.
  alert_->setText(title);
  // The model's text as it is, never read as markup.
  alert_->setInformativeText(Qt::convertFromPlainText(text(*message), Qt::WhiteSpaceNormal));
  alert_->buttons().front()->setText(localizedText("common.got_it"));
  // open() returns at once; an alert already up only gets its texts renewed.
  if (!alert_->isVisible()) alert_->open();
}

void MacEffectSettingsSheet::alertDismissed() {
  // Checked first so a message the model already cleared is not cleared again.
  if (model_->effectMessage()) model_->clearEffectMessage();
}

void MacEffectSettingsSheet::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system; only the sheet's own showing turns the
  // demo avatar on and presents a waiting alert.
  if (event->spontaneous()) return;
  if (feature_ == EffectKind::avatar) {
    model_->enableDemoAvatarIfNeeded();
    // An alert that waited for the sheet to appear.
    showAlert(model_->displayState());
  }
}

void MacEffectSettingsSheet::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Closing the sheet dismisses its alert too.
  if (!event->spontaneous() && presentedAlert() != nullptr) alert_->done(QDialog::Rejected);
}

void MacEffectSettingsSheet::changeEvent(QEvent* event) {
  // The symbol is tinted from the palette, so a palette change needs a new pixmap.
  if (event->type() == QEvent::PaletteChange) drawSymbol();
  QWidget::changeEvent(event);
}

void MacEffectSettingsSheet::drawSymbol() {
  // The device pixel ratio keeps the pixmap sharp on high-density screens.
  symbol_->setPixmap(style::symbolPixmap(feature_.symbolName(), kHeaderSymbolPixels,
                                         style::colour(style::Colour::tint, palette()),
                                         devicePixelRatioF()));
}

}  // namespace orvanta
