// The main window and its web view.

#include "main_window.hpp"

#include "page_bridge.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

namespace lumetra::desktop_lib {
namespace {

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

void install_page_scripts(QWebEnginePage* page, const AppContext& context) {
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString channel_source;
  if (channel_js.open(QIODevice::ReadOnly)) {
    channel_source = QString::fromUtf8(channel_js.readAll());
  }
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
    page->scripts().insert(script);
  }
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

} // namespace

MainWindow::MainWindow(const AppContext& context, const QUrl& page, std::filesystem::path sidecar,
                       const std::optional<QString>& notice)
    : m_view(new QWebEngineView(this)) {
  // The profile outlives every page of it: it belongs to the application.
  m_view->setPage(
      new QWebEnginePage(persistent_profile(context, QCoreApplication::instance()), m_view));
  setObjectName(QString::fromUtf8(k_main_window.data(), k_main_window.size()));
  setWindowTitle(QString::fromUtf8(k_window_title.data(), k_window_title.size()));
  const WindowIcon& icon = context.default_window_icon;
  setWindowIcon(QPixmap::fromImage(QImage(icon.rgba.data(), static_cast<int>(icon.width),
                                          static_cast<int>(icon.height), QImage::Format_RGBA8888)
                                       .copy()));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_view);
  m_bridge =
      new PageBridge(objectName(), m_view->page(), context.authority, std::move(sidecar), this);
  if (!notice) {
    auto* channel = new QWebChannel(this);
    channel->registerObject(QStringLiteral("bridge"), m_bridge);
    m_view->page()->setWebChannel(channel);
    install_page_scripts(m_view->page(), context);
  }
  // Dropped files become page events with their absolute paths instead of navigations.
  m_view->setAcceptDrops(true);
  m_view->installEventFilter(this);
  resize(1180, 820);
  setMinimumSize(900, 640);
  if (notice) {
    m_view->setHtml(QStringLiteral("<!doctype html><title>Lumetra MCP</title><p>%1</p>")
                        .arg(notice->toHtmlEscaped()));
  } else {
    m_view->setUrl(page);
  }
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
