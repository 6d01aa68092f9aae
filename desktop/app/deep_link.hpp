#pragma once
// Deep links with a single running instance. The first instance listens on a local socket in
// the user's runtime folder when that folder is this user's alone, else in a folder of ours
// made 0700 (`platform::own_socket_folder`), the socket mode 0600; a later start hands its
// arguments to it as a JSON array and exits, but only to a listener that the kernel names as
// this user's (SO_PEERCRED); otherwise it starts as the first instance. The listener raises
// "deep-link://new-url" with the deep links among them (absolute URLs of the program's
// scheme), and not at all when there are none. A URL is never opened, navigated to or stored.

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace lumetra::desktop_lib {

inline constexpr const char* k_deep_link_event = "deep-link://new-url";

// The socket's path for this build's identifier; empty when no folder of this user's can be
// had (no hand-over then).
[[nodiscard]] QString deep_link_socket_path(const QString& identifier);

// Sends `urls` to a running instance; false when none answers.
[[nodiscard]] bool forward_to_running_instance(const QString& socket_path, const QStringList& urls);

class DeepLinkListener : public QObject {
  Q_OBJECT

public:
  using Listener = std::function<void(const QString& payload)>;
  explicit DeepLinkListener(QObject* parent) : QObject(parent) {}
  // Listens on `socket_path`, replacing a stale socket; false when it cannot listen.
  [[nodiscard]] bool listen(const QString& socket_path);
  void add_listener(Listener listener) { m_listeners.push_back(std::move(listener)); }

private:
  void on_connection();
  QLocalServer m_server;
  std::vector<Listener> m_listeners;
};

// Whether the listener's payload is a JSON array of deep links, which brings the main window
// forward; anything else is ignored.
[[nodiscard]] bool is_deep_link_list(const QString& payload);

} // namespace lumetra::desktop_lib
