// Start-up and the setup sequence of the desktop shell.

#include "shell.hpp"

#include "deep_link.hpp"
#include "main_window.hpp"

#include "lib/dashboard_owner.hpp"
#include "lib/error_text.hpp"
#include "lib/ports.hpp"
#include "lib/relay.hpp"
#include "lib/update.hpp"

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/std_stream.hpp"

#include <QApplication>
#include <QCursor>
#include <QLoggingCategory>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace lumetra::desktop_lib {
namespace {

// A failure the program does not handle: reported on standard error, exit code 101, no exit
// handling (the dashboard child is left running).
[[noreturn]] void fatal(const std::string& message) {
  write_stderr_line(message + "\n");
  std::fflush(nullptr);
  std::_Exit(101);
}

std::string port_text(std::uint16_t port) {
  return std::to_string(port);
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

void spawn_sidecar_children(DashboardState& state, const std::filesystem::path& sidecar,
                            std::uint16_t dashboard_port, std::uint16_t service_port,
                            const std::optional<std::string>& pin) {
  SidecarCommand start{sidecar, {"start"}, {{"LUMETRA_PORT", port_text(service_port)}}};
  if (pin) {
    start.env["LUMETRA_MCP_VERSION"] = *pin;
  }
  auto started = spawn_sidecar(start);
  if (!started) {
    fatal("failed to spawn lumetra-mcp start: " + error_text(started.error()));
  }
  std::thread([child = std::move(*started)]() mutable {
    relay_service_output([events = child.events] { return events->next(); }, standard_sink());
    child.handle.reset();
  }).detach();

  auto dashboard = spawn_sidecar({sidecar,
                                  {"dashboard", "serve", "--port", port_text(dashboard_port)},
                                  {{"LUMETRA_PORT", port_text(service_port)}}});
  if (!dashboard) {
    fatal("failed to spawn lumetra-mcp dashboard daemon: " + error_text(dashboard.error()));
  }
  {
    std::lock_guard lock(state.mutex);
    state.daemon = dashboard->handle;
  }
  std::thread([events = dashboard->events] {
    relay_dashboard_output([events] { return events->next(); }, standard_sink());
  }).detach();
}

void on_tray_menu_event(const QString& id) {
  if (id == QStringLiteral("open")) {
    bring_main_window_forward();
  } else if (id == QStringLiteral("quit")) {
    QCoreApplication::exit(0);
  }
}

Status build_tray(const AppContext& context, QObject* owner) {
  const WindowIcon& icon = context.default_window_icon;
  const QImage image(icon.rgba.data(), static_cast<int>(icon.width), static_cast<int>(icon.height),
                     QImage::Format_RGBA8888);
  auto* menu = new QMenu();
  QObject::connect(owner, &QObject::destroyed, menu, &QObject::deleteLater);
  for (const auto& [id, text] : {std::pair{"open", "Open Dashboard"}, std::pair{"quit", "Quit"}}) {
    QAction* action = menu->addAction(QString::fromLatin1(text));
    action->setObjectName(QString::fromLatin1(id));
    QObject::connect(action, &QAction::triggered, owner,
                     [id = QString::fromLatin1(id)] { on_tray_menu_event(id); });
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
};

// Remote pages get the page API only from the dashboard port while our dashboard listens
// there; the window shows the dashboard only when it does at its start (or nothing listens
// yet). Otherwise the window and standard error say who holds the port.
std::optional<QString> guard_dashboard_port(Shell& shell, const std::filesystem::path& sidecar,
                                            std::uint16_t port) {
  DashboardIdentity identity{port, std::nullopt, sidecar};
  {
    std::lock_guard lock(shell.state.mutex);
    if (shell.state.daemon) {
      identity.child = shell.state.daemon->pid();
    }
  }
  shell.context.authority->set_remote_check([identity](std::string_view page_url) -> Status {
    const auto origin = parse_url_pattern(page_url);
    if (!origin || origin->port != std::to_string(identity.port)) {
      return fail(fmt::format("the page is not the dashboard's on port {}", identity.port));
    }
    if (const auto holder = dashboard_port_holder(identity); !holder.ours) {
      return fail(foreign_holder_text(identity.port, holder));
    }
    return {};
  });
  const auto holder = dashboard_port_holder(identity);
  if (holder.ours || !platform::port_has_listener(port)) {
    return std::nullopt;
  }
  const std::string text = foreign_holder_text(port, holder) +
                           ": the window shows no dashboard and gives no page any command";
  write_stderr_line("[desktop] " + text + "\n");
  return QString::fromStdString(text);
}

Status setup_desktop(Shell& shell) {
  const auto pin = pinned_runtime_version(DESKTOP_VERSION);
  const std::uint16_t dashboard_port = env_port("LUMETRA_DASHBOARD_PORT", DEFAULT_DASHBOARD_PORT);
  const std::uint16_t service_port = env_port("LUMETRA_PORT", DEFAULT_SERVICE_PORT);
  port_capability(*shell.context.authority, dashboard_port);
  const std::filesystem::path own = QCoreApplication::applicationFilePath().toStdString();
  shell.update = std::make_unique<UpdateTask>(
      build_update_settings(own), [](const std::string& line) { write_stderr_line(line); });
  if (shell.deep_links != nullptr) {
    shell.deep_links->add_listener(on_deep_link);
  }
  const auto sidecar = sidecar_program(own);
  if (!sidecar) {
    fatal("failed to create lumetra-mcp sidecar command: " + error_text(sidecar.error()));
  }
  spawn_sidecar_children(shell.state, *sidecar, dashboard_port, service_port, pin);
  wait_for_port(dashboard_port, DASHBOARD_WAIT_TIMEOUT);
  const auto notice = guard_dashboard_port(shell, *sidecar, dashboard_port);
  auto* window =
      new MainWindow(shell.context, QUrl(QStringLiteral("http://127.0.0.1:%1").arg(dashboard_port)),
                     *sidecar, notice);
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  window->show();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // Without a tray there is no Quit to reach once the window is hidden.
    write_stderr_line("[desktop] no system tray is available (no StatusNotifierWatcher on the "
                      "session bus): closing the window quits the program\n");
    shell.close_filter->quit_on_main_window_close();
  }
  return build_tray(shell.context, QCoreApplication::instance());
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
  Shell shell{create_context(identifier), {}, nullptr, nullptr, nullptr};
  const std::string_view configured = shell.context.settings.identifier;
  const auto sandbox = platform::env_is_set("LUMETRA_LOCAL_SANDBOX");
  const bool sandboxed = sandbox && platform::get_env("LUMETRA_LOCAL_SANDBOX") != "";
  if (is_local_test_build(configured) && !sandboxed) {
    write_stderr_line("This is a local test build of Lumetra MCP. Start it with "
                      "scripts/local-desktop.sh run, which keeps it away from your installed "
                      "app.\n");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // The web engine's report of its graphics set-up is no line of ours; QT_LOGGING_RULES can
  // still ask for it.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("Lumetra MCP"));
  // The deep-link facility: a second start hands its URLs to the running one and ends.
  const QString socket = deep_link_socket_path(
      QString::fromUtf8(configured.data(), static_cast<qsizetype>(configured.size())));
  if (forward_to_running_instance(socket, QCoreApplication::arguments().mid(1))) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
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
  // The exit event: the update task and the dashboard child go, the service keeps running.
  shell.update.reset();
  stop_dashboard_daemon(shell.state);
  std::fflush(nullptr);
  std::_Exit(code);
}

} // namespace lumetra::desktop_lib
