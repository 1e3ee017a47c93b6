#include "app/views/app_commands.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QVBoxLayout>

#include "app/views/language_views.h"
#include "app/views/style.h"
#include "platform/environment.h"
#include "support/localization.h"

namespace orvanta {

namespace {

QString text(std::string_view key) { return QString::fromStdString(localized(key)); }

// A link in the credits: translated text shown as text, never read as markup.
QString link(std::string_view key, std::string_view path) {
  const QString url =
      QString::fromStdString(LocalizationManager::shared()->webPageURL(path)).toHtmlEscaped();
  return QStringLiteral("<a href=\"%1\">%2</a>").arg(url, text(key).toHtmlEscaped());
}

}  // namespace

bool openSitePage(Workspace& workspace, std::string_view path) {
  return workspace.open(LocalizationManager::shared()->webPageURL(path));
}

// ---- AboutPanel -------------------------------------------------------------------------------

AboutPanel::AboutPanel(std::shared_ptr<Workspace> workspace, QWidget* parent)
    : QDialog(parent), workspace_(std::move(workspace)) {
  setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(4);

  name_ = new QLabel(this);
  name_->setTextFormat(Qt::PlainText);
  name_->setAlignment(Qt::AlignHCenter);
  name_->setFont(style::systemFont(14, style::Weight::bold));

  version_ = new QLabel(this);
  version_->setTextFormat(Qt::PlainText);
  version_->setAlignment(Qt::AlignHCenter);
  version_->setFont(style::smallSystemFont());

  credits_ = new QLabel(this);
  credits_->setTextFormat(Qt::RichText);
  credits_->setAlignment(Qt::AlignHCenter);
  credits_->setFont(style::smallSystemFont());
  credits_->setOpenExternalLinks(false);
  credits_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  connect(credits_, &QLabel::linkActivated, this,
          [this](const QString& url) { workspace_->open(url.toStdString()); });

  layout->addWidget(name_);
  layout->addWidget(version_);
  layout->addSpacing(6);  // the space before the credits' paragraph
  layout->addWidget(credits_);
  refresh();
}

void AboutPanel::refresh() {
  name_->setText(QStringLiteral("Orvanta"));
  setWindowTitle(text("about.menu"));

  const auto bundle = environment()->bundle;
  const auto shortVersion =
      bundle ? bundle->infoString("CFBundleShortVersionString") : std::nullopt;
  const auto build = bundle ? bundle->infoString("CFBundleVersion") : std::nullopt;
  if (shortVersion && build) {
    version_->setText(QString::fromStdString(localized("about.version", *shortVersion, *build)));
  } else {
    version_->clear();
  }
  version_->setVisible(!version_->text().isEmpty());

  // Three blanks, a middle dot, three blanks: kept as typed (blanks would otherwise collapse).
  credits_->setText(link("common.terms", "terms") +
                    QStringLiteral("<span style=\"white-space:pre\">   \u00B7   </span>") +
                    link("common.privacy_policy", "privacy"));
}

// ---- AppCommands ------------------------------------------------------------------------------

AppCommands::AppCommands(QMenuBar* menuBar, std::shared_ptr<Workspace> workspace, QWidget* window)
    : QObject(menuBar), workspace_(std::move(workspace)), window_(window) {
  appMenu_ = menuBar->addMenu(QString());
  about_ = appMenu_->addAction(QString());
  about_->setMenuRole(QAction::AboutRole);
  connect(about_, &QAction::triggered, this, [this] { showAbout(); });
  appMenu_->addSeparator();
  quit_ = appMenu_->addAction(QString());
  quit_->setMenuRole(QAction::QuitRole);
  // The desktop's Quit key (Ctrl+Q on Linux desktops), and Ctrl+Q where the platform names none
  // (the offscreen one, which follows the Windows scheme).
  QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
  if (quitKeys.isEmpty()) quitKeys = {QKeySequence(Qt::CTRL | Qt::Key_Q)};
  quit_->setShortcuts(quitKeys);
  // From whichever of the app's windows has the keyboard: the main window, a popover or a sheet.
  quit_->setShortcutContext(Qt::ApplicationShortcut);
  // Quitting is closing the window: the app quits the one way it always does.
  connect(quit_, &QAction::triggered, this, [this] { window_->close(); });
  // A sheet or an alert is window-modal: it blocks the window, and with it the menu bar's
  // shortcuts, application-wide ones included. Each carries Quit itself (see eventFilter).
  QCoreApplication::instance()->installEventFilter(this);

  helpMenu_ = menuBar->addMenu(QString());
  terms_ = helpMenu_->addAction(QString());
  connect(terms_, &QAction::triggered, this, [this] { openSitePage("terms"); });
  privacy_ = helpMenu_->addAction(QString());
  connect(privacy_, &QAction::triggered, this, [this] { openSitePage("privacy"); });

  observer_ = std::make_unique<LocalizationObserver>(this, [this] { retitle(); });
  retitle();
}

AppCommands::~AppCommands() = default;

bool AppCommands::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Show || !watched->isWidgetType()) return false;
  auto* shown = static_cast<QWidget*>(watched);
  if (!shown->isWindow() || !shown->isModal()) return false;
  // Only the window's own sheets and alerts, at any depth (an alert over a sheet).
  for (QWidget* parent = shown->parentWidget(); parent != nullptr;
       parent = parent->parentWidget()) {
    if (parent == window_) {
      if (!shown->actions().contains(quit_)) shown->addAction(quit_);
      break;
    }
  }
  return false;
}

void AppCommands::retitle() {
  appMenu_->setTitle(text("app.name"));
  about_->setText(text("about.menu"));
  quit_->setText(text("menu.quit"));
  helpMenu_->setTitle(text("menu.help"));
  terms_->setText(text("common.terms"));
  privacy_->setText(text("common.privacy_policy"));
}

void AppCommands::showAbout() {
  if (panel_.isNull()) {
    panel_ = new AboutPanel(workspace_, window_);
  } else {
    panel_->refresh();
  }
  panel_->show();
  panel_->raise();
  panel_->activateWindow();
}

void AppCommands::openSitePage(std::string_view path) { orvanta::openSitePage(*workspace_, path); }

AboutPanel* AppCommands::aboutPanel() const { return panel_.data(); }

}  // namespace orvanta
