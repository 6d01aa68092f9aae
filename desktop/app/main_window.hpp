#pragma once
// The main window "main": the dashboard page in a web view, with the page bridge, the page
// scripts and the file-drop events, sized within the screen's area; and the rule that closing
// any window only hides it.

#include "lib/authority.hpp"
#include "lib/config.hpp"
#include "lib/document_trust.hpp"

#include <QList>
#include <QObject>
#include <QUrl>
#include <QWebEngineScript>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>

class QLabel;
class QStackedLayout;
class QTimer;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace lumetra::desktop_lib {

class PageBridge;

class MainWindow : public QWidget {
  Q_OBJECT

public:
  // With a `notice`, the window shows that text instead of the page, and no page it shows
  // gets the page API. `trust` follows the loads of the window's page. While the dashboard
  // page is not there, the window shows our own page in its place (see `show_status`).
  MainWindow(const AppContext& context, const QUrl& page, std::shared_ptr<DocumentTrust> trust,
             std::filesystem::path sidecar, const std::optional<QString>& notice = std::nullopt);

  // Loads the dashboard page again; the window shows it once it has come.
  void show_dashboard();
  // Shows our own page in place of the dashboard: `text` says what happened and the way back.
  void show_status(const QString& text);
  // Whether the window shows our own page in place of the dashboard.
  [[nodiscard]] bool showing_status() const;
  // The red line above the page, until `hide_banner`.
  void show_banner(const QString& text);
  void hide_banner();
  // A line of news above the page (below the red one), until the program ends.
  void show_notice(const QString& text);

signals:
  // The dashboard page did not come: its load failed, or it has not answered within a bound.
  void dashboard_unreachable();
  // The page's process ended (`what`: "was killed by signal 9"); `reloading` when the window
  // loads the dashboard again at once, which it does unless the last such load has not
  // brought the page yet ("Open Dashboard" loads it then).
  void page_process_ended(const QString& what, bool reloading);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void attach_page();
  void follow_loads(QWebEnginePage* page);
  void follow_page_process(QWebEnginePage* page);
  void fit_screen();

  QUrl m_page;
  QWebEngineView* m_view;
  QWebEngineProfile* m_profile;
  std::shared_ptr<PageAuthority> m_authority;
  std::shared_ptr<DocumentTrust> m_trust;
  std::filesystem::path m_sidecar;
  QList<QWebEngineScript> m_scripts;
  // Whether the pages get the page API (all but a notice's).
  bool m_with_api;
  // The page that the view shows, and its bridge.
  QWebEnginePage* m_page_of_view = nullptr;
  PageBridge* m_bridge = nullptr;
  QStackedLayout* m_stack = nullptr;
  QLabel* m_status = nullptr;
  QLabel* m_banner = nullptr;
  QLabel* m_notice = nullptr;
  QTimer* m_answer = nullptr;
  // The page's process ended and its reload has not brought the page yet.
  bool m_reloading_after_end = false;
};

// Installed on the application: a close request of any window hides it and is refused; while
// `quit_on_main_window_close(true)` holds (there is no tray to quit from), closing the main
// window quits as Quit does.
class HideOnClose : public QObject {
  Q_OBJECT

public:
  using QObject::QObject;
  void quit_on_main_window_close(bool quit) { m_quit = quit; }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  bool m_quit = false;
};

// The window labelled "main", or null.
[[nodiscard]] QWidget* find_window(const QString& label);
// Shows the window and asks for the focus; nothing else (no restore, no reload).
void bring_main_window_forward();

} // namespace lumetra::desktop_lib
