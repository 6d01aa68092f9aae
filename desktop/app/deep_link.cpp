// Deep-link delivery over a user-private local socket.

#include "deep_link.hpp"

#include "lib/deep_link_payload.hpp"
#include "platform/ownership.hpp"
#include "platform/process.hpp"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

namespace lumetra::desktop_lib {
namespace {

constexpr qint64 k_max_payload = 64 * 1024;

} // namespace

QString deep_link_socket_path(const QString& identifier) {
  // The runtime folder, where it is this user's alone; Qt falls back to a shared folder when
  // the one it would make is another account's, so a folder of ours is made in its place.
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  const std::optional<std::filesystem::path> preferred =
      runtime.isEmpty() ? std::nullopt
                        : std::optional<std::filesystem::path>(runtime.toStdString());
  const auto folder = platform::own_socket_folder(preferred, "lumetra-mcp-desktop");
  if (!folder) {
    return QString();
  }
  return QDir(QString::fromStdString(folder->string()))
      .filePath(identifier + QStringLiteral(".deep-link"));
}

bool forward_to_running_instance(const QString& socket_path, const QStringList& urls) {
  if (socket_path.isEmpty()) {
    return false;
  }
  QLocalSocket socket;
  socket.connectToServer(socket_path);
  if (!socket.waitForConnected(2000)) {
    return false;
  }
  // Only an instance of this user's is handed the start: the kernel names who listens.
  if (!platform::is_this_users(platform::local_socket_peer_owner(socket.socketDescriptor()))) {
    socket.abort();
    return false;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const QString& url : urls) {
    list.push_back(url.toStdString());
  }
  const QByteArray payload = QByteArray::fromStdString(
      list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  socket.write(payload);
  socket.flush();
  socket.waitForBytesWritten(2000);
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) {
    socket.waitForDisconnected(2000);
  }
  return true;
}

bool DeepLinkListener::listen(const QString& socket_path) {
  if (socket_path.isEmpty()) {
    return false;
  }
  m_server.setSocketOptions(QLocalServer::UserAccessOption);
  if (!m_server.listen(socket_path)) {
    // Nobody answered there, so the socket is a leftover of an ended instance.
    QLocalServer::removeServer(socket_path);
    if (!m_server.listen(socket_path)) {
      return false;
    }
  }
  QFile::setPermissions(socket_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  connect(&m_server, &QLocalServer::newConnection, this, &DeepLinkListener::on_connection);
  return true;
}

void DeepLinkListener::on_connection() {
  while (QLocalSocket* socket = m_server.nextPendingConnection()) {
    auto buffer = std::make_shared<QByteArray>();
    QPointer<QLocalSocket> guard(socket);
    connect(socket, &QLocalSocket::readyRead, this, [socket, buffer] {
      buffer->append(socket->readAll());
      if (buffer->size() > k_max_payload) {
        buffer->clear();
        socket->abort();
      }
    });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket, buffer] {
      buffer->append(socket->readAll());
      socket->deleteLater();
      // Only the deep links that a later start handed over raise the event.
      const auto payload = deep_link_event_payload(buffer->toStdString());
      if (!payload) {
        return;
      }
      for (const Listener& listener : m_listeners) {
        listener(QString::fromStdString(*payload));
      }
    });
  }
}

bool is_deep_link_list(const QString& payload) {
  return is_url_list(payload.toStdString());
}

} // namespace lumetra::desktop_lib
