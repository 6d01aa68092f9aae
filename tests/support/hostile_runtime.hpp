#pragma once
// A runtime that answers badly, for tests of what the program does with answers it does not
// control: HTTP on 127.0.0.1 (a free port, its own threads), GET /healthz ready with this
// launcher's version, GET /status with the given bytes, and POST /mcp that opens sessions
// and answers every tool call with the given bytes, written as they are (deep nesting,
// control characters, invalid UTF-8). The server stops when the object dies.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace lumetra::test {

struct HostileAnswers {
  std::string status_body; // GET /status
  std::string tool_body;   // every tools/call, the whole JSON-RPC answer
};

class HostileRuntime {
public:
  // Throws std::runtime_error when the server cannot start.
  explicit HostileRuntime(HostileAnswers answers);
  HostileRuntime(const HostileRuntime&) = delete;
  HostileRuntime& operator=(const HostileRuntime&) = delete;
  ~HostileRuntime();

  [[nodiscard]] std::uint16_t port() const;

  // A JSON-RPC tool answer whose first content item's text is `text` (JSON-escaped here).
  [[nodiscard]] static std::string tool_text_answer(const std::string& text);
  // `depth` nested arrays: "[[...]]".
  [[nodiscard]] static std::string nested_arrays(std::size_t depth);
  // A /status answer of this launcher's product with `summary` and `details` as written.
  [[nodiscard]] static std::string status_answer(const std::string& summary_json,
                                                 const std::string& details_json);

private:
  struct State;
  std::unique_ptr<State> m_state;
};

// One way of answering badly, and what `repos list` prints of it when it prints a table.
struct HostileCase {
  std::string name;
  HostileAnswers answers;
  std::string shown_in_list;
};

// Deep documents, control characters in every text, and invalid UTF-8.
[[nodiscard]] std::vector<HostileCase> hostile_cases();
// Its name, in place of the bytes of a deep document.
void PrintTo(const HostileCase& c, std::ostream* os);

} // namespace lumetra::test
