// The window's side of the interface language: LocalizedRoot gives the window the locale and the
// writing direction of the effective language, LanguageRefresh builds its content anew when the
// effective language changes (texts are looked up when widgets are built), and LanguagePicker
// is the header's menu for choosing a language or following the system.
//
// All three follow LocalizationManager::shared() as it is when they are made. They live on the
// GUI thread; a change announced on another thread reaches them through the event loop.
#pragma once

#include <QLocale>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/localization.h"

class QComboBox;
class QLabel;
class QVBoxLayout;

namespace orvanta {

// The Qt locale of a language code ("zh-Hans", "en-GB", "pnb").
QLocale localeForLanguage(std::string_view code);
// Whether the code's script runs right to left.
bool isRightToLeftLanguage(std::string_view code);

// Calls `changed` on `owner`'s thread after each change of the shared manager's language
// choice, for as long as both this object and `owner` exist.
class LocalizationObserver {
 public:
  LocalizationObserver(QObject* owner, std::function<void()> changed);
  ~LocalizationObserver();
  LocalizationObserver(const LocalizationObserver&) = delete;
  LocalizationObserver& operator=(const LocalizationObserver&) = delete;

  const std::shared_ptr<LocalizationManager>& manager() const { return manager_; }

 private:
  std::shared_ptr<LocalizationManager> manager_;
  LocalizationManager::ObserverId id_ = 0;
};

// Wraps the window's whole content: gives it the locale of the effective language and sets the
// application's layout direction to right to left for "ar", "ur", "pnb", "fa" and "he" (left to
// right otherwise), now and after every change of the language.
class LocalizedRoot : public QWidget {
 public:
  using Builder = std::function<QWidget*()>;

  explicit LocalizedRoot(const Builder& content, QWidget* parent = nullptr);
  ~LocalizedRoot() override;

  QWidget* content() const { return content_; }

 private:
  void apply();

  QWidget* content_ = nullptr;
  std::unique_ptr<LocalizationObserver> observer_;
};

// Wraps the main view's content: the content is built by `content` now and built anew, in place
// of the old one, whenever the effective language changes; a change of the choice that keeps the
// effective language (English chosen while the system's is English) rebuilds nothing. Whatever
// must survive a rebuild lives outside the content (the main view's states); the two hooks let
// the owner keep what widgets of the old content hold, and act on the new content.
class LanguageRefresh : public QWidget {
 public:
  using Builder = std::function<QWidget*()>;

  explicit LanguageRefresh(Builder content, QWidget* parent = nullptr);
  ~LanguageRefresh() override;

  QWidget* content() const { return content_; }
  // The effective language the content was built in.
  const std::string& builtFor() const { return builtFor_; }

  // Runs before the old content is taken down, while its widgets still hold what the user did.
  void setAboutToRebuild(std::function<void()> hook) { aboutToRebuild_ = std::move(hook); }
  // Runs once the new content is in place.
  void setRebuilt(std::function<void(QWidget* content)> hook) { rebuilt_ = std::move(hook); }

 private:
  void languageChanged();
  void build();

  Builder builder_;
  QVBoxLayout* layout_ = nullptr;
  QWidget* content_ = nullptr;
  std::string builtFor_;
  std::function<void()> aboutToRebuild_;
  std::function<void(QWidget*)> rebuilt_;
  std::unique_ptr<LocalizationObserver> observer_;
};

// The language menu of the window header: titled with "language.title"; its rows are "follow
// the system" ("language.follow_system") and then every language in declaration order under its
// own native name (the same in every interface language). It shows the choice, not the
// effective language; choosing a row chooses that language.
class LanguagePicker : public QWidget {
 public:
  explicit LanguagePicker(QWidget* parent = nullptr);
  ~LanguagePicker() override;

  QLabel* title() const { return title_; }
  QComboBox* menu() const { return menu_; }

 private:
  void refresh();

  QLabel* title_ = nullptr;
  QComboBox* menu_ = nullptr;
  std::unique_ptr<LocalizationObserver> observer_;
};

}  // namespace orvanta
