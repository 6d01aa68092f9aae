// Admitting and running the page's native calls.

#include "page_bridge.hpp"

#include "common/json_document.hpp"
#include "lib/config.hpp"
#include "lib/sidecar.hpp"
#include "lib/url.hpp"
#include "net/page_proof.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>

#include <nlohmann/json.hpp>

#include <thread>

namespace lumetra::desktop_lib {
namespace {

// The arguments the page sent with a call; null when they are no JSON document (the calls
// then see no arguments at all).
nlohmann::json call_arguments(const QString& args_json) {
  auto args = json::parse_document(args_json.toStdString());
  return args ? std::move(*args) : nlohmann::json();
}

// The proof the document carries, read where the page's own scripts do not run; null when
// it carries none.
QString proof_script() {
  const auto name =
      QString::fromLatin1(net::page_proof::k_meta_name.data(),
                          static_cast<qsizetype>(net::page_proof::k_meta_name.size()));
  // A page without the tag, or a tag without content, gives null, which arrives in `read_proof` as
  // a value that is no string.
  return QStringLiteral("(function () { var m = document.querySelector('meta[name=\"%1\"]'); "
                        "return m ? m.getAttribute('content') : null; })()")
      .arg(name);
}

// Sends a fresh nonce with each request of a page of the dashboard's origins (the port's, on
// 127.0.0.1 or localhost).
class NonceStamp : public QWebEngineUrlRequestInterceptor {
public:
  NonceStamp(const QUrl& dashboard, std::shared_ptr<DocumentTrust> trust, QObject* parent)
      : QWebEngineUrlRequestInterceptor(parent), m_port(dashboard.port()),
        m_trust(std::move(trust)) {}

  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const QUrl url = info.requestUrl();
    const bool dashboard =
        url.scheme() == QStringLiteral("http") && url.port() == m_port &&
        (url.host() == QStringLiteral("127.0.0.1") || url.host() == QStringLiteral("localhost"));
    // Frames, scripts, images and fetches inside the page pass without a nonce, so a nonce is
    // drawn only for a request that can bring a new top document.
    if (!dashboard || info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeMainFrame) {
      return;
    }
    info.setHttpHeader(QByteArray(net::page_proof::k_nonce_header.data(),
                                  static_cast<qsizetype>(net::page_proof::k_nonce_header.size())),
                       QByteArray::fromStdString(m_trust->next_nonce()));
  }

private:
  int m_port;
  std::shared_ptr<DocumentTrust> m_trust;
};

} // namespace

PageBridge::PageBridge(QString window_label, QWebEnginePage* page, const QUrl& dashboard,
                       std::shared_ptr<PageAuthority> authority,
                       std::shared_ptr<DocumentTrust> trust, std::filesystem::path sidecar,
                       QObject* parent)
    : QObject(parent), m_label(std::move(window_label)), m_page(page),
      m_authority(std::move(authority)), m_trust(std::move(trust)), m_sidecar(std::move(sidecar)) {
  // `m_trust` is passed because the parameter `trust` was already moved from in the initialiser
  // list. The interceptor is a child of the bridge and goes with it.
  page->setUrlRequestInterceptor(new NonceStamp(dashboard, m_trust, this));
  QObject::connect(page, &QWebEnginePage::loadingChanged, this, &PageBridge::follow_load);
}

void PageBridge::follow_load(const QWebEngineLoadingInfo& info) {
  switch (info.status()) {
  case QWebEngineLoadingInfo::LoadStartedStatus:
    begin_document();
    break;
  case QWebEngineLoadingInfo::LoadSucceededStatus:
    // The engine's own error page can end its load as a success, but the dashboard did not serve
    // it, so it counts as a failed load and no proof is looked for.
    if (info.isErrorPage()) {
      m_trust->load_failed(m_load);
    } else {
      read_proof(m_load);
    }
    break;
  case QWebEngineLoadingInfo::LoadStoppedStatus:
  case QWebEngineLoadingInfo::LoadFailedStatus:
    m_trust->load_failed(m_load);
    break;
  }
}

void PageBridge::begin_document() {
  // The number ties each later report, a failure or a proof, to this load.
  m_load = m_trust->load_started();
  // The listeners belong to the document that goes.
  m_listeners.clear();
}

void PageBridge::read_proof(std::uint64_t load) {
  // A new load numbers itself before its document can take this one's place, so the answer
  // of a document that has gone is not taken for that of the next.
  m_page->runJavaScript(proof_script(), QWebEngineScript::ApplicationWorld,
                        [this_bridge = QPointer<PageBridge>(this), load](const QVariant& proof) {
                          // The script's answer comes later through the event loop, when the
                          // bridge may already be deleted.
                          if (!this_bridge) {
                            return;
                          }
                          // The captured `load` is reported, not `m_load`, which may have moved on
                          // to a newer load by now. A missing proof is reported too, as no value,
                          // so that this load still gets its end.
                          this_bridge->m_trust->document_came(
                              load, proof.typeId() == QMetaType::QString
                                        ? std::optional(proof.toString().toStdString())
                                        : std::nullopt);
                        });
}

void PageBridge::raise_event(const QString& name, const QString& payload_json) {
  // value() returns a copy, so a receiver that adds or removes listeners while the signals go out
  // does not disturb this loop. A name without listeners gives an empty set.
  for (int handler : m_listeners.value(name)) {
    emit eventRaised(handler, name, payload_json);
  }
}

void PageBridge::answer_ok(int call, const QString& value_json) {
  // `value_json` is pasted in unescaped, so it must already be valid JSON: 7 gives
  // {"ok":true,"value":7}, and a text must bring its own quotes.
  emit answered(call, QStringLiteral("{\"ok\":true,\"value\":%1}").arg(value_json));
}

void PageBridge::answer_error(int call, const QString& message) {
  // The message may hold text from the page, such as a command name or a URL, so the JSON library
  // does the escaping of quotes and backslashes.
  const nlohmann::json answer{{"ok", false}, {"error", message.toStdString()}};
  emit answered(call, QString::fromStdString(answer.dump()));
}

void PageBridge::invoke(int call, const QString& command, const QString& args_json) {
  if (m_trust->unread_request()) {
    // A document may have come without a load of its own: it is read before it is answered.
    begin_document();
    read_proof(m_load);
  }
  if (m_trust->loading()) {
    // This answer carries `loading` in place of an error, which lets the page's scripts tell a
    // call to send again from a refused one.
    emit answered(call, QStringLiteral("{\"ok\":false,\"loading\":true}"));
    return;
  }
  const std::string key = command.toStdString();
  const std::string label = m_label.toStdString();
  // The admission returned here is also the scope that the opener and the shell check their
  // arguments against further down.
  const auto admitted =
      m_authority->admit_page_call(key, label, label, m_page->url().toString().toStdString());
  if (!admitted) {
    answer_error(call, QString::fromStdString(admitted.error().display()));
    return;
  }
  const nlohmann::json args = call_arguments(args_json);
  // A missing argument, or one that is not a string, reads as an empty text.
  const auto text = [&](const char* name) {
    return args.is_object() && args.contains(name) && args[name].is_string()
               ? QString::fromStdString(args[name].get<std::string>())
               : QString();
  };
  if (key == "plugin:event|listen" || key == "plugin:event|unlisten") {
    const QString event = text("event");
    // `listen` answers with the handler's own number, and the page hands that back as `eventId`.
    // Listening with handler 7 answers 7, and `unlisten` with eventId 7 removes 7.
    const int handler =
        args.is_object() ? args.value(key.ends_with("unlisten") ? "eventId" : "handler", 0) : 0;
    if (key.ends_with("unlisten")) {
      m_listeners[event].remove(handler);
    } else {
      m_listeners[event].insert(handler);
    }
    answer_ok(call, QString::number(handler));
  } else if (key == "plugin:app|version") {
    answer_ok(call, QStringLiteral("\"%1\"").arg(
                        QString::fromUtf8(DESKTOP_VERSION.data(), DESKTOP_VERSION.size())));
  } else if (key == "plugin:deep-link|get_current") {
    // The deep links of this start: none is kept (a deep link only brings the window forward,
    // and a URL is never stored).
    answer_ok(call, QStringLiteral("null"));
  } else if (key == "plugin:app|framework_version") {
    answer_ok(call, QStringLiteral("\"%1\"").arg(QString::fromLatin1(qVersion())));
  } else if (key == "plugin:opener|open_url") {
    const QString url = text("url");
    // What is opened is the text that was checked.
    const auto parsed = url::with_lower_case_scheme(url.toStdString());
    if (!parsed || !scope_allows_url(*admitted, *parsed)) {
      answer_error(call, QStringLiteral("the opener does not open %1").arg(url));
      return;
    }
    QDesktopServices::openUrl(QUrl(QString::fromStdString(*parsed)));
    answer_ok(call, QStringLiteral("null"));
  } else if (key == "plugin:shell|execute") {
    // `execute` sends the answer itself, for a started child only once its events have ended, so
    // nothing is answered here.
    execute(call, *admitted, args_json);
  } else {
    answer_error(call, QStringLiteral("%1 is not available in this program").arg(command));
  }
}

void PageBridge::execute(int call, const Admission& admission, const QString& args_json) {
  const nlohmann::json args = call_arguments(args_json);
  const std::string program = args.is_object() ? args.value("program", std::string()) : "";
  const bool sidecar = args.is_object() && args.value("sidecar", false);
  // The program's name from the page serves only this check; it never reaches the spawn below.
  if (!scope_allows_execute(admission, program, sidecar)) {
    answer_error(call,
                 QStringLiteral("the shell does not run %1").arg(QString::fromStdString(program)));
    return;
  }
  std::vector<std::string> argv;
  if (args.is_object() && args.contains("args") && args["args"].is_array()) {
    for (const auto& arg : args["args"]) {
      // One argument that is not a string refuses the whole call before any child is started.
      if (!arg.is_string()) {
        answer_error(call, QStringLiteral("the arguments must be texts"));
        return;
      }
      argv.push_back(arg.get<std::string>());
    }
  }
  // Only the lumetra-mcp beside this program runs, with our own environment and folder.
  auto spawned = spawn_sidecar({m_sidecar, argv, {}});
  if (!spawned) {
    answer_error(call, QString::fromStdString(spawned.error().display()));
    return;
  }
  // Waiting for the child's events blocks, so it happens on a thread of its own and the window
  // stays responsive. The thread owns the spawned child's handles and only carries the pointer to
  // the bridge without using it.
  std::thread([this_bridge = QPointer<PageBridge>(this), call, spawned = std::move(*spawned)] {
    std::string out;
    std::string err;
    nlohmann::json code = nullptr;
    nlohmann::json signal = nullptr;
    // The loop ends when the events do, not at `Terminated`, so output queued behind that event is
    // still collected.
    while (auto event = spawned.events->next()) {
      if (event->kind == ChildEvent::Kind::Stdout) {
        out += event->data;
      } else if (event->kind == ChildEvent::Kind::Stderr) {
        err += event->data;
      } else if (event->kind == ChildEvent::Kind::Terminated) {
        // Whichever of the two the event lacks becomes null: an event with code 0 and no signal
        // gives "code":0 and "signal":null.
        code = event->code ? nlohmann::json(*event->code) : nlohmann::json();
        signal = event->signal ? nlohmann::json(*event->signal) : nlohmann::json();
      }
    }
    const nlohmann::json value{
        {"code", code}, {"signal", signal}, {"stdout", out}, {"stderr", err}};
    // The child's output may not be valid UTF-8. A strict dump would throw, and an exception
    // leaving this thread would end the program, so bad bytes are replaced instead.
    const QString text = QString::fromStdString(
        value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // The bridge belongs to the main thread, so both the check that it still exists and the answer
    // run there, with no chance of its deletion in between.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [this_bridge, call, text] {
      if (this_bridge) {
        this_bridge->answer_ok(call, text);
      }
    });
  }).detach();
}

} // namespace lumetra::desktop_lib
