// The sheet that asks for the phone's connection password when the phone challenges the app.
// The window presents it, window-modal (open()), when AppModel::authPromptVisible turns true;
// the sheet goes away by itself when the model turns it false. Nothing but the model closes it:
// Connect (or Return) hands the password to the model, Cancel (or Escape) asks the model to drop
// the link, and closing the sheet any other way counts as Cancel.
//
// The password is masked, never logged, and not kept: the field is emptied (undo history
// included) as soon as it was handed over.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <memory>

#include "app/app_model.h"

namespace orvanta {

class MacPasswordPrompt : public QDialog {
 public:
  static constexpr int kWidth = 380;

  explicit MacPasswordPrompt(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
  ~MacPasswordPrompt() override;

  // Reads the model again: the phone's name and the error line.
  void refresh();
  // Connect: hands a non-empty password to the model and empties the field.
  void submit();

  QLabel* title() const { return title_; }
  QLabel* message() const { return message_; }
  QLineEdit* passwordField() const { return password_; }
  QLabel* errorLine() const { return error_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* connectButton() const { return connect_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  void clearPassword();

  std::shared_ptr<AppModel> model_;
  AppModel::ObserverId observer_ = 0;
  QLabel* title_ = nullptr;
  QLabel* message_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* connect_ = nullptr;
};

}  // namespace orvanta
