/*
 * Shows a password prompt that mirrors the auth fields of AppModel and hands the typed password to
 * it. The constructor builds the widgets, then registers an observer that calls refresh whenever
 * the error message, target name or prompt visibility changes. Connect stays disabled while the
 * field is empty; submit empties the field before passing the password on. Cancel, Escape and
 * closing the window all become cancelAuth while the model still shows the prompt, and the dialog
 * itself closes only in refresh, once the model has hidden it.
 */
#include "app/sheets/password_prompt.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>
#include <string>

#include "app/panels/view_parts.h"
#include "app/views/style.h"
#include "support/localization.h"

namespace orvanta {

MacPasswordPrompt::MacPasswordPrompt(std::shared_ptr<AppModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
  // The frame's column receives every later widget; its title label is kept so refresh can retitle
  // it.
  const auto [column, title] = makeSheetFrame(this, kWidth);
  title_ = title;

  message_ = makeLabel(QString(), style::TextStyle::subheadline, style::Weight::regular,
                       style::Colour::secondary, this);
  message_->setWordWrap(true);
  // The message, the field and the error line share one width, kWidth - 40 (340 here).
  message_->setFixedWidth(kWidth - 40);
  column->addWidget(message_);

  password_ = new QLineEdit(this);
  password_->setEchoMode(QLineEdit::Password);
  password_->setFixedWidth(kWidth - 40);
  // Return in the field presses the default button (Connect), once.
  connect(password_, &QLineEdit::textChanged, this,
          [this](const QString& text) { connect_->setEnabled(!text.isEmpty()); });
  column->addWidget(password_);

  error_ = makeLabel(QString(), style::TextStyle::caption, style::Weight::regular,
                     style::Colour::red, this);
  error_->setWordWrap(true);
  error_->setFixedWidth(kWidth - 40);
  column->addWidget(error_);

  auto* buttons = new QHBoxLayout;
  cancel_ = new QPushButton(this);
  cancel_->setAutoDefault(false);
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  buttons->addWidget(cancel_, 0, Qt::AlignVCenter);
  buttons->addStretch(1);
  connect_ = new QPushButton(this);
  connect_->setAutoDefault(false);
  // Both buttons drop auto-default, so Return always goes to Connect and never to whichever button
  // had focus.
  connect_->setDefault(true);
  // Enabled only by the textChanged handler above, once the field holds text.
  connect_->setEnabled(false);
  connect(connect_, &QPushButton::clicked, this, [this] { submit(); });
  buttons->addWidget(connect_, 0, Qt::AlignVCenter);
  column->addLayout(buttons);

  // The observer checks this guard, which turns null once the prompt is destroyed, before it
  // touches the dialog.
  QPointer<MacPasswordPrompt> guard(this);
  observer_ = model_->addObserver([guard](AppModel::Field field) {
    if (guard &&
        (field == AppModel::Field::authErrorMessage || field == AppModel::Field::authTargetName ||
         field == AppModel::Field::authPromptVisible)) {
      guard->refresh();
    }
  });
  refresh();
}

MacPasswordPrompt::~MacPasswordPrompt() {
  // The observer goes first so the model cannot call refresh on a prompt being torn down.
  model_->removeObserver(observer_);
  clearPassword();
}

void MacPasswordPrompt::refresh() {
  setWindowTitle(localizedQString("auth.title"));
  title_->setText(localizedQString("auth.title"));
  message_->setText(QString::fromStdString(
      localized("auth.message", displayText(model_->authTargetName()).toStdString())));
  password_->setPlaceholderText(localizedQString("auth.placeholder"));
  const std::optional<std::string>& error = model_->authErrorMessage();
  error_->setText(error ? displayText(*error) : QString());
  error_->setVisible(error.has_value());
  cancel_->setText(buttonTitle(localizedQString("common.cancel")));
  connect_->setText(buttonTitle(localizedQString("mac.action.connect")));
  adjustSize();
  // The model took the prompt away (accepted, cancelled): the sheet goes.
  if (!model_->authPromptVisible() && isVisible()) QDialog::reject();
}

void MacPasswordPrompt::submit() {
  if (password_->text().isEmpty()) return;
  std::string password = password_->text().toStdString();
  // The field is emptied before the model sees the password, so it is already empty whatever the
  // model does in response.
  clearPassword();
  model_->submitPassword(password);
  // Overwrites the local copy's bytes once the model has it.
  std::fill(password.begin(), password.end(), '\0');
}

void MacPasswordPrompt::clearPassword() {
  // Setting the text anew also empties the field's undo history.
  password_->setText(QString());
}

void MacPasswordPrompt::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  password_->setFocus(Qt::OtherFocusReason);
}

void MacPasswordPrompt::closeEvent(QCloseEvent* event) {
  // While the model asks for the password, closing the sheet by hand is Cancel: the sheet goes
  // once the model has said so.
  if (model_->authPromptVisible()) {
    event->ignore();
    reject();
    return;
  }
  QDialog::closeEvent(event);
}

void MacPasswordPrompt::reject() {
  clearPassword();
  // Only asks the model to cancel; the dialog closes when that change reaches refresh.
  if (model_->authPromptVisible()) {
    model_->cancelAuth();
    return;
  }
  QDialog::reject();
}

}  // namespace orvanta
