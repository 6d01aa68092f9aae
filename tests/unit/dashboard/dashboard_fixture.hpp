#pragma once
// Shared pieces of the handler tests: requests, answers read back as JSON, the stand-in
// runtime over HTTP with its event log, and small shell scripts put on PATH.

#include "dashboard/handlers.hpp"

#include "support/process.hpp"
#include "support/standin_runtime.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lumetra::dashboard::test_support {

namespace fs = std::filesystem;
using nlohmann::json;

inline Request request_with_id(std::string id) {
  Request request;
  request.id = std::move(id);
  return request;
}

inline Request request_with_query(std::string query) {
  Request request;
  request.has_query = !query.empty();
  request.query = std::move(query);
  return request;
}

inline Request request_with_body(std::string body) {
  Request request;
  request.method = "POST";
  request.content_type = "application/json";
  request.body = std::move(body);
  return request;
}

// The answer's body as JSON, after checking it is a JSON answer.
inline json body_of(const Answer& answer) {
  EXPECT_EQ(answer.content_type, "application/json") << answer.body;
  return json::parse(answer.body, nullptr, false);
}

// Writes an executable shell script.
inline fs::path write_script(const lumetra::test::TempDir& temp, std::string_view relative,
                             std::string_view body) {
  const fs::path script = temp.write(relative, fmt::format("#!/bin/sh\n{}\n", body));
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Single quotes for a shell script; the temporary folders hold no apostrophe.
inline std::string sh_quoted(const fs::path& path) {
  return fmt::format("'{}'", path.string());
}

// The stand-in runtime serving HTTP on a free port of 127.0.0.1, with its faults and event
// log in `dir`. It reports the launcher's own version, so the service counts it as ours.
class Standin {
public:
  explicit Standin(fs::path dir, const json& faults = json::object()) : m_dir(std::move(dir)) {
    fs::create_directories(m_dir);
    lumetra::test::write_faults(faults_file(), faults);
    m_port = lumetra::test::free_port();
    lumetra::test::RunOptions options{
        .args = {"--http", "--port", std::to_string(m_port)},
        .env = {{"LUMETRA_MCP_VERSION", "4.7.0"},
                {std::string(lumetra::test::k_standin_events_env), events_file().string()},
                {std::string(lumetra::test::k_standin_faults_env), faults_file().string()}}};
    m_process = std::make_unique<lumetra::test::BackgroundProcess>(
        lumetra::test::standin_runtime_binary(), options);
    const json listening = {{"event", "listening"}, {"port", m_port}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto log = lumetra::test::read_events(events_file());
      if (std::find(log.begin(), log.end(), listening) != log.end()) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the stand-in runtime did not start";
  }

  [[nodiscard]] std::uint16_t port() const { return m_port; }
  [[nodiscard]] fs::path events_file() const { return m_dir / "events.jsonl"; }
  [[nodiscard]] fs::path faults_file() const { return m_dir / "faults.json"; }

  // Tool calls seen so far with this action.
  [[nodiscard]] int calls(std::string_view tool, std::string_view action) const {
    int count = 0;
    for (const json& event : lumetra::test::read_events(events_file())) {
      count += event.value("event", "") == "request" && event.value("tool", "") == tool &&
                       event.value("action", "") == action
                   ? 1
                   : 0;
    }
    return count;
  }
  // HTTP requests seen so far for this path.
  [[nodiscard]] int requests(std::string_view path) const {
    int count = 0;
    for (const json& event : lumetra::test::read_events(events_file())) {
      count += event.value("event", "") == "request" && event.value("path", "") == path ? 1 : 0;
    }
    return count;
  }

  void stop() {
    m_process->kill(SIGKILL);
    (void)m_process->wait(std::chrono::seconds(10));
  }

private:
  fs::path m_dir;
  std::uint16_t m_port = 0;
  std::unique_ptr<lumetra::test::BackgroundProcess> m_process;
};

} // namespace lumetra::dashboard::test_support
