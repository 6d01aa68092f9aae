// The stand-in runtime that tests install and supervise in place of the real one. Its
// command line, endpoints, faults and event log are described in standin_runtime.hpp.
#include "support/standin_mcp.hpp"
#include "support/standin_runtime.hpp"

#include "common/number.hpp"
#include "platform/env.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace platform = lumetra::platform;
namespace test = lumetra::test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// With both modes set, main() serves HTTP and logs the mode as `http`.
struct Flags {
  bool http = false;
  bool sse = false;
  std::optional<std::uint16_t> port;
};

// Set during static initialization, before main() runs; readiness delays and the reported uptime
// are measured from here.
const Clock::time_point g_started = Clock::now();
std::string g_event_log;

void log_event(json event) {
  if (g_event_log.empty()) {
    return;
  }
  const std::string line = event.dump() + "\n";
  // One append per event: lines of concurrent writers never interleave.
  const int fd = ::open(g_event_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
  }
}

// Ends the process from whichever thread calls it. _Exit() runs no destructors or exit handlers,
// which could trip over threads still serving or sleeping; flushing is not assured either, hence
// the fflush() before it. The event goes first, since nothing can be logged afterwards.
[[noreturn]] void exit_now(int code, std::string_view reason) {
  log_event({{"event", "exit"}, {"code", code}, {"reason", reason}});
  std::fflush(nullptr);
  std::_Exit(code);
}

std::optional<Flags> parse_flags(const std::vector<std::string>& args) {
  Flags flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--http" || arg == "http") {
      flags.http = true;
    } else if (arg == "--sse" || arg == "sse") {
      flags.sse = true;
    } else if ((arg == "--port" || arg == "-p") && has_value) {
      flags.port = lumetra::number::parse_port(args[++i]);
      if (!flags.port) {
        return std::nullopt;
      }
    } else if (arg == "--transport" && has_value) {
      const std::string& transport = args[++i];
      // A name other than these two is accepted and changes nothing, so `--transport stdio` alone
      // leaves the standard streams in use.
      flags.http = flags.http || transport == "http";
      flags.sse = flags.sse || transport == "sse";
    } else {
      std::cerr << "standin_runtime: unknown option `" << arg << "`\n";
      return std::nullopt;
    }
  }
  return flags;
}

json load_faults() {
  const auto path = platform::get_env(test::k_standin_faults_env);
  if (!path) {
    return json::object();
  }
  std::ifstream in(*path);
  if (!in) {
    return json::object(); // no fault file: no faults
  }
  json faults = json::parse(in, nullptr, false);
  // Broken JSON parses to a discarded value, which is no object, so it ends here just as an array
  // would. The event log has no name yet, so this exit shows only as code 3 and the message.
  if (!faults.is_object()) {
    std::cerr << "standin_runtime: cannot read the faults in " << *path << "\n";
    std::exit(3);
  }
  // The faults of this release's version, over the common ones.
  const std::string version = platform::get_env("LUMETRA_MCP_VERSION").value_or("0.0.0");
  if (const auto versions = faults.find("versions");
      versions != faults.end() && versions->is_object() && versions->contains(version) &&
      versions->at(version).is_object()) {
    // Replaces whole top-level keys: {"exit_code": 3, "product": "a"} updated with {"exit_code":
    // 0} gives exit code 0 and keeps the product.
    faults.update(versions->at(version));
  }
  return faults;
}

// Counts this start in "<faults file>.starts"; 1 for the first.
int count_start() {
  const auto path = platform::get_env(test::k_standin_faults_env);
  if (!path) {
    return 1;
  }
  const std::string counter = *path + ".starts";
  // Stays 0 when the counter file is missing, so the first start writes and returns 1. Each stream
  // closes at the end of its own statement, so the reading is over before the file is truncated.
  int starts = 0;
  std::ifstream(counter) >> starts;
  std::ofstream(counter, std::ios::trunc) << ++starts;
  return starts;
}

json logged_environment() {
  json env = json::object();
  for (const auto& [name, value] : platform::current_environment()) {
    if (name.starts_with("LUMETRA_") || name.starts_with("ERL_")) {
      env[name] = value;
    }
  }
  return env;
}

std::string_view signal_name(platform::ShutdownSignal signal) {
  switch (signal) {
  case platform::ShutdownSignal::Terminate:
    return "SIGTERM";
  case platform::ShutdownSignal::Interrupt:
    return "SIGINT";
  case platform::ShutdownSignal::HangUp:
    return "SIGHUP";
  case platform::ShutdownSignal::Quit:
    return "SIGQUIT";
  }
  return "other";
}

// The signals that "signal_own_group" names, in its order; a name it does not know is none.
std::vector<platform::ShutdownSignal> group_signals(const json& faults) {
  std::vector<platform::ShutdownSignal> signals;
  // ["SIGINT", "bogus", "SIGHUP"] gives Interrupt and HangUp; a name listed twice is sent twice.
  const json names = faults.value("signal_own_group", json::array());
  for (const json& name : names) {
    for (const auto signal :
         {platform::ShutdownSignal::Terminate, platform::ShutdownSignal::Interrupt,
          platform::ShutdownSignal::HangUp, platform::ShutdownSignal::Quit}) {
      if (name.is_string() && name.get<std::string>() == signal_name(signal)) {
        signals.push_back(signal);
      }
    }
  }
  return signals;
}

// The sender is not known here, so a signal listed in `signal_own_group` counts as a reload even
// when it comes from outside: with ["SIGINT"] listed, SIGTERM still stops the process and SIGINT
// does not.
void on_signal(const json& faults, platform::ShutdownSignal signal) {
  const std::string_view name = signal_name(signal);
  const bool stop = signal == platform::ShutdownSignal::Terminate ||
                    signal == platform::ShutdownSignal::Interrupt;
  // A signal this process sends its own group is a reload of its workers, not a stop.
  const auto reloads = group_signals(faults);
  if (std::find(reloads.begin(), reloads.end(), signal) != reloads.end()) {
    log_event({{"event", "signal"}, {"name", name}, {"reload", true}});
    return;
  }
  // Hang-up and quit are logged as `other`, yet they end the process like the two stop signals.
  log_event({{"event", "signal"}, {"name", stop ? name : "other"}});
  if (!faults.value("ignore_sigterm", false)) {
    exit_now(faults.value("stop_exit_code", 0), "stopped");
  }
}

// Sends the signals of "signal_own_group" to this process's group, as a pre-fork server does
// to reload its workers.
void signal_own_group(const json& faults) {
  for (const auto signal : group_signals(faults)) {
    if (!platform::signal_own_group(signal)) {
      exit_now(6, "cannot signal the group");
    }
    log_event({{"event", "signalled_group"}, {"name", signal_name(signal)}});
  }
}

json request_event(const std::string& method, const std::string& path,
                   const std::optional<std::string>& session, const json& message) {
  json event = {{"event", "request"}, {"method", method}, {"path", path}, {"session", nullptr}};
  if (session) {
    event["session"] = *session;
  }
  if (message.is_object()) {
    event["rpc"] = message.value("method", "");
    const json params = message.value("params", json::object());
    if (params.is_object() && params.contains("name")) {
      event["tool"] = params["name"];
      const json args = params.value("arguments", json::object());
      if (args.is_object() && args.contains("action")) {
        event["action"] = args["action"];
      }
    }
  }
  return event;
}

struct Identity {
  std::string product;
  std::string version;
  std::uint64_t schema;
};

// The faults do not change while the server runs, so with the fault set this does not return and
// keeps its server thread; a signal can still end the process through exit_now().
void stall_if_asked(const json& faults) {
  while (faults.value("stall", false)) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

// "crash_after_ready_ms": the crash is timed from the first "ready" answer, so that whoever
// validates the runtime sees it healthy however long its start took.
void crash_after_first_ready(const json& faults) {
  // Shared by all calls, so repeated or concurrent health checks start one timer only.
  static std::once_flag armed;
  if (!faults.contains("crash_after_ready_ms")) {
    return;
  }
  std::call_once(armed, [&] {
    std::thread([delay = faults.value("crash_after_ready_ms", 0),
                 code = faults.value("crash_exit_code", 1)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      exit_now(code, "crash after ready");
    }).detach();
  });
}

void serve_healthz(const json& faults, const Identity& id, httplib::Response& response) {
  stall_if_asked(faults);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_started).count();
  // All three conditions must hold. With `ready_after_ms` 500 a request at 300 ms reads `starting`
  // and one at 500 ms `ready`. The file is looked up per request, so deleting it takes the
  // readiness back.
  const bool ready = !faults.value("never_ready", false) &&
                     elapsed >= faults.value("ready_after_ms", 0) &&
                     (!faults.contains("ready_when_exists") ||
                      std::filesystem::exists(faults.value("ready_when_exists", "")));
  response.status = faults.value("healthz_status", 200);
  // A raw body goes out before the steps below, so it neither arms the crash timer nor drips.
  if (const auto it = faults.find("healthz_body"); it != faults.end() && it->is_string()) {
    response.set_content(it->get<std::string>(), "application/json");
    return;
  }
  // A ready answer sent with another status, such as 503, does not count as the first ready one.
  // The delay starts here, just before the answer is sent.
  if (ready && response.status == 200) {
    crash_after_first_ready(faults);
  }
  const json body = {{"status", ready ? "ready" : "starting"},
                     {"product", id.product},
                     {"runtime_version", id.version},
                     {"database_schema", id.schema}};
  if (const int drip = faults.value("healthz_drip_ms", 0); drip > 0) {
    // The provider runs after this function has returned, so it shares ownership of the text.
    auto text = std::make_shared<std::string>(body.dump());
    response.set_content_provider(
        text->size(), "application/json",
        [text, drip](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // The full length is announced but one byte is sent per call: a body of 80 bytes with a
          // drip of 10 ms takes about 800 ms.
          std::this_thread::sleep_for(std::chrono::milliseconds(drip));
          return sink.write(text->data() + offset, 1);
        });
    return;
  }
  response.set_content(body.dump(), "application/json");
}

void serve_mcp(const json& faults, test::StandinMcp& mcp, const httplib::Request& request,
               httplib::Response& response) {
  std::optional<std::string> session;
  if (request.has_header("Mcp-Session-Id")) {
    session = request.get_header_value("Mcp-Session-Id");
  }
  const json message = json::parse(request.body, nullptr, false);
  log_event(request_event("POST", "/mcp", session, message));
  if (message.is_discarded()) {
    response.status = 400;
    const json error = {{"jsonrpc", "2.0"},
                        {"id", nullptr},
                        {"error", {{"code", -32700}, {"message", "Parse error"}}}};
    response.set_content(error.dump(), "application/json");
    return;
  }
  // The wait comes before handle(), which locks the shared state, so a delayed call does not keep
  // that lock from other requests.
  if (message.is_object() && message.value("method", "") == "tools/call") {
    std::this_thread::sleep_for(std::chrono::milliseconds(faults.value("tool_call_delay_ms", 0)));
  }
  const test::McpAnswer answer = mcp.handle(message, session);
  response.status = answer.status;
  if (answer.session) {
    response.set_header("Mcp-Session-Id", *answer.session);
  }
  if (answer.body) {
    response.set_content(answer.body->dump(), "application/json");
  }
}

// Writes "flood_output" bytes to each of standard output and error as fast as it can, each
// ending with the line "flood end", then logs {"event": "flooded"}.
void flood_output(const json& faults) {
  const std::uint64_t total = faults.value("flood_output", std::uint64_t{0});
  if (total == 0) {
    return;
  }
  const std::string block(64 * 1024, 'x');
  const std::string end = "\nflood end\n";
  // Standard output is finished before standard error begins, so a reader has to drain the first
  // to see the second.
  for (const int fd : {1, 2}) {
    std::uint64_t written = 0;
    // Room for the 11 bytes of the end marker is kept back: for 100000 bytes, with no write cut
    // short, the loop writes 65536 and 34453, then the marker makes up the total. A total below 11
    // still gets the whole marker.
    while (written + end.size() < total) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(block.size(), total - end.size() - written));
      const ssize_t w = ::write(fd, block.data(), n);
      if (w <= 0) {
        exit_now(6, "cannot write the flood");
      }
      written += static_cast<std::uint64_t>(w);
    }
    if (::write(fd, end.data(), end.size()) != static_cast<ssize_t>(end.size())) {
      exit_now(6, "cannot write the flood");
    }
  }
  log_event({{"event", "flooded"}});
}

// The handlers hold references to this function's parameters; that works because
// listen_after_bind() blocks here while they are in use.
int serve_http(const json& faults, const Identity& id, test::StandinMcp& mcp, std::uint16_t port) {
  httplib::Server server;
  server.Get("/healthz", [&](const httplib::Request& request, httplib::Response& response) {
    log_event(request_event("GET", request.path, std::nullopt, json()));
    serve_healthz(faults, id, response);
  });
  server.Get("/status", [&](const httplib::Request& request, httplib::Response& response) {
    log_event(request_event("GET", request.path, std::nullopt, json()));
    stall_if_asked(faults);
    const auto uptime =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_started);
    response.set_content(mcp.app_status(static_cast<std::uint64_t>(uptime.count())).dump(),
                         "application/json");
  });
  // The stall comes before serve_mcp() logs the request, so a stalled POST leaves no `request`
  // event, while the two GETs are logged first.
  server.Post("/mcp", [&](const httplib::Request& request, httplib::Response& response) {
    stall_if_asked(faults);
    serve_mcp(faults, mcp, request, response);
  });
  // A client ends its session with DELETE; later requests with its id are answered 404.
  server.Delete("/mcp", [&](const httplib::Request& request, httplib::Response& response) {
    const std::string session = request.get_header_value("Mcp-Session-Id");
    log_event(request_event("DELETE", "/mcp", session, json()));
    response.status = mcp.end_session(session) ? 200 : 404;
  });
  // As a real server binds: a port that another listener holds is refused (the library's
  // default would share it through SO_REUSEPORT).
  server.set_socket_options([](socket_t socket) { (void)platform::allow_address_reuse(socket); });
  // Before the bind, so that clients are refused a connection in the meantime instead of waiting
  // for an answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(faults.value("listen_after_ms", 0)));
  if (!server.bind_to_port("127.0.0.1", port)) {
    std::cerr << "standin_runtime: cannot listen on 127.0.0.1:" << port << "\n";
    exit_now(4, "cannot listen");
  }
  // Logged once the port is held but before requests are served: the group signals and the flood
  // come first, and a flood that nobody reads can block here and keep the server from starting.
  log_event({{"event", "listening"}, {"port", port}});
  signal_own_group(faults);
  flood_output(faults);
  server.listen_after_bind();
  return 0;
}

int serve_stdio(test::StandinMcp& mcp, const json& faults) {
  const auto started = std::chrono::steady_clock::now();
  const bool crash_on_call = faults.contains("crash_on_tool_call_after_ms");
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) {
      continue;
    }
    const json message = json::parse(line, nullptr, false);
    log_event(request_event("LINE", "stdio", std::nullopt, message));
    if (crash_on_call && message.is_object() && message.value("method", "") == "tools/call") {
      // Counted from the start of this function: with 500 ms, a call read at 200 ms waits another
      // 300, and one read at 700 ends the process at once.
      std::this_thread::sleep_until(
          started + std::chrono::milliseconds(faults.value("crash_on_tool_call_after_ms", 0)));
      exit_now(faults.value("crash_exit_code", 1), "crash on tool call");
    }
    const test::McpAnswer answer =
        message.is_discarded()
            ? test::McpAnswer{400,
                              json{{"jsonrpc", "2.0"},
                                   {"id", nullptr},
                                   {"error", {{"code", -32700}, {"message", "Parse error"}}}},
                              std::nullopt}
            : mcp.handle(message, std::nullopt);
    // The status has no place on a stream and is dropped. A notification has no body and so writes
    // nothing.
    if (answer.body) {
      std::cout << answer.body->dump() << "\n" << std::flush;
    }
  }
  exit_now(0, "end of input");
}

// The process shapes a real runtime may take around its server: "own_group" starts the
// server as a child in a process group of its own and waits for it; "setsid_daemon" starts it
// double-forked in a session of its own and then only waits for a shutdown signal. The server
// (marked by k_standin_server_env) serves as usual. None when `shape` names none of them.
std::optional<int> run_shape(const std::string& shape, const std::vector<std::string>& args) {
  if (shape != "own_group" && shape != "setsid_daemon") {
    return std::nullopt;
  }
  auto self = platform::executable_path();
  if (!self) {
    return 6;
  }
  platform::SpawnOptions server{.program = *self, .args = args};
  // Passes on the faults file, event log and port variables, so the server runs under the same
  // settings as this process and logs to the same file.
  server.environment = platform::current_environment();
  server.environment[std::string(test::k_standin_server_env)] = "1";
  if (shape == "own_group") {
    auto child = platform::Child::spawn(server);
    if (!child) {
      return 6;
    }
    const auto status = child->wait();
    return status ? status->code : 6;
  }
  if (!platform::spawn_detached(server)) {
    return 6;
  }
  // on_signal() ends this process while the loop sleeps; the detached server is not told and runs
  // on.
  while (true) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

} // namespace

// Settles the faults, signals, flags and start count, then logs the start before a configured
// fault can end the process, so that a start meant to crash is logged as well. Exit codes set here
// and in the helpers: 2 bad flags, 3 unreadable faults, 4 port not available, 5 no signal thread,
// 6 a failed signal, flood or shape.
int main(int argc, char** argv) {
  // Before any other thread exists, so that every thread leaves these signals to it.
  const json faults = load_faults();
  if (!platform::start_signal_thread(
          [&faults](platform::ShutdownSignal s) { on_signal(faults, s); })) {
    return 5;
  }
  platform::ignore_broken_pipe();
  g_event_log = platform::get_env(test::k_standin_events_env).value_or("");
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto flags = parse_flags(args);
  if (!flags) {
    return 2;
  }
  // A LUMETRA_PORT that does not parse falls back to 8585 silently, while a bad `--port` ends with
  // code 2.
  const auto env_port = platform::get_env("LUMETRA_PORT").and_then([](const std::string& value) {
    return lumetra::number::parse_port(value);
  });
  const std::uint16_t port = flags->port.value_or(env_port.value_or(8585));
  const bool http = flags->http || flags->sse;
  // With a `shape` this process and its server each count, so the server is start 2 after a first
  // launch.
  const int start = count_start();
  log_event({{"event", "start"},
             {"pid", ::getpid()},
             {"args", args},
             {"env", logged_environment()},
             {"mode", flags->http  ? "http"
                      : flags->sse ? "sse"
                                   : "stdio"},
             {"port", port},
             {"start", start}});
  // The faults below apply to the server alone: a process with a shape ends or waits through
  // run_shape(), and the server carries the variable and skips it.
  if (!platform::get_env(test::k_standin_server_env)) {
    if (const auto code = run_shape(faults.value("shape", std::string()), args)) {
      exit_now(*code, "server ended");
    }
  }
  for (const json& line : faults.value("stderr_lines", json::array())) {
    std::cerr << line.get<std::string>() << "\n" << std::flush;
  }
  const int crash_code = faults.value("crash_exit_code", 1);
  if (faults.contains("exit_code")) {
    exit_now(faults.value("exit_code", 0), "exit code fault");
  }
  // With 2, starts 1 and 2 exit here and start 3 goes on; the default 0 stops none, as counting
  // begins at 1.
  if (start <= faults.value("crash_first_starts", 0)) {
    exit_now(crash_code, "crash on start");
  }
  // The clock starts before the port is taken, so a delay shorter than `listen_after_ms` ends the
  // process before it listens.
  if (faults.contains("crash_after_ms")) {
    std::thread([delay = faults.value("crash_after_ms", 0), crash_code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      exit_now(crash_code, "crash after delay");
    }).detach();
  }
  // A version given in the faults wins over the environment, but load_faults() has already chosen
  // the per-release faults by the environment's version.
  const Identity id{
      faults.value("product", std::string("lumetra-mcp")),
      faults.value("version", platform::get_env("LUMETRA_MCP_VERSION").value_or("0.0.0")),
      faults.value("database_schema", std::uint64_t{1})};
  test::StandinMcp mcp(faults, id.product, id.version);
  return http ? serve_http(faults, id, mcp, port) : serve_stdio(mcp, faults);
}
