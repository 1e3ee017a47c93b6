#include "app/panels/developer_section.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "app/panels/virtual_devices_section.h"
#include "app/views/style.h"

namespace orvanta {

namespace {

// The note: on one line where the row has room for it, wrapping only where it has not. A wrapping
// QLabel asks for a width of its own choosing (about 80 average characters), which broke longer
// languages' notes into short lines beside empty space.
class NoteLabel : public QLabel {
 public:
  using QLabel::QLabel;
  QSize sizeHint() const override {
    const QMargins margins = contentsMargins();
    const int width = QFontMetrics(font()).horizontalAdvance(text()) + 2 * margin() +
                      margins.left() + margins.right() + 1;
    return {width, heightForWidth(width)};
  }
};

}  // namespace

DeveloperSection::DeveloperSection(std::shared_ptr<AppModel> model,
                                   std::shared_ptr<const ExtensionSettings> extensionSettings,
                                   QWidget* parent)
    : QWidget(parent), model_(std::move(model)), extensionSettings_(std::move(extensionSettings)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);

  auto* toggles = new QHBoxLayout;
  toggles->setSpacing(16);
  demo_ = new LabelledSwitch(QString(), this);
  // The model flips demo mode; the switch never sets a position of its own.
  demo_->onToggle = [this](bool) {
    model_->toggleDemo();
    refresh();
  };
  toggles->addWidget(demo_, 0, Qt::AlignVCenter);
  demoAudio_ = new LabelledSwitch(QString(), this);
  demoAudio_->onToggle = [this](bool wanted) {
    model_->setDemoAudio(wanted);
    refresh();
  };
  toggles->addWidget(demoAudio_, 0, Qt::AlignVCenter);
  monitor_ = new LabelledSwitch(QString(), this);
  monitor_->onToggle = [this](bool wanted) {
    model_->setMonitorAudio(wanted);
    refresh();
  };
  toggles->addWidget(monitor_, 0, Qt::AlignVCenter);
  monitorError_ = new LineLimitedLabel(kMonitorErrorLines, this);
  monitorError_->setFont(style::font(style::TextStyle::caption));
  monitorError_->setColour(style::Colour::red);
  toggles->addWidget(monitorError_, 0, Qt::AlignVCenter);
  toggles->addStretch(1);
  column->addLayout(toggles);

  auto* notes = new QHBoxLayout;
  notes->setSpacing(8);
  note_ = new NoteLabel(this);
  note_->setTextFormat(Qt::PlainText);
  note_->setFont(style::font(style::TextStyle::caption));
  setTextColour(note_, style::Colour::secondary);
  note_->setWordWrap(true);
  // The link follows the note's text; the space left over goes after both.
  notes->addWidget(note_, 0, Qt::AlignTop);
  settings_ = new LinkButton(QString(), this);
  settings_->setFont(style::font(style::TextStyle::caption));
  connect(settings_, &QPushButton::clicked, this,
          [this] { openLoginItemsSettings(*extensionSettings_); });
  notes->addWidget(settings_, 0, Qt::AlignTop);
  notes->addStretch(1);
  column->addLayout(notes);

  demo_->setText(localizedQString("mac.toggle.demo"));
  demoAudio_->setText(localizedQString("mac.toggle.demo_audio"));
  demoAudio_->setToolTip(localizedQString("mac.toggle.demo_audio.help"));
  monitor_->setText(localizedQString("mac.toggle.monitor"));
  monitor_->setToolTip(localizedQString("mac.toggle.monitor.help"));
  note_->setText(localizedQString("mac.note.demo"));
  settings_->setText(buttonTitle(localizedQString("mac.camera.guide.open_settings")));

  if (const auto& camera = model_->virtualCamera()) {
    QPointer<DeveloperSection> guard(this);
    cameraObserver_ = camera->addObserver([guard] {
      if (guard) guard->lookForExtensionFolder();
    });
  }
  extensionFolderFound_ = extensionSettings_->available();
  refresh();
}

DeveloperSection::~DeveloperSection() {
  if (const auto& camera = model_->virtualCamera()) camera->removeObserver(cameraObserver_);
}

void DeveloperSection::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  lookForExtensionFolder();
}

void DeveloperSection::lookForExtensionFolder() {
  extensionFolderFound_ = extensionSettings_->available();
  settings_->setVisible(extensionFolderFound_);
}

void DeveloperSection::refresh() {
  demo_->setOn(model_->demoMode());
  demoAudio_->setOn(model_->demoAudio());
  monitor_->setOn(model_->monitorAudio());

  // The monitor's failure is a message already, possibly with the sound system's words in it.
  const std::optional<std::string>& error = model_->monitorError();
  QStringList lines;
  if (error) {
    std::string_view rest = *error;
    while (true) {
      const std::size_t end = rest.find('\n');
      lines.append(displayText(rest.substr(0, end)));
      if (end == rest.npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  monitorError_->setText(lines.join(QLatin1Char('\n')));
  monitorError_->setVisible(error.has_value());
  settings_->setVisible(extensionFolderFound_);
}

}  // namespace orvanta
