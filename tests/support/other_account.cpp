/*
 * Runs Python's socket client and HTTP server, passed as `-c` source text, either as this user or
 * under setpriv as another uid. as_other_account builds the setpriv command line that the probe,
 * the client and the server share; callers must launch setpriv itself with it, since the real
 * program is among its arguments. A client run blocks until the answer is complete, while the
 * server stays up as long as its object and reports requests through a file.
 */
#include "support/other_account.hpp"

#include "platform/fs.hpp"

#include <unistd.h>

#include <chrono>
#include <fmt/format.h>

namespace lumetra::test {
namespace {

const std::filesystem::path k_setpriv = "/usr/bin/setpriv";
const std::filesystem::path k_python = "/usr/bin/python3";

// `Connection: close` lets the client read until the end of the stream. The flush keeps the status
// line ahead of the body, which bypasses print's text buffer. An empty answer prints "none".
constexpr std::string_view k_client = R"(
import socket, sys
port, method, target, body = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
s = socket.create_connection(("127.0.0.1", port), timeout=20)
head = ("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://127.0.0.1:%d\r\n"
        "Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
        % (method, target, port, port, len(body.encode())))
s.sendall(head.encode() + body.encode())
answer = b""
while True:
    got = s.recv(65536)
    if not got:
        break
    answer += got
status = answer.split(b" ", 2)[1].decode() if answer else "none"
print(status)
sys.stdout.flush()
sys.stdout.buffer.write(answer.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in answer else b"")
)";

// Each request is logged before its reply goes out, so a client that has its answer can already
// find the request in the file. "ready" is printed once the constructor has bound the port.
constexpr std::string_view k_server = R"(
import http.server, json, sys
port, version, received = int(sys.argv[1]), sys.argv[2], sys.argv[3]
class Answer(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(received, "ab") as log:
            log.write(("%s %s\n" % (self.command, self.path)).encode() + body + b"\n")
        reply = json.dumps({"status": "ready", "product": "lumetra-mcp",
                            "runtime_version": version, "database_schema": 1,
                            "pid": 1, "port": port}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    do_GET = do_POST = do_DELETE = do_PUT = answer
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Answer)
print("ready", flush=True)
server.serve_forever()
)";

} // namespace

bool can_run_as_other_account() {
  if (::geteuid() != 0 || !std::filesystem::exists(k_setpriv)) {
    return false;
  }
  RunOptions probe = as_other_account("/bin/true", {});
  probe.timeout = std::chrono::seconds(30);
  // Being root is not enough where a container withholds the right to change ids, so a real run
  // decides.
  return run_process(k_setpriv, probe).exit_code == 0;
}

RunOptions as_other_account(const std::filesystem::path& program, std::vector<std::string> args) {
  RunOptions options;
  // `--` ends setpriv's own options, so a later `-c` reaches Python.
  options.args = {fmt::format("--reuid={}", k_other_uid), fmt::format("--regid={}", k_other_uid),
                  "--clear-groups", "--", program.string()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  // The other account may be unable to enter the test's current folder.
  options.cwd = "/";
  return options;
}

RunResult send_as(bool other, std::uint16_t port, const std::string& method,
                  const std::string& target, const std::string& body) {
  std::vector<std::string> args = {
      "-c", std::string(k_client), std::to_string(port), method, target, body};
  RunOptions options;
  if (other) {
    options = as_other_account(k_python, std::move(args));
  } else {
    options.args = std::move(args);
  }
  options.timeout = std::chrono::seconds(60);
  return run_process(other ? k_setpriv : k_python, options);
}

OtherAccountServer::OtherAccountServer(std::uint16_t port, std::string version,
                                       std::filesystem::path received)
    : m_received(std::move(received)) {
  m_process = std::make_unique<BackgroundProcess>(
      k_setpriv, as_other_account(k_python, {"-c", std::string(k_server), std::to_string(port),
                                             std::move(version), m_received.string()}));
  // Stays false when Python exits early, for example on a port already taken, because its output
  // then ends without the line.
  m_listening = m_process->wait_for_line("ready", std::chrono::seconds(120));
}

std::string OtherAccountServer::received() const {
  // A failed read looks the same as no requests: both give an empty string.
  return platform::read_file(m_received, 1 << 20).value_or(std::string());
}

} // namespace lumetra::test
