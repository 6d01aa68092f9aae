// Start-up and the setup sequence of the desktop shell.

#include "shell.hpp"

#include "deep_link.hpp"
#include "main_window.hpp"

#include "lib/dashboard_owner.hpp"
#include "lib/document_trust.hpp"
#include "lib/error_text.hpp"
#include "lib/ports.hpp"
#include "lib/relay.hpp"
#include "lib/service_watch.hpp"
#include "lib/update.hpp"
#include "lib/window_text.hpp"
#include "net/page_proof.hpp"

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/std_stream.hpp"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QLoggingCategory>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

namespace lumetra::desktop_lib {
namespace {

// How long the program's end waits for its streams to take the lines it still has: a
// stream that nobody reads never holds the end up for longer.
constexpr std::chrono::seconds k_output_flush_bound{2};

// Ends the process with `code` once its lines are written, or the bound has passed.
[[noreturn]] void end_process(int code) {
  (void)flush_standard_streams(std::chrono::steady_clock::now() + k_output_flush_bound);
  std::_Exit(code);
}

// A failure the program does not handle: reported on standard error, exit code 101, no exit
// handling (the dashboard child is left running).
[[noreturn]] void fatal(const std::string& message) {
  write_stderr_line(message + "\n");
  end_process(101);
}

void port_capability(PageAuthority& authority, std::uint16_t port) {
  const auto text = port_capability_text(port);
  if (!text) {
    return;
  }
  if (auto added = authority.add_page_capability(*text); !added) {
    write_stderr_line(fmt::format("[desktop] the window on port {} has no native commands (the "
                                  "page cannot open the browser): {}\n",
                                  port, error_text(added.error())));
  }
}

// The tray with its menu; "Open Dashboard" runs `open`.
Status build_tray(const AppContext& context, QObject* owner, const std::function<void()>& open) {
  const WindowIcon& icon = context.default_window_icon;
  const QImage image(icon.rgba.data(), static_cast<int>(icon.width), static_cast<int>(icon.height),
                     QImage::Format_RGBA8888);
  auto* menu = new QMenu();
  QObject::connect(owner, &QObject::destroyed, menu, &QObject::deleteLater);
  for (const auto& [id, text] : {std::pair{"open", "Open Dashboard"}, std::pair{"quit", "Quit"}}) {
    QAction* action = menu->addAction(QString::fromLatin1(text));
    action->setObjectName(QString::fromLatin1(id));
    QObject::connect(action, &QAction::triggered, owner, [id = std::string_view(id), open] {
      if (id == "open") {
        open();
      } else {
        QCoreApplication::exit(0);
      }
    });
  }
  auto* tray = new QSystemTrayIcon(QIcon(QPixmap::fromImage(image.copy())), owner);
  tray->setContextMenu(menu);
  // A notification area that draws the menu itself does so on a right click; a left click
  // (and a right click where the area leaves the menu to the item) activates the icon, which
  // opens the same menu. A click on the icon runs no command by itself.
  QObject::connect(tray, &QSystemTrayIcon::activated, menu,
                   [menu](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) {
                       menu->popup(QCursor::pos());
                     }
                   });
  tray->show();
  return {};
}

constexpr const char* k_tray_watcher = "org.kde.StatusNotifierWatcher";

// Whether a tray is there to take our icon. The framework settles that once for good at its
// first look, so it is asked only once a watcher is on the session bus.
bool tray_available() {
  const QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  return bus != nullptr && bus->isServiceRegistered(QString::fromLatin1(k_tray_watcher)) &&
         QSystemTrayIcon::isSystemTrayAvailable();
}

// SIGTERM, SIGINT, SIGHUP (and SIGQUIT) take the Quit path: a signal that comes before the
// event loop runs is kept until it does.
std::atomic<bool> g_quit_requested{false};
std::atomic<QCoreApplication*> g_quit_target{nullptr};

void request_quit(QCoreApplication* app) {
  QMetaObject::invokeMethod(
      app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void on_shutdown_signal(platform::ShutdownSignal) {
  g_quit_requested = true;
  if (QCoreApplication* app = g_quit_target.load()) {
    request_quit(app);
  }
}

void quit_on_signal_from_now_on(QCoreApplication* app) {
  g_quit_target = app;
  if (g_quit_requested) {
    request_quit(app);
  }
}

struct Shell {
  AppContext context;
  DashboardState state;
  DeepLinkListener* deep_links = nullptr;
  HideOnClose* close_filter = nullptr;
  // Ended before the exit's stop of the dashboard child, so that Quit leaves no update file.
  std::unique_ptr<UpdateTask> update;
  std::shared_ptr<DocumentTrust> trust;
  ChildSettings children;
  MainWindow* window = nullptr;
  // Whether the tray with "Open Dashboard" is there.
  bool tray = false;
  // What the update check had the window say before the window was there.
  std::optional<QString> update_notice;
  // While the line about a service that did not start stands: the watch that takes it away.
  std::unique_ptr<ServiceWatch> service_watch;
};

// Runs `work` on the main thread.
void on_main_thread(std::function<void()> work) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

// Our dashboard on `port`: the dashboard child we run now, or one of the lumetra-mcp beside us.
DashboardIdentity dashboard_identity(DashboardState& state, const std::filesystem::path& sidecar,
                                     std::uint16_t port) {
  DashboardIdentity identity{port, std::nullopt, sidecar};
  std::lock_guard lock(state.mutex);
  if (state.daemon) {
    identity.child = state.daemon->pid();
  }
  return identity;
}

// Remote pages get the page API only from the dashboard port, and only for a document that
// proved that our dashboard child served it (decided when it has come, kept for its life);
// the window shows the dashboard only when no other program holds the port at its start.
// Otherwise the window and standard error say who holds the port.
std::optional<QString> guard_dashboard_port(Shell& shell, const std::filesystem::path& sidecar,
                                            std::uint16_t port) {
  DashboardState& state = shell.state;
  shell.trust = std::make_shared<DocumentTrust>(shell.children.dashboard_key);
  shell.context.authority->set_remote_check(
      [port, trust = shell.trust](std::string_view page_url) -> Status {
        const auto origin = parse_url_pattern(page_url);
        if (!origin || origin->port != std::to_string(port)) {
          return fail(fmt::format("the page is not the dashboard's on port {}", port));
        }
        return trust->verdict();
      });
  const auto holder = dashboard_port_holder(dashboard_identity(state, sidecar, port));
  if (holder.ours || !platform::port_has_listener(port)) {
    return std::nullopt;
  }
  const std::string text = foreign_holder_text(port, holder) +
                           ": the window shows no dashboard and gives no page any command";
  write_stderr_line("[desktop] " + text + "\n");
  return QString::fromStdString(text);
}

// The key of this start, which only our dashboard children get; without one, no page of the
// window gets the shell.
std::string dashboard_key() {
  auto key = net::page_proof::random_hex(net::page_proof::k_key_bytes);
  if (!key) {
    write_stderr_line("[desktop] no key for the dashboard (" + error_text(key.error()) +
                      "): the window gives no page any command\n");
    return {};
  }
  return std::move(*key);
}

// What the window says while the dashboard is not there, and the way back.
QString dashboard_status(Shell& shell) {
  std::optional<std::string> end;
  {
    std::lock_guard lock(shell.state.mutex);
    end = shell.state.end;
  }
  return QString::fromStdString(
      absent_dashboard_text(end, shell.children.dashboard_port, shell.tray));
}

void on_dashboard_end(Shell& shell, const std::string& end) {
  write_stderr_line("[desktop] " + end + "\n");
  if (shell.window != nullptr) {
    shell.window->show_status(dashboard_status(shell));
  }
}

// The window's page process ended: said on standard error and on our own page, while the
// window loads the dashboard again (or waits for "Open Dashboard" to).
void on_page_process_end(Shell& shell, const QString& what, bool reloading) {
  write_stderr_line(fmt::format("[desktop] the window's page process {}{}\n", what.toStdString(),
                                reloading ? ": the window loads the dashboard again" : ""));
  shell.window->show_status(
      QString::fromStdString(page_process_text(what.toStdString(), reloading, shell.tray)));
}

// The line above the page about a service that did not start, until our dashboard says that
// the service runs.
void on_service_failure(Shell& shell, const std::string& failure) {
  if (shell.window == nullptr) {
    return;
  }
  shell.window->show_banner(QString::fromStdString("The service did not start: " + failure));
  const std::filesystem::path sidecar = shell.children.sidecar;
  const std::uint16_t port = shell.children.dashboard_port;
  shell.service_watch = std::make_unique<ServiceWatch>(
      ServiceWatch::Settings{
          .dashboard_port = port,
          .ours =
              [&shell, sidecar, port] {
                return dashboard_port_holder(dashboard_identity(shell.state, sidecar, port)).ours;
              }},
      [&shell] {
        on_main_thread([&shell] {
          write_stderr_line("[desktop] the service runs now\n");
          shell.window->hide_banner();
        });
      });
}

// The update check's report: its line on standard error, and what the window says of an
// update that cannot be installed (once the window is there).
void on_update_report(Shell& shell, const UpdateReport& report) {
  write_stderr_line(report.line);
  if (!report.notice) {
    return;
  }
  on_main_thread([&shell, notice = QString::fromStdString(*report.notice)] {
    if (shell.window != nullptr) {
      shell.window->show_notice(notice);
    } else {
      shell.update_notice = notice;
    }
  });
}

// Loads the dashboard once the child started again listens; a child that ends first leaves
// the window on its end.
void load_dashboard_when_listening(Shell& shell) {
  auto* poll = new QTimer(QCoreApplication::instance());
  QObject::connect(poll, &QTimer::timeout, poll, [&shell, poll] {
    bool ended = false;
    {
      std::lock_guard lock(shell.state.mutex);
      ended = shell.state.end.has_value();
    }
    const bool listening = platform::port_has_listener(shell.children.dashboard_port);
    if (ended || listening) {
      poll->stop();
      poll->deleteLater();
      if (listening && !ended && shell.window != nullptr) {
        shell.window->show_dashboard();
      }
    }
  });
  poll->start(DASHBOARD_POLL_INTERVAL);
}

// "Open Dashboard" and a later start: the window comes forward, with the dashboard started
// again when it has ended, or loaded again when the window shows that it is not there.
void open_dashboard(Shell& shell) {
  auto restarted =
      restart_ended_dashboard(shell.state, shell.children,
                              [&shell](const std::string& end) { on_dashboard_end(shell, end); });
  if (!restarted) {
    write_stderr_line(
        "[desktop] failed to start the dashboard again: " + error_text(restarted.error()) + "\n");
  } else if (*restarted) {
    load_dashboard_when_listening(shell);
  } else if (shell.window != nullptr && shell.window->showing_status()) {
    shell.window->show_dashboard();
  }
  bring_main_window_forward();
}

// The tray, now or once a panel's watcher appears on the session bus; until then there is no
// Quit to reach once the window is hidden, so closing the window quits.
Status add_tray(Shell& shell) {
  if (tray_available()) {
    LUMETRA_TRY(build_tray(shell.context, QCoreApplication::instance(),
                           [&shell] { open_dashboard(shell); }));
    shell.tray = true;
    return {};
  }
  write_stderr_line("[desktop] no system tray is available (no StatusNotifierWatcher on the "
                    "session bus): closing the window quits the program\n");
  shell.close_filter->quit_on_main_window_close(true);
  auto* watcher = new QDBusServiceWatcher(
      QString::fromLatin1(k_tray_watcher), QDBusConnection::sessionBus(),
      QDBusServiceWatcher::WatchForRegistration, QCoreApplication::instance());
  QObject::connect(watcher, &QDBusServiceWatcher::serviceRegistered, watcher, [&shell, watcher] {
    if (!tray_available()) {
      return;
    }
    watcher->deleteLater();
    if (auto built = build_tray(shell.context, QCoreApplication::instance(),
                                [&shell] { open_dashboard(shell); });
        built) {
      shell.tray = true;
      shell.close_filter->quit_on_main_window_close(false);
      write_stderr_line("[desktop] a system tray is available now: closing the window hides it\n");
    }
  });
  return {};
}

Status setup_desktop(Shell& shell) {
  const auto pin = pinned_runtime_version(DESKTOP_VERSION);
  const std::uint16_t dashboard_port = desktop_lib::dashboard_port();
  port_capability(*shell.context.authority, dashboard_port);
  const std::filesystem::path own = QCoreApplication::applicationFilePath().toStdString();
  shell.update = std::make_unique<UpdateTask>(
      build_update_settings(own),
      [&shell](const UpdateReport& report) { on_update_report(shell, report); });
  if (shell.deep_links != nullptr) {
    shell.deep_links->add_listener([&shell](const QString& payload) {
      if (is_deep_link_list(payload)) {
        open_dashboard(shell);
      }
    });
  }
  const auto sidecar = sidecar_program(own);
  if (!sidecar) {
    fatal("failed to create lumetra-mcp sidecar command: " + error_text(sidecar.error()));
  }
  shell.children = {own, *sidecar, dashboard_port, pin, dashboard_key()};
  if (auto started = start_service_child(
          shell.children,
          [&shell](const std::string& failure) { on_service_failure(shell, failure); });
      !started) {
    fatal("failed to spawn lumetra-mcp start: " + error_text(started.error()));
  }
  if (auto started =
          start_dashboard_child(shell.state, shell.children,
                                [&shell](const std::string& end) { on_dashboard_end(shell, end); });
      !started) {
    fatal("failed to spawn lumetra-mcp dashboard daemon: " + error_text(started.error()));
  }
  wait_for_port(dashboard_port, DASHBOARD_WAIT_TIMEOUT);
  const auto notice = guard_dashboard_port(shell, *sidecar, dashboard_port);
  auto* window =
      new MainWindow(shell.context, QUrl(QStringLiteral("http://127.0.0.1:%1").arg(dashboard_port)),
                     shell.trust, *sidecar, notice);
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  shell.window = window;
  QObject::connect(window, &MainWindow::dashboard_unreachable, window,
                   [&shell] { shell.window->show_status(dashboard_status(shell)); });
  QObject::connect(window, &MainWindow::page_process_ended, window,
                   [&shell](const QString& what, bool reloading) {
                     on_page_process_end(shell, what, reloading);
                   });
  if (shell.update_notice) {
    window->show_notice(*shell.update_notice);
  }
  window->show();
  return add_tray(shell);
}

AppContext create_context(std::string_view identifier) {
  std::optional<AppContext> context;
  bool failed = false;
  auto started = on_context_thread([&]() noexcept {
    try {
      context = app_context(identifier);
    } catch (const std::exception& error) {
      write_stderr_line(fmt::format("desktop: fatal error: {}\n", error.what()));
      failed = true;
    }
  });
  if (!started) {
    fatal(error_text(started.error()));
  }
  if (failed || !context) {
    fatal("creating the generated application context failed with a fatal error");
  }
  return std::move(*context);
}

} // namespace

void stop_dashboard_daemon(DashboardState& state) {
  std::shared_ptr<SidecarHandle> daemon;
  {
    std::lock_guard lock(state.mutex);
    daemon = std::move(state.daemon);
  }
  if (!daemon) {
    return;
  }
  const platform::Pid pid = daemon->pid();
  // A child that had ended by itself was not stopped, so nothing is said of it.
  if (auto killed = daemon->kill(); !killed) {
    write_stderr_line(fmt::format("[dashboard] failed to stop dashboard daemon (pid {}): {}\n", pid,
                                  error_text(killed.error())));
  } else if (*killed) {
    write_stderr_line(fmt::format("[dashboard] stopped dashboard daemon (pid {}) on exit\n", pid));
  }
}

void run(int argc, char** argv, std::string_view identifier) {
  // Started from a menu or a file manager, the program may have its streams closed or on a
  // pipe whose reader has gone: a line written then is dropped and must not end the program
  // (which would leave the dashboard child behind), nor land in a file opened later.
  platform::reserve_std_streams();
  platform::ignore_broken_pipe();
  // Before any other thread exists, so that every thread leaves the signals to this one.
  if (auto handled = platform::start_signal_thread(on_shutdown_signal); !handled) {
    fatal(error_text(handled.error()));
  }
  Shell shell{.context = create_context(identifier)};
  const std::string_view configured = shell.context.settings.identifier;
  const auto sandbox = platform::env_is_set("LUMETRA_LOCAL_SANDBOX");
  const bool sandboxed = sandbox && platform::get_env("LUMETRA_LOCAL_SANDBOX") != "";
  if (is_local_test_build(configured) && !sandboxed) {
    write_stderr_line("This is a local test build of Lumetra MCP. Start it with "
                      "scripts/local-desktop.sh run, which keeps it away from your installed "
                      "app.\n");
    end_process(1);
  }
  // The web engine's report of its graphics set-up is no line of ours; QT_LOGGING_RULES can
  // still ask for it.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The deep-link facility: a second start hands its URLs to the running one and ends, before
  // it opens the display (which it may not have).
  const QString socket = deep_link_socket_path(
      QString::fromUtf8(configured.data(), static_cast<qsizetype>(configured.size())));
  {
    const QCoreApplication hand_over(argc, argv);
    if (forward_to_running_instance(socket, QCoreApplication::arguments().mid(1))) {
      end_process(0);
    }
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("Lumetra MCP"));
  shell.deep_links = new DeepLinkListener(&app);
  if (!shell.deep_links->listen(socket)) {
    // Started from a menu, a program that ends here shows nothing at all: it runs on as a
    // single window without the hand-over.
    write_stderr_line(fmt::format("[desktop] warning: cannot listen for deep links at {}: running "
                                  "without single instance and deep links\n",
                                  socket.toStdString()));
    delete shell.deep_links;
    shell.deep_links = nullptr;
  }
  shell.close_filter = new HideOnClose(&app);
  app.installEventFilter(shell.close_filter);
  quit_on_signal_from_now_on(&app);
  QTimer::singleShot(0, &app, [&shell] {
    if (auto ready = setup_desktop(shell); !ready) {
      fatal("Failed to setup app: error encountered during setup hook: " +
            error_text(ready.error()));
    }
  });
  const int code = QApplication::exec();
  // The exit event: the update task, the watch and the dashboard child go, the service keeps
  // running.
  shell.update.reset();
  shell.service_watch.reset();
  stop_dashboard_daemon(shell.state);
  end_process(code);
}

} // namespace lumetra::desktop_lib
