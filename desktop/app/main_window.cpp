// The main window and its web view.

#include "main_window.hpp"

#include "page_bridge.hpp"

#include "lib/window_size.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMimeData>
#include <QScreen>
#include <QStackedLayout>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

namespace lumetra::desktop_lib {
namespace {

// How long the dashboard page may take to come before the window says that it has no answer
// yet (the load goes on; the page shows as soon as it has come).
constexpr std::chrono::seconds k_page_answer_bound{10};

QString drop_payload(const QMimeData* mime) {
  QJsonArray paths;
  if (mime != nullptr) {
    for (const QUrl& url : mime->urls()) {
      if (url.isLocalFile()) {
        paths.append(url.toLocalFile());
      }
    }
  }
  return QString::fromUtf8(
      QJsonDocument(QJsonObject{{"paths", paths}}).toJson(QJsonDocument::Compact));
}

// The page scripts, the core API's first (with the channel that it needs).
QList<QWebEngineScript> page_scripts(const AppContext& context) {
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString channel_source;
  if (channel_js.open(QIODevice::ReadOnly)) {
    channel_source = QString::fromUtf8(channel_js.readAll());
  }
  QList<QWebEngineScript> scripts;
  for (const PageScript& page_script : context.page_scripts) {
    QWebEngineScript script;
    script.setName(QStringLiteral("lumetra-%1")
                       .arg(QString::fromLatin1(page_script.name.data(),
                                                static_cast<qsizetype>(page_script.name.size()))));
    QString source = QString::fromUtf8(page_script.source.data(),
                                       static_cast<qsizetype>(page_script.source.size()));
    if (&page_script == &context.page_scripts.front()) {
      source = channel_source + QStringLiteral("\n") + source; // the core API needs the channel
    }
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    scripts.append(script);
  }
  return scripts;
}

// The page's storage (the dashboard keeps its last repository list there) survives a restart
// of the program, in a folder named by the application identifier, so that a local test build
// keeps away from the installed program's. The HTTP cache stays in memory: the dashboard's
// files change with lumetra-mcp beside us.
QWebEngineProfile* persistent_profile(const AppContext& context, QObject* owner) {
  const QString identifier =
      QString::fromUtf8(context.settings.identifier.data(),
                        static_cast<qsizetype>(context.settings.identifier.size()));
  auto* profile = new QWebEngineProfile(QStringLiteral("main"), owner);
  profile->setPersistentStoragePath(
      QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') +
      identifier + QStringLiteral("/webview"));
  profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  return profile;
}

// How the page's process ended, as `page_process_ended` says it.
QString page_process_end(QWebEnginePage::RenderProcessTerminationStatus status, int code) {
  switch (status) {
  case QWebEnginePage::NormalTerminationStatus:
    return QStringLiteral("ended");
  case QWebEnginePage::AbnormalTerminationStatus:
    return QStringLiteral("ended with exit code %1").arg(code);
  case QWebEnginePage::CrashedTerminationStatus:
    return QStringLiteral("crashed with exit code %1").arg(code);
  case QWebEnginePage::KilledTerminationStatus:
    return code > 0 ? QStringLiteral("was killed by signal %1").arg(code)
                    : QStringLiteral("was killed");
  }
  return QStringLiteral("ended");
}

} // namespace

MainWindow::MainWindow(const AppContext& context, const QUrl& page,
                       std::shared_ptr<DocumentTrust> trust, std::filesystem::path sidecar,
                       const std::optional<QString>& notice)
    : m_page(page), m_view(new QWebEngineView(this)),
      // The profile outlives every page of it: it belongs to the application.
      m_profile(persistent_profile(context, QCoreApplication::instance())),
      m_authority(context.authority), m_trust(std::move(trust)), m_sidecar(std::move(sidecar)),
      m_scripts(notice ? QList<QWebEngineScript>() : page_scripts(context)), m_with_api(!notice) {
  setObjectName(QString::fromUtf8(k_main_window.data(), k_main_window.size()));
  setWindowTitle(QString::fromUtf8(k_window_title.data(), k_window_title.size()));
  const WindowIcon& icon = context.default_window_icon;
  setWindowIcon(QPixmap::fromImage(QImage(icon.rgba.data(), static_cast<int>(icon.width),
                                          static_cast<int>(icon.height), QImage::Format_RGBA8888)
                                       .copy()));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  m_banner = new QLabel(this);
  m_banner->setObjectName(QStringLiteral("banner"));
  m_banner->setWordWrap(true);
  m_banner->setTextFormat(Qt::PlainText);
  m_banner->setStyleSheet(QStringLiteral("background:#7a1f1f;color:#ffffff;padding:8px;"));
  m_banner->hide();
  layout->addWidget(m_banner);
  m_notice = new QLabel(this);
  m_notice->setObjectName(QStringLiteral("notice"));
  m_notice->setWordWrap(true);
  m_notice->setTextFormat(Qt::PlainText);
  m_notice->setStyleSheet(QStringLiteral("background:#23395d;color:#ffffff;padding:8px;"));
  m_notice->hide();
  layout->addWidget(m_notice);
  m_status = new QLabel(this);
  m_status->setObjectName(QStringLiteral("status"));
  m_status->setWordWrap(true);
  m_status->setAlignment(Qt::AlignCenter);
  m_status->setTextFormat(Qt::PlainText);
  m_status->setStyleSheet(
      QStringLiteral("background:#1d2330;color:#e8ecf3;font-size:16px;padding:48px;"));
  m_stack = new QStackedLayout();
  m_stack->addWidget(m_view);
  m_stack->addWidget(m_status);
  layout->addLayout(m_stack);
  m_answer = new QTimer(this);
  m_answer->setSingleShot(true);
  m_answer->setInterval(k_page_answer_bound);
  QObject::connect(m_answer, &QTimer::timeout, this, &MainWindow::dashboard_unreachable);
  attach_page();
  // Dropped files become page events with their absolute paths instead of navigations.
  m_view->setAcceptDrops(true);
  m_view->installEventFilter(this);
  fit_screen();
  if (notice) {
    m_view->setHtml(QStringLiteral("<!doctype html><title>Lumetra MCP</title><p>%1</p>")
                        .arg(notice->toHtmlEscaped()));
  } else {
    m_view->setUrl(page);
  }
}

// A page of its own for the view, with its bridge (and, but for a notice, its channel to the
// bridge and the page scripts); the page before it goes, and its bridge with it.
void MainWindow::attach_page() {
  auto* page = new QWebEnginePage(m_profile, m_view);
  m_bridge = new PageBridge(objectName(), page, m_page, m_authority, m_trust, m_sidecar, page);
  if (m_with_api) {
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("bridge"), m_bridge);
    page->setWebChannel(channel);
    for (const QWebEngineScript& script : m_scripts) {
      page->scripts().insert(script);
    }
  }
  follow_loads(page);
  follow_page_process(page);
  m_view->setPage(page);
  if (m_page_of_view != nullptr) {
    m_page_of_view->deleteLater();
  }
  m_page_of_view = page;
}

void MainWindow::follow_loads(QWebEnginePage* page) {
  QObject::connect(page, &QWebEnginePage::loadingChanged, this,
                   [this](const QWebEngineLoadingInfo& info) {
                     if (info.url().scheme() != QStringLiteral("http")) {
                       return; // our notice, not the dashboard
                     }
                     switch (info.status()) {
                     case QWebEngineLoadingInfo::LoadStartedStatus:
                       m_answer->start();
                       break;
                     case QWebEngineLoadingInfo::LoadSucceededStatus:
                       m_answer->stop();
                       if (info.isErrorPage()) {
                         emit dashboard_unreachable();
                       } else {
                         m_reloading_after_end = false;
                         m_stack->setCurrentWidget(m_view);
                       }
                       break;
                     case QWebEngineLoadingInfo::LoadFailedStatus:
                       m_answer->stop();
                       emit dashboard_unreachable();
                       break;
                     case QWebEngineLoadingInfo::LoadStoppedStatus:
                       m_answer->stop();
                       break;
                     }
                   });
}

void MainWindow::follow_page_process(QWebEnginePage* page) {
  QObject::connect(page, &QWebEnginePage::renderProcessTerminated, this,
                   [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                     // The page of the process that ended goes, once its signal is done with:
                     // the next process of that page can make a document without the page
                     // scripts.
                     QTimer::singleShot(0, this, [this, what = page_process_end(status, code)] {
                       const bool reloading = !m_reloading_after_end;
                       m_reloading_after_end = true;
                       attach_page();
                       emit page_process_ended(what, reloading);
                       if (reloading) {
                         show_dashboard();
                       }
                     });
                   });
}

// The preferred size and minimum within the area the screen leaves to windows, and the window
// in the middle of it.
void MainWindow::fit_screen() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const QRect area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1180, 820);
  const WindowSizes sizes = window_sizes({area.width(), area.height()});
  setMinimumSize(sizes.minimum.width, sizes.minimum.height);
  resize(sizes.initial.width, sizes.initial.height);
  move(area.x() + (area.width() - sizes.initial.width) / 2,
       area.y() + (area.height() - sizes.initial.height) / 2);
}

void MainWindow::show_dashboard() {
  m_view->setUrl(m_page);
}

void MainWindow::show_status(const QString& text) {
  m_status->setText(text);
  m_stack->setCurrentWidget(m_status);
}

bool MainWindow::showing_status() const {
  return m_stack->currentWidget() == m_status;
}

void MainWindow::show_banner(const QString& text) {
  m_banner->setText(text);
  m_banner->show();
}

void MainWindow::hide_banner() {
  m_banner->hide();
}

void MainWindow::show_notice(const QString& text) {
  m_notice->setText(text);
  m_notice->show();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_view || watched == m_view->focusProxy()) {
    switch (event->type()) {
    case QEvent::DragEnter: {
      auto* drag = static_cast<QDragEnterEvent*>(event);
      m_bridge->raise_event(QStringLiteral("lumetra://drag-enter"), drop_payload(drag->mimeData()));
      drag->acceptProposedAction();
      return true;
    }
    case QEvent::DragMove:
      static_cast<QDragMoveEvent*>(event)->acceptProposedAction();
      return true;
    case QEvent::DragLeave:
      m_bridge->raise_event(QStringLiteral("lumetra://drag-leave"), QStringLiteral("null"));
      return true;
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      m_bridge->raise_event(QStringLiteral("lumetra://drag-drop"), drop_payload(drop->mimeData()));
      drop->acceptProposedAction();
      return true;
    }
    default:
      break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

bool HideOnClose::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Close) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget != nullptr && widget->isWindow()) {
      if (m_quit &&
          widget->objectName() == QString::fromUtf8(k_main_window.data(), k_main_window.size())) {
        QCoreApplication::exit(0);
      }
      widget->hide();
      event->ignore();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

QWidget* find_window(const QString& label) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == label) {
      return widget;
    }
  }
  return nullptr;
}

void bring_main_window_forward() {
  QWidget* window = find_window(QString::fromUtf8(k_main_window.data(), k_main_window.size()));
  if (window == nullptr) {
    return;
  }
  window->show();
  window->raise();
  window->activateWindow();
}

} // namespace lumetra::desktop_lib
