#pragma once
// The page bridge of a window: the page calls `invoke` over the web channel, and every call
// is first admitted by the page authority with the window's label and the page's URL as the
// engine reports them (never as the page says). The bridge follows the page's loads for the
// verdict on its document: it sends a nonce with each request of a page of the dashboard's
// origin and, once a document has come, reads the proof it carries in a world of its own,
// where the page's scripts cannot reach. While a load runs (until that proof is read) no call
// is admitted, and the page's scripts send such a call again once the load has ended.

#include "lib/authority.hpp"
#include "lib/document_trust.hpp"

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <memory>

class QUrl;
class QWebEngineLoadingInfo;
class QWebEnginePage;

namespace lumetra::desktop_lib {

class PageBridge : public QObject {
  Q_OBJECT

public:
  // `dashboard`: the dashboard's page, whose origin gets the nonces.
  PageBridge(QString window_label, QWebEnginePage* page, const QUrl& dashboard,
             std::shared_ptr<PageAuthority> authority, std::shared_ptr<DocumentTrust> trust,
             std::filesystem::path sidecar, QObject* parent);

  // Raises an event for the page's listeners of `name`.
  void raise_event(const QString& name, const QString& payload_json);

public slots:
  void invoke(int call, const QString& command, const QString& args_json);

signals:
  void answered(int call, const QString& answer_json);
  void eventRaised(int handler, const QString& name, const QString& payload_json);

private:
  void answer_ok(int call, const QString& value_json);
  void answer_error(int call, const QString& message);
  void execute(int call, const Admission& admission, const QString& args_json);
  void follow_load(const QWebEngineLoadingInfo& info);
  // A new document is on its way, or is read: no rights until its proof is read.
  void begin_document();
  void read_proof(std::uint64_t load);

  QString m_label;
  QWebEnginePage* m_page;
  std::shared_ptr<PageAuthority> m_authority;
  std::shared_ptr<DocumentTrust> m_trust;
  std::filesystem::path m_sidecar;
  QMap<QString, QSet<int>> m_listeners;
  std::uint64_t m_load = 0;
};

} // namespace lumetra::desktop_lib
