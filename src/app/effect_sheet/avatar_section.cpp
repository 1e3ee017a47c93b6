/*
 * Builds the effect sheet's avatar section: a rounded preview frame, the avatar switch, a
 * rear-camera warning and a scrollable column of eight picker groups for the look. Each group
 * holds a show callback made by addSwatches or addSegments, and refresh reads the model's state
 * and look, hands them to the preview and runs every group's callback to relabel and reselect. A
 * pick never changes the section directly: pick writes a changed look to the model, and the
 * section shows it only when refresh is next called.
 */
#include "app/effect_sheet/avatar_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/effect_sheet/sheet_controls.h"
#include "app/option_texts.h"
#include "app/views/style.h"
#include "support/localization.h"

namespace orvanta {

namespace {

constexpr int kSpacing = 12;
constexpr int kPickerSpacing = 10;
constexpr int kGroupSpacing = 3;
constexpr int kSwatchSpacing = 8;
// Matches the eight add calls in the constructor; the show callbacks reach their group by index,
// not by a held reference.
constexpr int kGroupCount = 8;

// Between a picker group's label and the case's title in a swatch's accessible name.
constexpr const char* kFullWidthColon = "\uFF1A";

QString text(const std::string& s) { return QString::fromStdString(s); }
QString localizedText(std::string_view key) { return text(localized(key)); }

QColor qColor(const Rgb& rgb) {
  return QColor::fromRgbF(float(rgb.red), float(rgb.green), float(rgb.blue));
}

// Used for both the preview's mask and the border's stroke, so the two follow the same curve.
QPainterPath roundedPath(const QRectF& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

}  // namespace

// The preview clipped to a rounded rectangle, with a thin border drawn inside its edge over it.
class AvatarSection::PreviewFrame : public QWidget {
 public:
  // Child widgets stack in creation order, so the border is raised again whenever the preview
  // arrives or the frame resizes, keeping it above the preview.
  explicit PreviewFrame(QWidget* parent) : QWidget(parent) {
    border_ = new Border(this);
    setFixedHeight(kPreviewHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

  // Takes the preview, made as a child of this frame.
  void hold(QWidget* preview) {
    // The preview is not reparented here; its geometry and mask are set on the next resize.
    preview_ = preview;
    border_->raise();
  }

  QSize sizeHint() const override { return {0, kPreviewHeight}; }

 protected:
  void resizeEvent(QResizeEvent*) override {
    if (preview_ != nullptr) {
      preview_->setGeometry(rect());
      // The rounded path becomes an integer polygon region, so the mask clips with hard pixel
      // edges.
      preview_->setMask(
          QRegion(roundedPath(QRectF(rect()), kPreviewCornerRadius).toFillPolygon().toPolygon()));
    }
    border_->setGeometry(rect());
    border_->raise();
  }

 private:
  class Border : public QWidget {
   public:
    explicit Border(QWidget* parent) : QWidget(parent) {
      // Clicks pass through to the preview and no background is filled, so only the stroke is
      // drawn.
      setAttribute(Qt::WA_TransparentForMouseEvents);
      setAttribute(Qt::WA_NoSystemBackground);
    }

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter painter(this);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(QPen(style::colour(style::Colour::quaternary, palette()), 1));
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(
          roundedPath(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kPreviewCornerRadius - 0.5));
    }
  };

  QWidget* preview_ = nullptr;
  Border* border_ = nullptr;
};

AvatarSection::AvatarSection(std::shared_ptr<AppModel> model, PreviewFactory makePreview,
                             QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kSpacing);

  // The preview is made inside its frame, which clips it.
  auto* frame = new PreviewFrame(this);
  // A given factory replaces the 3D preview; without one the preview animates on the model's main
  // queue.
  preview_ = makePreview ? makePreview(frame) : makeAvatarPreview(model_->mainQueue(), frame);
  frame->hold(preview_.widget);
  column->addWidget(frame);

  toggle_ = new SwitchToggle(this);
  // Sends the character read at the last refresh along with the wanted state.
  toggle_->onToggle = [this](bool wanted) { model_->setAvatar(wanted, character_); };
  column->addWidget(toggle_);

  warning_ = plainLabel(this);
  warning_->setFont(style::font(style::TextStyle::caption));
  warning_->setWordWrap(true);
  setForeground(warning_, style::Colour::orange);
  column->addWidget(warning_);

  area_ = new ContentScrollArea(kCustomizationMaxHeight, this);
  // Made without a parent; setWidget below hands it to the scroll area.
  pickers_ = new QWidget;
  auto* list = new QVBoxLayout(pickers_);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(kPickerSpacing);
  customizeTitle_ = plainLabel(pickers_);
  customizeTitle_->setFont(style::font(style::TextStyle::subheadline, style::Weight::semibold));
  list->addWidget(customizeTitle_);

  groups_.reserve(kGroupCount);
  addSwatches("avatar.color.skin", &AvatarCustomization::skinColor);
  addSegments("avatar.style.hair", &AvatarCustomization::hairStyle);
  addSwatches("avatar.color.hair", &AvatarCustomization::hairColor);
  addSegments("avatar.style.brow", &AvatarCustomization::browStyle);
  addSwatches("avatar.color.eye", &AvatarCustomization::eyeColor);
  addSegments("avatar.style.nose", &AvatarCustomization::noseStyle);
  addSegments("avatar.style.mouth", &AvatarCustomization::mouthStyle);
  addSwatches("avatar.color.background", &AvatarCustomization::backgroundColor);
  list->addStretch(1);
  area_->setWidget(pickers_);
  column->addWidget(area_);

  refresh();
}

AvatarSection::~AvatarSection() = default;

AvatarSection::Group& AvatarSection::addGroup(const char* labelKey) {
  Group& group = groups_.emplace_back();
  group.labelKey = labelKey;
  auto* box = new QWidget(pickers_);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kGroupSpacing);
  group.label = plainLabel(box);
  group.label->setFont(style::font(style::TextStyle::caption));
  setForeground(group.label, style::Colour::secondary);
  column->addWidget(group.label);
  pickers_->layout()->addWidget(box);
  return group;
}

template <class Option>
void AvatarSection::addSwatches(const char* labelKey, Option AvatarCustomization::*field) {
  // Taken before addGroup, so it is this group's position in groups_.
  const std::size_t index = groups_.size();
  Group& group = addGroup(labelKey);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kSwatchSpacing);
  // Swatches are added in allCases order, which show relies on when it pairs swatch i with case i.
  for (Option option : Option::allCases()) {
    auto* swatch = new ColorSwatch(qColor(option.rgb()), group.label->parentWidget());
    swatch->onPick = [this, field, option] { pick(field, option); };
    row->addWidget(swatch);
    group.swatches.push_back(swatch);
  }
  row->addStretch(1);
  static_cast<QVBoxLayout*>(group.label->parentWidget()->layout())->addLayout(row);

  group.show = [this, index, field](const AvatarCustomization& look) {
    const Group& group = groups_[index];
    const QString label = localizedText(group.labelKey);
    group.label->setText(label);
    const auto cases = Option::allCases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      ColorSwatch* swatch = group.swatches[i];
      // Names are group label, full-width colon and, only for options with a titleKey, the case's
      // title; set only when different because show runs on every refresh.
      QString name = label + QString::fromUtf8(kFullWidthColon);
      // Of the colours only the skin's have titles.
      if constexpr (requires(Option o) { o.titleKey(); }) name += text(titleOf(cases[i]));
      if (swatch->accessibleName() != name) swatch->setAccessibleName(name);
      swatch->setChecked(cases[i] == look.*field);
    }
  };
}

template <class Option>
void AvatarSection::addSegments(const char* labelKey, Option AvatarCustomization::*field) {
  const std::size_t index = groups_.size();
  Group& group = addGroup(labelKey);
  group.segments = new SegmentedPicker(group.label->parentWidget());
  group.segments->onPick = [this, field](int index) {
    // The segment index maps straight into allCases; an index outside it throws std::out_of_range
    // from at.
    pick(field, Option::allCases().at(std::size_t(index)));
  };
  group.label->parentWidget()->layout()->addWidget(group.segments);

  group.show = [this, index, field](const AvatarCustomization& look) {
    const Group& group = groups_[index];
    const QString label = localizedText(group.labelKey);
    group.label->setText(label);
    if (group.segments->accessibleName() != label) group.segments->setAccessibleName(label);
    QStringList titles;
    // Stays -1 when the look's value matches no case.
    int selected = -1;
    const auto cases = Option::allCases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      titles.push_back(text(titleOf(cases[i])));
      if (cases[i] == look.*field) selected = int(i);
    }
    group.segments->setSegments(titles);
    group.segments->setSelectedIndex(selected);
  };
}

template <class Option>
void AvatarSection::pick(Option AvatarCustomization::*field, Option option) {
  // Starts from the look read at the last refresh, changes one field and hands the whole look to
  // the model.
  AvatarCustomization look = look_;
  look.*field = option;
  model_->setAvatarCustomization(look);
}

void AvatarSection::refresh() {
  const std::optional<StreamState> state = model_->displayState();
  look_ = model_->currentAvatarCustomization();
  // Without a display state the male character is assumed.
  character_ = state ? state->avatarCharacterValue() : AvatarCharacter(AvatarCharacter::male);

  // A slot with no show function gets no updates.
  if (preview_.show) preview_.show(character_, look_);

  toggle_->setText(localizedText("avatar.toggle"));
  // Checked only when there is a state and its avatarOn is set.
  toggle_->setChecked(state && state->avatarOn);

  // Whatever the camera reports as its position, only "front" can carry the avatar.
  const std::optional<CameraInfo> camera = state ? state->selectedDevice() : std::nullopt;
  // With no selected camera there is no warning.
  const bool rear = camera && camera->position != "front";
  // Texts are looked up again on every refresh, so they follow the current localization.
  warning_->setText(localizedText("avatar.error.rear_camera"));
  warning_->setVisible(rear);

  customizeTitle_->setText(localizedText("avatar.section.customize"));
  for (const Group& group : groups_) group.show(look_);
}

}  // namespace orvanta
