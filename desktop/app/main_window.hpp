#pragma once
// The main window "main": the dashboard page in a web view, with the page bridge, the page
// scripts and the file-drop events; and the rule that closing any window only hides it.

#include "lib/config.hpp"

#include <QObject>
#include <QUrl>
#include <QWidget>

#include <filesystem>
#include <optional>

class QWebEngineView;

namespace lumetra::desktop_lib {

class PageBridge;

class MainWindow : public QWidget {
  Q_OBJECT

public:
  // With a `notice`, the window shows that text instead of the page, and no page it shows
  // gets the page API.
  MainWindow(const AppContext& context, const QUrl& page, std::filesystem::path sidecar,
             const std::optional<QString>& notice = std::nullopt);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  QWebEngineView* m_view;
  PageBridge* m_bridge;
};

// Installed on the application: a close request of any window hides it and is refused; once
// `quit_on_main_window_close` was called (there is no tray to quit from), closing the main
// window quits as Quit does.
class HideOnClose : public QObject {
  Q_OBJECT

public:
  using QObject::QObject;
  void quit_on_main_window_close() { m_quit = true; }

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
