// Deep-link delivery over a user-private local socket.

#include "deep_link.hpp"

#include "lib/deep_link_payload.hpp"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QUrl>

#include <nlohmann/json.hpp>

namespace lumetra::desktop_lib {
namespace {

constexpr qint64 k_max_payload = 64 * 1024;

} // namespace

QString deep_link_socket_path(const QString& identifier) {
  // Qt creates the runtime folder with mode 0700 when XDG_RUNTIME_DIR is not set.
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return QDir(folder).filePath(identifier + QStringLiteral(".deep-link"));
}

bool forward_to_running_instance(const QString& socket_path, const QStringList& urls) {
  QLocalSocket socket;
  socket.connectToServer(socket_path);
  if (!socket.waitForConnected(2000)) {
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
