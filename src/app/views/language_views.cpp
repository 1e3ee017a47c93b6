#include "app/views/language_views.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QSignalBlocker>
#include <QThread>
#include <QVBoxLayout>

namespace orvanta {

namespace {

QString toQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The language menu: a language is chosen only from the open list. Over the closed menu a turn
// of the mouse wheel or an arrow key would otherwise choose the next language at once, saving it
// and building the whole window anew on every notch. The arrow keys open the list instead, as
// they open a pop-up menu on the desktop this design comes from; typing a letter does nothing.
class LanguageMenu : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void wheelEvent(QWheelEvent* event) override { event->ignore(); }

  void keyPressEvent(QKeyEvent* event) override {
    switch (event->key()) {
      case Qt::Key_Up:
      case Qt::Key_Down:
      case Qt::Key_PageUp:
      case Qt::Key_PageDown:
      case Qt::Key_Home:
      case Qt::Key_End:
        showPopup();
        event->accept();
        return;
      default:
        break;
    }
    // Letters would pick the first language they begin; leave them to shortcuts.
    if (!event->text().isEmpty() && event->text().at(0).isPrint() &&
        event->key() != Qt::Key_Space) {
      event->ignore();
      return;
    }
    QComboBox::keyPressEvent(event);
  }
};

}  // namespace

QLocale localeForLanguage(std::string_view code) {
  // Western Punjabi is Punjabi in the Arabic script, the name Qt's locale data knows it by.
  if (code == "pnb") return QLocale(QLocale::Punjabi, QLocale::ArabicScript, QLocale::Pakistan);
  QString name = toQString(code);
  name.replace(QLatin1Char('-'), QLatin1Char('_'));
  return QLocale(name);
}

bool isRightToLeftLanguage(std::string_view code) { return rightToLeftLanguages().contains(code); }

LocalizationObserver::LocalizationObserver(QObject* owner, std::function<void()> changed)
    : manager_(LocalizationManager::shared()) {
  QPointer<QObject> guard(owner);
  id_ = manager_->addObserver([guard, changed = std::move(changed)] {
    QObject* app = QCoreApplication::instance();
    if (app != nullptr && QThread::currentThread() != app->thread()) {
      // Widgets are touched on the GUI thread only; the guard is checked there.
      QMetaObject::invokeMethod(
          app,
          [guard, changed] {
            if (guard) changed();
          },
          Qt::QueuedConnection);
      return;
    }
    if (guard) changed();
  });
}

LocalizationObserver::~LocalizationObserver() { manager_->removeObserver(id_); }

// ---- LocalizedRoot ----------------------------------------------------------------------------

LocalizedRoot::LocalizedRoot(const Builder& content, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  observer_ = std::make_unique<LocalizationObserver>(this, [this] { apply(); });
  apply();  // before the content is built, so it is built in the language's locale
  content_ = content();
  if (content_ != nullptr) layout->addWidget(content_);
}

LocalizedRoot::~LocalizedRoot() = default;

void LocalizedRoot::apply() {
  const std::string language = observer_->manager()->effectiveLanguage();
  // The window's widgets take the locale from here. The process-wide default stays: Qt allows
  // changing it only before other threads run, and the engines' threads draw text too.
  setLocale(localeForLanguage(language));
  QGuiApplication::setLayoutDirection(isRightToLeftLanguage(language) ? Qt::RightToLeft
                                                                      : Qt::LeftToRight);
}

// ---- LanguageRefresh --------------------------------------------------------------------------

LanguageRefresh::LanguageRefresh(Builder content, QWidget* parent)
    : QWidget(parent), builder_(std::move(content)) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  observer_ = std::make_unique<LocalizationObserver>(this, [this] { languageChanged(); });
  build();
}

LanguageRefresh::~LanguageRefresh() = default;

void LanguageRefresh::languageChanged() {
  if (observer_->manager()->effectiveLanguage() == builtFor_) return;
  if (aboutToRebuild_) aboutToRebuild_();
  // Keyboard focus goes back to the control of the same name in the new content (the language
  // menu the user has just chosen from), not to whatever Qt would pick when the old one goes.
  QString focusedName;
  if (QWidget* focused = window()->focusWidget();
      focused != nullptr && content_ != nullptr && content_->isAncestorOf(focused)) {
    focusedName = focused->objectName();
  }
  if (content_ != nullptr) {
    // The change may come from a control inside the old content (the language menu is in the
    // header): take it out of sight now and let it go once that control's event is over.
    layout_->removeWidget(content_);
    content_->hide();
    content_->deleteLater();
    content_ = nullptr;
  }
  build();
  if (rebuilt_) rebuilt_(content_);
  if (!focusedName.isEmpty() && content_ != nullptr) {
    if (auto* again = content_->findChild<QWidget*>(focusedName)) {
      again->setFocus(Qt::OtherFocusReason);
    }
  }
}

void LanguageRefresh::build() {
  builtFor_ = observer_->manager()->effectiveLanguage();
  content_ = builder_ ? builder_() : nullptr;
  if (content_ != nullptr) layout_->addWidget(content_);
}

// ---- LanguagePicker ---------------------------------------------------------------------------

LanguagePicker::LanguagePicker(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  title_ = new QLabel(this);
  title_->setTextFormat(Qt::PlainText);
  menu_ = new LanguageMenu(this);
  menu_->setObjectName(QStringLiteral("languageMenu"));
  menu_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  title_->setBuddy(menu_);
  layout->addWidget(title_);
  layout->addWidget(menu_);

  // One row per case, in declaration order; the row's data is the case's raw value.
  for (const AppLanguage language : AppLanguage::allCases()) {
    menu_->addItem(toQString(language.nativeName()), toQString(language.rawValue()));
  }

  observer_ = std::make_unique<LocalizationObserver>(this, [this] { refresh(); });
  connect(menu_, &QComboBox::activated, this, [this](int index) {
    const auto language = AppLanguage::fromRaw(menu_->itemData(index).toString().toStdString());
    // Choosing the current choice again changes nothing (the manager ignores it).
    if (language) observer_->manager()->setLanguage(*language);
    refresh();  // show the choice as the manager has it
  });
  refresh();
}

LanguagePicker::~LanguagePicker() = default;

void LanguagePicker::refresh() {
  title_->setText(QString::fromStdString(localized("language.title")));
  menu_->setItemText(0, QString::fromStdString(localized("language.follow_system")));
  const QSignalBlocker blocker(menu_);
  const int index = menu_->findData(toQString(observer_->manager()->language().rawValue()));
  menu_->setCurrentIndex(index);
}

}  // namespace orvanta
