#pragma once
// The stand-in runtime: a small program (standin_runtime_main.cpp) that tests and the demo
// install and run in place of the real runtime, published as a signed release so that it
// goes through the real selection and placement path:
//
//   ReleaseSite site(root);
//   publish_standin(site, "1.0.0");      // signed manifest + artifact, like a real release
//
// Command line: the runtime flag list ("--http", "--sse", "http", "sse", "--port N",
// "-p N", "--transport NAME"). With "--http" or "--sse" it serves HTTP on 127.0.0.1 at the
// port ("--port", else LUMETRA_PORT, else 8585): GET /healthz, GET /status, POST /mcp
// (see standin_mcp.hpp; a session id that no initialize gave out is answered 404) and
// DELETE /mcp, which ends the session named by its Mcp-Session-Id. Without, it speaks MCP over its
// standard streams, one JSON message per line, and ends with 0 at the end of input. SIGTERM and
// SIGINT end it with exit code 0 (or "stop_exit_code").
//
// Its answers: product "lumetra-mcp", runtime_version LUMETRA_MCP_VERSION (else "0.0.0"),
// database_schema 1; each may be overridden by a fault.
//
// Faults: a JSON object in the file named by LUMETRA_STANDIN_FAULTS, all keys optional:
//   "ready_after_ms": N      /healthz reports status "starting" for the first N ms
//   "ready_when_exists": P   /healthz reports status "starting" until the file P exists
//   "listen_after_ms": N     takes its port only N ms after the start, as a runtime that
//                            loads before it listens
//   "never_ready": true      /healthz always reports "starting"
//   "product", "version", "database_schema"   what /healthz and /status report
//   "healthz_status": N      /healthz answers status N (such as 503) with its usual body
//   "healthz_body": "..."    /healthz answers these bytes (bad JSON)
//   "healthz_drip_ms": N     /healthz sends its body one byte every N ms
//   "stderr_lines": ["..."]  writes these lines to its standard error once its start is
//                            logged
//   "exit_code": N           exit with N at once, on every start
//   "crash_first_starts": K  the first K starts exit at once with "crash_exit_code" (the
//                            starts are counted in the file "<faults file>.starts")
//   "crash_after_ms": T      exit with "crash_exit_code" (default 1) T ms after the start
//   "crash_after_ready_ms": T   exit with "crash_exit_code" T ms after its first "ready"
//                            /healthz answer (logged with the reason "crash after ready")
//   "crash_on_tool_call_after_ms": T   over standard streams, a tools/call is never answered:
//                            the runtime exits with "crash_exit_code" once it has run T ms
//   "ignore_sigterm": true   SIGTERM and SIGINT are logged and otherwise ignored
//   "signal_own_group": ["SIGHUP", "SIGINT"]   once listening, sends these signals (SIGTERM,
//                            SIGINT, SIGHUP, SIGQUIT) in turn to its own process group, as a
//                            pre-fork server reloading its workers does, logging
//                            {"event": "signalled_group", "name"} after each; receiving one of
//                            them is logged with "reload": true and does not end it
//   "flood_output": N        once listening, writes N bytes to standard output and N to standard
//                            error as fast as it can, each ending with "\nflood end\n", then
//                            logs {"event": "flooded"} and serves as usual
//   "stall": true            HTTP requests are accepted and never answered
//   "tool_call_delay_ms": N  over HTTP, each tools/call is answered N ms after it arrived
//   "shape": "own_group"     the started process serves nothing itself: it starts the server
//                            (this program again) as its child in a process group of its own
//                            and ends with the server's exit code
//   "shape": "setsid_daemon" it starts the server double-forked in a session of its own and
//                            waits for a shutdown signal
//   "versions": {"2.0.0": {...}}  faults only for the release of that version
//                            (LUMETRA_MCP_VERSION), over the others
//   plus the MCP keys of standin_mcp.hpp ("repos", "tool_errors", ...).
// Event log: when LUMETRA_STANDIN_EVENTS names a file, one JSON object per line is appended:
//   {"event": "start", "pid", "args", "env" (the LUMETRA_* and ERL_* variables), "mode",
//    "port", "start" (1 for the first start counted)}, {"event": "listening", "port"},
//   {"event": "request", "method", "path", "session", "rpc", "tool", "action"},
//   {"event": "signal", "name"} ("SIGTERM", "SIGINT" or "other"), {"event": "exit", "code",
//   "reason"}.

#include "platform/process.hpp"  // platform::Pid
#include "support/free_port.hpp" // free_port(), for the port a stand-in serves on
#include "support/release_site.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumetra::test {

inline constexpr std::string_view k_standin_faults_env = "LUMETRA_STANDIN_FAULTS";
inline constexpr std::string_view k_standin_events_env = "LUMETRA_STANDIN_EVENTS";
// Set for the server that a "shape" starts, so that it serves instead of starting another.
inline constexpr std::string_view k_standin_server_env = "LUMETRA_STANDIN_SERVER";

[[nodiscard]] std::filesystem::path standin_runtime_binary();
// The stand-in's executable bytes with a trailer naming `version`, so that every release
// has its own digest (the trailer does not change what the program does).
[[nodiscard]] std::string standin_runtime_bytes(std::string_view version);
// A release of `version` that is a shell script running the stand-in as its child (not
// through exec), with its arguments, and ending with its exit code.
[[nodiscard]] std::string standin_shell_bytes(std::string_view version);
// Publishes the stand-in as release `version` on the site.
ManifestFields publish_standin(ReleaseSite& site, const std::string& version,
                               const ReleaseSite::Options& options = {});

// Writes a fault document.
void write_faults(const std::filesystem::path& file, const nlohmann::json& faults);
// Every event of a log, oldest first; lines that do not parse are skipped.
[[nodiscard]] std::vector<nlohmann::json> read_events(const std::filesystem::path& log);
// The events of a log whose `event` is `kind`, oldest first.
[[nodiscard]] std::vector<nlohmann::json> read_events(const std::filesystem::path& log,
                                                      std::string_view kind);
// The pids of the runtimes that logged their start, oldest first.
[[nodiscard]] std::vector<platform::Pid> started_pids(const std::filesystem::path& log);

} // namespace lumetra::test
