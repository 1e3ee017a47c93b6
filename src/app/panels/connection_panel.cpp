/*
 * Runs the connection panel's single row. The row holds a connect/disconnect button with a
 * window-wide Ctrl+Return shortcut, the connected phone's title, one button per found phone sorted
 * by name, and a manual-address field with its own connect button. refresh reads the model and
 * view state again and rebuilds the phone buttons only when the ordered list has changed. The
 * field's text lives in the view-state owner: user edits are written there, and refresh copies it
 * back only when the two differ.
 */
#include "app/panels/connection_panel.h"

#include <QHBoxLayout>
#include <QShortcut>
#include <algorithm>

#include "app/views/style.h"

namespace orvanta {

namespace {

std::u32string codePoints(const std::string& utf8) {
  // Normalizing to NFC first makes a name written as a base letter plus a combining accent sort
  // like its precomposed form; the order is by code point, not by locale.
  const QList<uint> ucs4 =
      QString::fromStdString(utf8).normalized(QString::NormalizationForm_C).toUcs4();
  return std::u32string(ucs4.begin(), ucs4.end());
}

}  // namespace

std::vector<std::pair<std::string, std::string>> orderedFoundPhones(const AppModel& model) {
  struct Entry {
    std::string key;
    std::string name;
    std::u32string order;
  };
  std::vector<Entry> entries;
  for (const auto& [key, endpoint] : model.devices()) {
    std::string name = model.displayName(key);
    entries.push_back({key, name, codePoints(name)});
  }
  // The stable sort keeps the model's own order among phones with equal names.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.order < b.order; });
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(entries.size());
  for (auto& entry : entries) out.emplace_back(std::move(entry.key), std::move(entry.name));
  return out;
}

ConnectionPanel::ConnectionPanel(std::shared_ptr<AppModel> model, ViewStateOwner& states,
                                 QWidget* parent)
    : QWidget(parent), model_(std::move(model)), states_(states) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);

  connect_ = new QPushButton(this);
  connect_->setAutoDefault(false);
  connect(connect_, &QPushButton::clicked, this, [this] { model_->toggleConnection(); });
  // Ctrl+Return (and Ctrl+Enter on the keypad) anywhere in the window.
  for (const QKeySequence& keys :
       {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
    auto* shortcut = new QShortcut(keys, this);
    // The shortcut fires anywhere in the window, not only when the button has focus.
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, connect_, [this] {
      // The keys click the button only while it is enabled and would be shown in the window, so a
      // hidden or disabled button ignores them.
      if (connect_->isEnabled() && connect_->isVisibleTo(window())) connect_->click();
    });
  }
  row->addWidget(connect_, 0, Qt::AlignVCenter);

  title_ = new EllipsisLabel(Qt::ElideMiddle, this);
  title_->setFont(style::font(style::TextStyle::footnote, style::Weight::medium));
  setTextColour(title_, style::Colour::secondary);
  // Selectable so the connected title can be copied; a long title is cut in the middle and kept
  // within kMaxTitleWidth.
  title_->setSelectable(true);
  title_->setMaxPreferredWidth(kMaxTitleWidth);
  row->addWidget(title_, 0, Qt::AlignVCenter);

  devicesLabel_ = makeLabel(QString(), style::TextStyle::footnote, style::Weight::regular,
                            style::Colour::secondary, this);
  row->addWidget(devicesLabel_, 0, Qt::AlignVCenter);
  devices_ = new QWidget(this);
  devicesLayout_ = new QHBoxLayout(devices_);
  devicesLayout_->setContentsMargins(0, 0, 0, 0);
  devicesLayout_->setSpacing(10);
  row->addWidget(devices_, 0, Qt::AlignVCenter);

  row->addStretch(1);

  address_ = new QLineEdit(this);
  address_->setFixedWidth(kAddressFieldWidth);
  address_->setText(QString::fromStdString(states_.states().manualIP));
  connect(address_, &QLineEdit::textEdited, this,
          [this](const QString& text) { states_.setManualIP(text.toStdString()); });
  row->addWidget(address_, 0, Qt::AlignVCenter);

  connectAddress_ = new QPushButton(this);
  connectAddress_->setAutoDefault(false);
  connect(connectAddress_, &QPushButton::clicked, this, [this] { connectToManualAddress(); });
  row->addWidget(connectAddress_, 0, Qt::AlignVCenter);

  devicesLabel_->setText(localizedQString("mac.label.devices_found"));
  address_->setPlaceholderText(localizedQString("mac.placeholder.manual_ip"));
  connectAddress_->setText(buttonTitle(localizedQString("mac.action.connect_ip")));
  refresh();
}

void ConnectionPanel::refresh() {
  connect_->setText(buttonTitle(
      localizedQString(model_->isConnected() ? "mac.action.disconnect" : "mac.action.connect")));

  const std::optional<std::string> title = model_->connectedTitle();
  title_->setFullText(title ? displayText(*title) : QString());
  // Hidden when the model has no connected title.
  title_->setVisible(title.has_value());

  auto phones = orderedFoundPhones(*model_);
  devicesLabel_->setVisible(!phones.empty());
  devices_->setVisible(!phones.empty());
  // Keys and names are compared together, so renaming a phone also rebuilds its button.
  if (phones != shownPhones_) rebuildDevices(phones);

  const std::string& typed = states_.states().manualIP;
  // The field is rewritten only when it differs, so the cursor and selection survive refreshes
  // while the user types.
  if (address_->text().toStdString() != typed) {
    address_->setText(QString::fromStdString(typed));
  }
}

void ConnectionPanel::rebuildDevices(
    const std::vector<std::pair<std::string, std::string>>& phones) {
  // A button may be in the middle of handling its own click: the old ones go once it returns.
  for (EllipsisButton* button : deviceButtons_) {
    button->hide();
    devicesLayout_->removeWidget(button);
    button->deleteLater();
  }
  deviceButtons_.clear();
  for (const auto& [key, name] : phones) {
    auto* button = new EllipsisButton(devices_);
    button->setAutoDefault(false);
    // Each button's objectName is the phone's key.
    button->setObjectName(QString::fromStdString(key));
    button->setMaxPreferredWidth(kMaxDeviceButtonWidth);
    button->setFullText(displayText(name));
    connect(button, &QPushButton::clicked, this, [this, key = key] {
      // The key is looked up again at click time; if the phone has disappeared since the buttons
      // were built, the click does nothing.
      const auto found = model_->devices().find(key);
      if (found != model_->devices().end()) model_->connect(found->second);
    });
    devicesLayout_->addWidget(button);
    deviceButtons_.push_back(button);
  }
  // Remembered so refresh can tell whether the next list needs a rebuild.
  shownPhones_ = phones;
}

void ConnectionPanel::connectToManualAddress() {
  // Passes the stored text rather than the field's; edits write through to the state, so the two
  // agree.
  model_->connectToAddress(states_.states().manualIP);
}

}  // namespace orvanta
